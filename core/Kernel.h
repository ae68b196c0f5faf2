// The conversion kernel: one left-to-right sweep that writes each listed
// character as its entity and, when asked, every line break as CR LF.
#pragma once

#include "core/Charsets.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace amperize {

enum class LineBreaks { CrLf, Keep };

namespace detail {
struct KernelOutput;
}

// Converts a text handed over in blocks of any size. The last byte of a block
// is remembered (an LF after a CR is part of the same line break) and a UTF-8
// lead byte at its very end is held back until the next block (or finish())
// shows what follows, so the output never depends on where blocks are cut.
class StreamConverter {
public:
    StreamConverter(Encoding encoding, LineBreaks lineBreaks);

    // Appends the converted block to out.
    void feed(std::string_view block, std::string& out);
    // Appends whatever was held back; call once after the last block.
    void finish(std::string& out);

    // The same into a raw buffer of at least maxOutput(block.size()) bytes;
    // returns the number of bytes written.
    std::size_t feed(std::string_view block, char* out);
    std::size_t finish(char* out);
    static constexpr std::size_t maxOutput(std::size_t blockSize) { return 8 * blockSize + 16; }
    // Goes on in another encoding from here; for a text whose encoding is
    // decided only once it is under way (standard input).
    void setEncoding(Encoding encoding);

    // Characters replaced by an entity so far.
    std::size_t replaced() const { return replaced_; }
    // Line breaks written as CR LF that were not CR LF (lone CR, lone LF) so far.
    std::size_t rewrittenBreaks() const { return rewrittenBreaks_; }

private:
    template <bool CrLf, bool Utf8>
    std::size_t sweep(const unsigned char* p, std::size_t n, char* o);

    const detail::KernelOutput* outputs_;  // per-byte output table for this encoding and mode
    bool crlf_;
    bool utf8_;
    unsigned char previous_ = 0;
    unsigned char pendingLead_ = 0;
    std::size_t replaced_ = 0;
    std::size_t rewrittenBreaks_ = 0;
};

// Appends the line (which holds no line break) to out with every listed
// character replaced; returns how many were replaced.
std::size_t convertLine(std::string_view line, std::string& out, Encoding encoding = Encoding::Windows1252);

// The converted line on its own.
std::string convertedLine(std::string_view line, Encoding encoding = Encoding::Windows1252);

}  // namespace amperize
