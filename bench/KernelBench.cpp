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
    std::mt19937 rng(42);
    const char* words[] = {"<p>",  "</p>", "caf\xE9", "the", "Malm\xF6", "<a href=\"x.htm\">",
                           "link", "</a>", "and",     "\xA9"};
    std::string s;
    while (s.size() < size) {
        const auto w = rng() % 10;
        if (accentEvery == 0 && (w == 2 || w == 4 || w == 9)) s += "plain";
        else s += words[w];
        s += rng() % 12 == 0 ? "\r\n" : " ";
    }
    s.resize(size);
    return s;
}

// In blocks, into one reused buffer, as files are converted.
void convertStream(benchmark::State& state, const std::string& input, Encoding encoding = Encoding::Windows1252) {
    constexpr std::size_t block = 256 << 10;
    std::vector<char> out(StreamConverter::maxOutput(block));
    for (auto _ : state) {
        StreamConverter converter(encoding, LineBreaks::CrLf);
        std::size_t written = 0;
        for (std::size_t at = 0; at < input.size(); at += block)
            written += converter.feed(std::string_view(input).substr(at, block), out.data());
        written += converter.finish(out.data());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_StreamHtml(benchmark::State& state) { convertStream(state, sampleText(4 << 20, 1)); }
void BM_StreamAscii(benchmark::State& state) { convertStream(state, sampleText(4 << 20, 0)); }
// The same text as UTF-8: each accented letter is two bytes.
std::string toUtf8(const std::string& latin) {
    std::string out;
    for (const unsigned char c : latin) {
        if (c < 0x80) out += static_cast<char>(c);
        else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
void BM_StreamHtmlUtf8(benchmark::State& state) {
    convertStream(state, toUtf8(sampleText(4 << 20, 1)), Encoding::Utf8);
}
void BM_StreamAllAccents(benchmark::State& state) { convertStream(state, std::string(4 << 20, '\xE9')); }

void BM_DetectEncoding(benchmark::State& state) {
    const std::string input = toUtf8(sampleText(4 << 20, 1));
    for (auto _ : state) {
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
        text.SetText(input);
        convertLines(text, Encoding::Windows1252, [](std::size_t, std::size_t) {});
        benchmark::DoNotOptimize(text.Text());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

}  // namespace

BENCHMARK(BM_StreamHtml);
BENCHMARK(BM_StreamHtmlUtf8);
BENCHMARK(BM_StreamAscii);
BENCHMARK(BM_StreamAllAccents);
BENCHMARK(BM_DetectEncoding);
BENCHMARK(BM_WorkingTextLines);
BENCHMARK_MAIN();
