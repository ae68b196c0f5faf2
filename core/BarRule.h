// How a progress bar is set up for a count of items that it then steps through.
#pragma once

namespace amperize {

struct BarSetup {
    int minimum = 0;
    int maximum = 100;
    int step = 0;  // 0 only for an empty count: nothing to step
};

// Up to 99 items the bar runs to 100 in equal whole steps (3 items: steps of
// 33, ending at 99); from 100 items on it counts them one by one.
constexpr BarSetup barSetupFor(long long count) {
    if (count >= 100) return {0, count > 2147483647LL ? 2147483647 : static_cast<int>(count), 1};
    if (count <= 0) return {0, 100, 0};
    return {0, 100, static_cast<int>(100 / count)};
}

}  // namespace amperize
