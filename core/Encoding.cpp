// A streaming, strict UTF-8 check and the byte-order marks that decide a verdict.
#include "core/Encoding.h"

#include "core/FileError.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace amperize {

void EncodingDetector::feedBom(std::string_view block) {
    for (std::size_t i = 0; i < block.size() && headSize_ < 4; ++i)
        head_[headSize_++] = static_cast<unsigned char>(block[i]);
}

void EncodingDetector::feed(std::string_view block) {
    if (headSize_ < 4) feedBom(block);
    if (!valid_) return;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t n = block.size();
    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
            // Plain ASCII eight bytes at a time.
            while (n - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & 0x8080808080808080ULL) break;
                i += 8;
            }
            if (i == n) break;
            const unsigned char b = p[i++];
            if (b < 0x80) continue;
            multibyte_ = true;
            lo_ = 0x80;
            hi_ = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                if (b == 0xE0) lo_ = 0xA0;       // no overlong forms
                else if (b == 0xED) hi_ = 0x9F;  // no surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                if (b == 0xF0) lo_ = 0x90;
                else if (b == 0xF4) hi_ = 0x8F;  // nothing past U+10FFFF
            } else {
                valid_ = false;
                return;
            }
        } else {
            const unsigned char b = p[i++];
            if (b < lo_ || b > hi_) {
                valid_ = false;
                return;
            }
            lo_ = 0x80;
            hi_ = 0xBF;
            --need_;
        }
    }
}

Verdict EncodingDetector::verdict() const {
    const auto starts = [&](std::initializer_list<unsigned char> bom) {
        if (headSize_ < bom.size()) return false;
        return std::equal(bom.begin(), bom.end(), head_);
    };
    if (starts({0xFF, 0xFE, 0x00, 0x00}) || starts({0x00, 0x00, 0xFE, 0xFF})) return Verdict::Utf32;
    if (starts({0xFF, 0xFE}) || starts({0xFE, 0xFF})) return Verdict::Utf16;
    if (starts({0xEF, 0xBB, 0xBF})) return Verdict::Utf8;
    return validUtf8() && multibyte_ ? Verdict::Utf8 : Verdict::Windows1252;
}

Verdict detectEncoding(std::string_view bytes) {
    EncodingDetector detector;
    detector.feed(bytes);
    return detector.verdict();
}

Encoding chooseEncoding(const EncodingDetector& detector, EncodingChoice choice) {
    const Verdict verdict = detector.verdict();
    if (verdict == Verdict::Utf16) throw FileError("It is UTF-16 text, which Amperize does not convert");
    if (verdict == Verdict::Utf32) throw FileError("It is UTF-32 text, which Amperize does not convert");
    switch (choice) {
    case EncodingChoice::Windows1252: return Encoding::Windows1252;
    case EncodingChoice::Utf8:
        if (!detector.validUtf8()) throw FileError("It is not valid UTF-8 text");
        return Encoding::Utf8;
    case EncodingChoice::Auto: break;
    }
    return verdict == Verdict::Utf8 ? Encoding::Utf8 : Encoding::Windows1252;
}

const char* encodingName(Encoding encoding) { return encoding == Encoding::Utf8 ? "utf-8" : "windows-1252"; }

}  // namespace amperize
