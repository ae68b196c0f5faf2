// The names of the temporary files the file layer writes beside a page: short
// and of one length, so that a page whose name is as long as the file system
// allows still gets one, and a later run knows them. Char is the system's
// character for names (char on POSIX, wchar_t on Windows).
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace amperize {

inline constexpr std::string_view kTempPrefix = ".amperize-";
inline constexpr std::size_t kTempRandom = 8;
inline constexpr std::string_view kTempAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

template <class Char>
bool isTemporaryName(std::basic_string_view<Char> name) {
    if (name.size() != kTempPrefix.size() + kTempRandom) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<std::make_unsigned_t<Char>>(name[i]);
        if (i < kTempPrefix.size() ? c != static_cast<unsigned char>(kTempPrefix[i])
                                   : c > 0x7F || kTempAlphabet.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

template <class Char>
std::basic_string<Char> randomTemporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::basic_string<Char> name(kTempPrefix.begin(), kTempPrefix.end());
    for (std::size_t i = 0; i < kTempRandom; ++i)
        name += static_cast<Char>(kTempAlphabet[random() % kTempAlphabet.size()]);
    return name;
}

}  // namespace amperize
