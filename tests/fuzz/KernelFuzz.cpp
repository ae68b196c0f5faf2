// Fuzz target: the conversion kernel against the plain reference, in any blocks.
#include "../Reference.h"
#include "core/Kernel.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace amperize;

namespace {

// The cuts depend only on the seed and the input length, so a failing input fails the same way
// when replayed. finish must come after the last block and may still add to the output.
std::string streamed(const std::string& input, Encoding encoding, LineBreaks breaks, unsigned seed) {
    StreamConverter converter(encoding, breaks);
    std::string out;
    std::size_t at = 0;
    while (at < input.size()) {
        // Unsigned arithmetic wraps by definition, so overflow here is harmless.
        seed = seed * 1103515245u + 12345u;
        // Mostly short blocks, sometimes long ones, where the vector loops run.
        const std::size_t size = seed & 0x100000 ? 1 + (seed >> 16) % 37 : 64 + (seed >> 8) % 4000;
        // Bit 20 chooses between 1 to 37 bytes and 64 to 4063. A size past the end is clamped by
        // substr, and the loop then stops.
        converter.feed(std::string_view(input).substr(at, size), out);
        at += size;
    }
    converter.finish(out);
    return out;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Bit 0 picks the encoding, bit 1 the line breaks, the higher bits the encoding for the
    // instruction set comparison. A value of 6 gives Windows1252, Keep and encoding number 1.
    const unsigned options = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const Encoding encoding = options & 1 ? Encoding::Utf8 : Encoding::Windows1252;
    const LineBreaks breaks = options & 2 ? LineBreaks::Keep : LineBreaks::CrLf;

    std::string whole;
    StreamConverter converter(encoding, breaks);
    converter.feed(input, whole);
    converter.finish(whole);

    check(streamed(input, encoding, breaks, options) == whole);
    // Every instruction set the sweep is built for gives the same bytes, in any encoding.
    const auto any = static_cast<Encoding>((options >> 2) % kEncodingCount);
    // streamed takes no instruction set, so each one must be selected before the conversion it
    // applies to.
    useKernelIsa(KernelIsa::Portable);
    const std::string portable = streamed(input, any, breaks, options);
    for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2}) {
        if (!kernelIsaSupported(isa)) continue;
        useKernelIsa(isa);
        check(streamed(input, any, breaks, options) == portable);
        // Only the seed changes here, so this compares different cuts of the same conversion.
        check(streamed(input, any, breaks, options + 1) == portable);
    }
    const std::string replaced =
        encoding == Encoding::Utf8 ? reference::utf8Replaced(input) : reference::seventyFourPasses(input);
    check(whole == (breaks == LineBreaks::CrLf ? reference::normaliseBreaks(replaced) : replaced));
    const std::string plain = breaks == LineBreaks::CrLf ? reference::normaliseBreaks(input) : input;
    // Both sides are unescaped because the input may already hold escapes of its own.
    check(reference::unescape(whole, encoding == Encoding::Utf8) ==
          reference::unescape(plain, encoding == Encoding::Utf8));
    return 0;
}
