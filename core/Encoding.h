// Knowing a page before rewriting it: its declared charset, its bytes, and what
// a charset detector makes of them.
#pragma once

#include "core/Charsets.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace amperize {

// The standard's name of an encoding ("windows-1251").
std::string_view encodingName(Encoding encoding);

// The encoding's standard name for a WHATWG label, in any case and with white
// space around it ("Latin1" -> "windows-1252"); empty when it is no label.
std::string_view encodingNameOfLabel(std::string_view label);

// The encoding Amperize converts for a label; nothing for an unknown label or
// an encoding it does not convert (multi-byte ones, UTF-16).
std::optional<Encoding> encodingOfLabel(std::string_view label);

// The label a page declares in its first bytes: an XML declaration at the very
// start, else what the HTML encoding prescan finds (<meta charset>, or
// <meta http-equiv="Content-Type" content="...; charset=...">, comments
// skipped). Empty when it declares none. Reads at most the first 1024 bytes.
std::string declaredLabel(std::string_view head);

// Reads a page in blocks of any size and keeps what the decision needs: the
// first bytes, UTF-8 validity and where it first fails, signs of binary data,
// which bytes above 0x7F occur, and a bounded sample for a charset detector.
class PageScanner {
public:
    void feed(std::string_view block);
    // Nothing later in the page can change the decision: the page is plainly
    // 8-bit text, not UTF-8, and the first bytes have been seen.
    bool settled() const;

    std::uint64_t size() const { return offset_; }
    const std::string& head() const { return head_; }  // up to 64 KiB from the start
    // What a charset detector should read: the lines with bytes over 0x7F, or
    // the first bytes when there are none.
    const std::string& sample() const { return lines_.empty() ? head_ : lines_; }
    bool validUtf8() const { return invalid_ == 0 && need_ == 0; }
    std::uint64_t multibyte() const { return multibyte_; }  // valid UTF-8 sequences of two bytes or more
    std::uint64_t invalid() const { return invalid_ + (need_ ? 1 : 0); }
    // Where the first invalid byte is (a sequence cut short at the end counts).
    std::uint64_t firstInvalidLine() const { return invalid_ ? invalidLine_ : lines_seen_; }
    std::uint64_t firstInvalidColumn() const { return invalid_ ? invalidColumn_ : leadAt_ - lineStart_ + 1; }
    const std::bitset<128>& highBytes() const { return high_; }
    std::uint64_t highCount() const { return highCount_; }  // bytes over 0x7F

private:
    void invalidAt(std::uint64_t at);

    std::string head_, lines_;
    std::uint64_t offset_ = 0;
    std::uint64_t lines_seen_ = 1, lineStart_ = 0;  // while no invalid byte has been met
    std::uint64_t multibyte_ = 0, invalid_ = 0, invalidLine_ = 0, invalidColumn_ = 0;
    unsigned need_ = 0;                    // continuation bytes still expected
    std::uint64_t leadAt_ = 0;             // where the sequence being read began
    unsigned char lo_ = 0x80, hi_ = 0xBF;  // bounds for the next continuation byte
    std::bitset<128> high_;
    std::uint64_t highCount_ = 0;
    bool lineHasHigh_ = false;
    std::string line_;  // the current line, while it may join the sample
};

// What the user asked for: an encoding to use whatever the bytes say, and
// whether to convert what looks like binary data.
struct EncodingChoice {
    std::optional<Encoding> forced;
    bool force = false;
};

struct EncodingDecision {
    Encoding encoding = Encoding::Windows1252;
    const char* how = "detected";  // "declared", "detected" or "forced"
};

// A decision made in advance (on another thread) for a page's bytes: the
// encoding, or why the page is refused.
struct PreparedDecision {
    std::optional<EncodingDecision> decision;
    std::string refusal;
};

// The encoding to convert a page with. Throws FileError with the reason (no
// path) for a page that must be left alone: UTF-16 or UTF-32, a multi-byte
// encoding, binary data, UTF-8 with invalid bytes, or an undeclared page that
// a detector takes for a non-Western encoding.
EncodingDecision decideEncoding(const PageScanner& page, const EncodingChoice& choice);

}  // namespace amperize
