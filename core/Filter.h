// Converting a stream whose encoding cannot be read ahead (standard input).
#pragma once

#include "core/Encoding.h"
#include "core/Kernel.h"

#include <optional>
#include <string>
#include <string_view>

namespace amperize {

// In auto mode the encoding is decided at the first non-ASCII character: a
// valid UTF-8 sequence there (a byte-order mark included) means UTF-8, anything
// else Windows-1252. Until then both give the same bytes, so nothing waits but
// the few bytes of that first sequence. A UTF-16 or UTF-32 byte-order mark is
// refused before anything is written.
class AutoStreamConverter {
public:
    AutoStreamConverter(EncodingChoice choice, LineBreaks lineBreaks);

    static constexpr std::size_t maxOutput(std::size_t blockSize) { return StreamConverter::maxOutput(blockSize + 4); }
    // Converts a block into out (at least maxOutput(block.size()) bytes);
    // returns the bytes written. Throws FileError for UTF-16 or UTF-32 text.
    std::size_t feed(std::string_view block, char* out);
    // After the last block. Throws FileError when UTF-8 was asked for and
    // the text was not valid UTF-8 (what was written is still intact).
    std::size_t finish(char* out);

    std::optional<Encoding> decided() const { return decided_; }
    std::size_t replaced() const { return converter_.replaced(); }

private:
    std::size_t take(std::string_view data, char* out, bool last);

    StreamConverter converter_;
    EncodingChoice choice_;
    EncodingDetector detector_;  // only to check a forced UTF-8
    std::optional<Encoding> decided_;
    std::string held_;  // bytes waiting for the decision
    bool started_ = false;
};

}  // namespace amperize
