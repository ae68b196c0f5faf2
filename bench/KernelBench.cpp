// Throughput of the conversion kernel on typical and worst-case text.
#include "core/Encoding.h"
#include "core/Kernel.h"
#include "core/WorkingText.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace amperize;

namespace {

// HTML-like text: mostly ASCII markup with an accented letter every so often.
std::string sampleText(std::size_t size, int accentEvery) {
    // The fixed seed makes the text the same on each run, so timings of different builds compare
    // like with like.
    std::mt19937 rng(42);
    const char* words[] = {"<p>",  "</p>", "caf\xE9", "the", "Malm\xF6", "<a href=\"x.htm\">",
                           "link", "</a>", "and",     "\xA9"};
    std::string s;
    while (s.size() < size) {
        const auto w = rng() % 10;
        // accentEvery acts as a switch: 0 swaps entries 2, 4 and 9, the ones with a byte above
        // 0x7F, for a plain word, and any other value leaves them in. The indices must follow the
        // list if it is reordered.
        if (accentEvery == 0 && (w == 2 || w == 4 || w == 9)) s += "plain";
        else s += words[w];
        s += rng() % 12 == 0 ? "\r\n" : " ";
    }
    // The loop overshoots by up to one word and its separator; the cut makes the size exact, even
    // in the middle of a tag.
    s.resize(size);
    return s;
}

// In blocks, into one reused buffer, as files are converted.
void convertStream(benchmark::State& state, const std::string& input, Encoding encoding = Encoding::Windows1252) {
    constexpr std::size_t block = 256 << 10;
    const auto isa = static_cast<KernelIsa>(state.range(0));
    // Returning here, before the timed loop, leaves the benchmark marked as skipped instead of
    // timing a kernel the processor cannot run.
    if (!kernelIsaSupported(isa)) {
        state.SkipWithError("not on this processor");
        return;
    }
    useKernelIsa(isa);
    state.SetLabel(isa == KernelIsa::Avx2 ? "avx2" : isa == KernelIsa::Sse2 ? "sse2" : "portable");
    // Sized for the largest output of one block and allocated outside the timed loop. Each feed
    // writes from its start again, so the output is overwritten, not collected.
    std::vector<char> out(StreamConverter::maxOutput(block));
    for (auto _ : state) {
        // A converter carries state from block to block until finish, so each pass over the input
        // needs a new one.
        StreamConverter converter(encoding, LineBreaks::CrLf);
        std::size_t written = 0;
        for (std::size_t at = 0; at < input.size(); at += block)
            written += converter.feed(std::string_view(input).substr(at, block), out.data());
        written += converter.finish(out.data());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    // The rate counts input bytes, not the longer output, so a UTF-8 input counts at its own,
    // larger size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_StreamHtml(benchmark::State& state) { convertStream(state, sampleText(4 << 20, 1)); }
void BM_StreamAscii(benchmark::State& state) { convertStream(state, sampleText(4 << 20, 0)); }
// The same text as UTF-8: each accented letter is two bytes.
std::string toUtf8(const std::string& latin) {
    std::string out;
    // The bytes must be unsigned: as a signed char, 0xE9 would be negative and pass the ASCII test
    // below.
    for (const unsigned char c : latin) {
        if (c < 0x80) out += static_cast<char>(c);
        else {
            // For 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
void BM_StreamHtmlUtf8(benchmark::State& state) {
    // Encoding comes after the cut to size, so no accented letter is split and the input is
    // somewhat over 4 MiB.
    convertStream(state, toUtf8(sampleText(4 << 20, 1)), Encoding::Utf8);
}
void BM_StreamAllAccents(benchmark::State& state) { convertStream(state, std::string(4 << 20, '\xE9')); }

// UTF-8 pages in scripts with no listed characters but for a rare one
// (a no-break space or a copyright sign): HTML markup around Cyrillic or CJK text.
std::string foreignText(const std::vector<std::string>& words) {
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < (4 << 20)) {
        s += "<p class=\"text\">";
        for (int k = 0; k < 12; ++k) {
            s += words[rng() % words.size()];
            // With 12 words to a paragraph, about one paragraph in 17 holds a sign to convert.
            s += rng() % 200 == 0 ? "\xC2\xA9" : " ";
        }
        s += "</p>\r\n";
    }
    s.resize(4 << 20);
    return s;
}
void BM_StreamCyrillicUtf8(benchmark::State& state) {
    convertStream(
        state,
        foreignText({"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xD0\xB3\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB4",
                     "\xD0\xB8", "\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8"}),
        Encoding::Utf8);
}
void BM_StreamCjkUtf8(benchmark::State& state) {
    convertStream(state,
                  foreignText({"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE3\x81\xAE\xE6\x96\xB0\xE8\x81\x9E",
                               "\xE5\xA4\xA9\xE6\xB0\x97", "\xE3\x81\xA7\xE3\x81\x99"}),
                  Encoding::Utf8);
}

void BM_DetectEncoding(benchmark::State& state) {
    const std::string input = toUtf8(sampleText(4 << 20, 1));
    for (auto _ : state) {
        // A new scanner for each pass, as it accumulates what it has seen.
        PageScanner scanner;
        scanner.feed(input);
        benchmark::DoNotOptimize(scanner.validUtf8());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_WorkingTextLines(benchmark::State& state) {
    const std::string input = sampleText(4 << 20, 1);
    for (auto _ : state) {
        WorkingText text;
        // The conversion changes the text in place, so it is loaded anew each time; loading and
        // reading back are part of the measured time.
        text.SetText(input);
        convertLines(text, Encoding::Windows1252, [](std::size_t, std::size_t) {});
        benchmark::DoNotOptimize(text.Text());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

}  // namespace

// The argument reaches convertStream as state.range(0) and is cast back to KernelIsa there.
BENCHMARK(BM_StreamHtml)->Arg(static_cast<int>(KernelIsa::Sse2))->Arg(static_cast<int>(KernelIsa::Avx2));
BENCHMARK(BM_StreamHtmlUtf8)->Arg(static_cast<int>(KernelIsa::Sse2))->Arg(static_cast<int>(KernelIsa::Avx2));
BENCHMARK(BM_StreamAscii)->Arg(static_cast<int>(KernelIsa::Sse2))->Arg(static_cast<int>(KernelIsa::Avx2));
BENCHMARK(BM_StreamAllAccents)->Arg(static_cast<int>(KernelIsa::Sse2))->Arg(static_cast<int>(KernelIsa::Avx2));
BENCHMARK(BM_StreamCyrillicUtf8)->Arg(static_cast<int>(KernelIsa::Sse2))->Arg(static_cast<int>(KernelIsa::Avx2));
BENCHMARK(BM_StreamCjkUtf8)->Arg(static_cast<int>(KernelIsa::Sse2))->Arg(static_cast<int>(KernelIsa::Avx2));
// This one and the next take no argument, so they must not read state.range(0).
BENCHMARK(BM_DetectEncoding);
BENCHMARK(BM_WorkingTextLines);
BENCHMARK_MAIN();
