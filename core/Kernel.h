// The conversion kernel: one left-to-right sweep that writes each listed
// character as its entity and, when asked, every line break as CR LF.
#pragma once

#include "core/Charsets.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace amperize {

enum class LineBreaks { CrLf, Keep };

namespace detail {
struct KernelOutput;
// The bytes a vector sweep stops at, as nibble lookup tables.
struct StopSet {
    std::array<unsigned char, 16> lowRows{}, highRows{};
};
// What a sweep carries from one block to the next.
struct SweepState {
    const KernelOutput* outputs = nullptr;  // per-byte output table for this encoding and mode
    const StopSet* stops = nullptr;
    unsigned char previous = 0;
    unsigned char pendingLead = 0;
    std::size_t replaced = 0;
    std::size_t rewrittenBreaks = 0;
};
}  // namespace detail

// The instruction sets the sweep is built for. Every converter made uses the
// best one this processor has, unless a test asks for another; each gives the
// same bytes.
enum class KernelIsa { Portable, Sse2, Avx2 };
bool kernelIsaSupported(KernelIsa isa);
KernelIsa kernelIsa();
// Makes converters created from now on use isa (the best supported if not).
void useKernelIsa(KernelIsa isa);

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
    std::size_t replaced() const { return state_.replaced; }
    // Line breaks written as CR LF that were not CR LF (lone CR, lone LF) so far.
    std::size_t rewrittenBreaks() const { return state_.rewrittenBreaks; }

private:
    detail::SweepState state_;
    bool crlf_;
    bool utf8_ = false;
    std::size_t (*sweep_)(detail::SweepState&, bool, bool, const unsigned char*, std::size_t, char*);
};

// Appends the line (which holds no line break) to out with every listed
// character replaced; returns how many were replaced.
std::size_t convertLine(std::string_view line, std::string& out, Encoding encoding = Encoding::Windows1252);

// The converted line on its own.
std::string convertedLine(std::string_view line, Encoding encoding = Encoding::Windows1252);

}  // namespace amperize
