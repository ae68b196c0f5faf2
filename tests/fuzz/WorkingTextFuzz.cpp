// Fuzz target: the working text keeps every byte but line breaks; Put touches one line.
#include "../Reference.h"
#include "core/WorkingText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace amperize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    WorkingText text;
    text.SetText(input);
    if (text.Text() != reference::normaliseBreaks(input)) std::abort();
    if (text.Modified()) std::abort();
    // Without lines there is nothing to put, and the modulo below would divide by zero.
    if (text.Count() == 0) return 0;

    // Derived from the input size, so it replays exactly: 10 bytes in 4 lines pick index 2.
    const std::size_t index = size % text.Count();
    std::vector<std::string> before;
    // Owned copies, so the old lines outlive the change made by Put.
    for (std::size_t i = 0; i < text.Count(); ++i) before.emplace_back(text.Get(i));
    // The lone byte E9 is not valid UTF-8 and must come back unchanged.
    text.Put(index, "changed \xE9");
    if (!text.Modified() || text.Count() != before.size()) std::abort();
    for (std::size_t i = 0; i < text.Count(); ++i)
        if (text.Get(i) != (i == index ? std::string("changed \xE9") : before[i])) std::abort();
    return 0;
}
