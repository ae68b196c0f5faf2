// Deciding whether a page is UTF-8 or Windows-1252 from its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace amperize {

// The encodings a page is converted in.
enum class Encoding { Windows1252, Utf8 };

// What the bytes of a text show about its encoding.
enum class Verdict { Windows1252, Utf8, Utf16, Utf32 };

// Reads a text in blocks of any size. A UTF-8 byte-order mark, or valid UTF-8
// with at least one multi-byte sequence, means UTF-8; a UTF-16 or UTF-32
// byte-order mark means a text this program must not touch; anything else
// (pure ASCII, or bytes that are not valid UTF-8) is Windows-1252.
class EncodingDetector {
public:
    void feed(std::string_view block);
    Verdict verdict() const;
    // Every byte so far forms valid UTF-8 (complete sequences only).
    bool validUtf8() const { return valid_ && need_ == 0; }
    // Nothing more can change the verdict: the text is already not UTF-8.
    bool settled() const { return !valid_ && headSize_ == 4; }

private:
    void feedBom(std::string_view block);

    unsigned char head_[4] = {};
    unsigned headSize_ = 0;
    bool valid_ = true;
    bool multibyte_ = false;
    unsigned need_ = 0;                    // continuation bytes still expected
    unsigned char lo_ = 0x80, hi_ = 0xBF;  // bounds for the next continuation byte
};

// The verdict for a whole text in memory.
Verdict detectEncoding(std::string_view bytes);

enum class EncodingChoice { Auto, Windows1252, Utf8 };

// The encoding to convert with, given what the bytes show and what the user
// asked for. Throws FileError (with a reason, no path) for UTF-16 and UTF-32
// text, and for UTF-8 asked for but not found.
Encoding chooseEncoding(const EncodingDetector& detector, EncodingChoice choice);

// "windows-1252" or "utf-8".
const char* encodingName(Encoding encoding);

}  // namespace amperize
