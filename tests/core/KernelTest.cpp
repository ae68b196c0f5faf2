// The entity table, the line sweep and the streamed conversion.
#include "core/Kernel.h"

#include "../Reference.h"
#include "core/Encoding.h"
#include "core/EntityTable.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace amperize;

namespace {

using reference::normaliseBreaks;
using reference::seventyFourPasses;

// Checks that the entity table is well formed, that one-line conversion gives fixed examples and
// agrees with a reference function, and that the stream converter gives the same output wherever
// its input is cut. Random tests start from fixed seeds, build input with randomBytes or
// mixedText, and compare whole results. The helpers streamed and sweptWith feed a converter block
// by block, call finish, and only then read the output. The last test runs each supported vector
// instruction set against the portable sweep, and ties the portable sweep itself to the reference
// functions in two combinations of encoding and break mode.
std::string randomBytes(std::mt19937& rng, std::size_t size, bool withBreaks) {
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 3);
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        int b = byte(rng);
        // About one byte in four becomes a lower-case letter: 27 gives 'b', since 27 % 26 is 1.
        if (kind(rng) == 0) b = 'a' + b % 26;  // keep some plain runs
        // Without breaks the result is a single line, as convertedLine is given here; the letters
        // chosen above can never be CR or LF.
        if (!withBreaks && (b == '\r' || b == '\n')) b = ' ';
        s += static_cast<char>(b);
    }
    return s;
}

// Cuts are ascending offsets into input, none past its end. Cuts of {2} on "a\r\nb" feed "a\r" and
// then "\nb"; an empty list feeds everything as one block.
std::string streamed(const std::string& input, Encoding enc, LineBreaks breaks, const std::vector<std::size_t>& cuts) {
    StreamConverter converter(enc, breaks);
    std::string out;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        converter.feed(std::string_view(input).substr(start, cut - start), out);
        start = cut;
    }
    // The rest after the last cut, which is the whole input when there are no cuts.
    converter.feed(std::string_view(input).substr(start), out);
    converter.finish(out);
    return out;
}

}  // namespace

TEST(EntityTable, HoldsSeventyFourDistinctHighBytesWithWellFormedNames) {
    std::set<unsigned char> bytes;
    for (const auto& e : EntityTable) {
        EXPECT_GE(e.byte, 0x80);
        // insert reports false for a byte already in the set, so a duplicate fails here; the cast
        // to int prints it as a number and not as a raw character.
        EXPECT_TRUE(bytes.insert(e.byte).second) << int(e.byte);
        // This has to stop the test: front and back need a non-empty name, and size() - 2 below
        // would wrap round for a name of one character.
        ASSERT_GE(e.name.size(), 3u);
        EXPECT_EQ(e.name.front(), '&');
        EXPECT_EQ(e.name.back(), ';');
        for (char c : e.name.substr(1, e.name.size() - 2))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << e.name;
    }
    EXPECT_EQ(bytes.size(), 74u);
    // Of the Windows-1252 range 0x80..0x9F only Š, š and Ÿ are listed.
    for (int b = 0x80; b <= 0x9F; ++b) EXPECT_EQ(EntityIndex[b] >= 0, b == 0x8A || b == 0x9A || b == 0x9F) << b;
}

// One example. As C strings, neither side can hold a NUL byte, which would end the text early.
struct LineCase {
    const char* input;
    const char* expected;
};

// The instantiated suite is named Examples/ConvertLine, so the plain TEST(ConvertLine, ...) cases
// further down form a separate suite.
class ConvertLine : public testing::TestWithParam<LineCase> {};

TEST_P(ConvertLine, GivesTheExpectedBytes) { EXPECT_EQ(convertedLine(GetParam().input), GetParam().expected); }

// Covers listed bytes side by side, high bytes without an entity such as 0xC3 and 0x80 that pass
// through, entities and markup already present that must stay, and an empty line.
INSTANTIATE_TEST_SUITE_P(Examples, ConvertLine,
                         testing::Values(LineCase{"Malm\xF6 caf\xE9", "Malm&ouml; caf&eacute;"},
                                         LineCase{"\xE9\xE9x\xE9", "&eacute;&eacute;x&eacute;"},
                                         LineCase{"\xC3\xE3\xDF\xD7\x80\xA0", "\xC3\xE3\xDF\xD7\x80\xA0"},
                                         LineCase{"\xF5\xD5", "&otilde;&Otilde;"},
                                         LineCase{"\xB4\xA8\x8A\x9F\x9A", "&acute;&uml;&Scaron;&Yuml;&scaron;"},
                                         LineCase{"&aring; a & b <i>\"x\"</i>", "&aring; a & b <i>\"x\"</i>"},
                                         LineCase{"", ""}, LineCase{"\xA9 2026", "&copy; 2026"}));

TEST(ConvertLine, MatchesTheSeventyFourPassesAndIsIdempotent) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 199, so empty lines occur too.
        const std::string line = randomBytes(rng, rng() % 200, false);
        const std::string once = convertedLine(line);
        ASSERT_EQ(once, seventyFourPasses(line));
        // A second conversion must find nothing to do: the entities put in are plain ASCII, and
        // the high bytes left over are unlisted ones.
        ASSERT_EQ(convertedLine(once), once);
    }
}

TEST(ConvertLine, CountsReplacements) {
    std::string out;
    EXPECT_EQ(convertLine("\xE9t\xE9 \xA9", out), 3u);
    // The count is for this call alone: out is reused, yet the three replacements of the call
    // before are not added.
    EXPECT_EQ(convertLine("plain", out), 0u);
}

// Uses std::string where LineCase uses C strings, so that the "nul" case can give its length and
// keep the zero byte.
struct BreakCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(StreamConverter, WritesEveryLineBreakAsCrLf) {
    // A CR directly before an LF makes one break with it; otherwise each stands alone. So
    // "\n\r\n\r" reads as LF, CR LF, CR and gives three breaks, while "\r\r\n" gives two.
    const BreakCase cases[] = {
        {"crlf", "a\r\nb", "a\r\nb"},
        {"lf", "a\nb\n", "a\r\nb\r\n"},
        {"cr", "a\rb\r", "a\r\nb\r\n"},
        {"lf cr", "a\n\rb", "a\r\n\r\nb"},
        {"cr cr lf", "a\r\r\nb", "a\r\n\r\nb"},
        {"only breaks", "\n\r\n\r", "\r\n\r\n\r\n"},
        {"empty", "", ""},
        {"nul", std::string("a\0b\n", 4), std::string("a\0b\r\n", 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streamed(c.input, Encoding::Windows1252, LineBreaks::CrLf, {}), c.expected) << c.name;
        // None of the inputs holds a byte with an entity, so in Keep mode the output must equal
        // the input exactly.
        EXPECT_EQ(streamed(c.input, Encoding::Windows1252, LineBreaks::Keep, {}), c.input) << c.name;
    }
}

TEST(StreamConverter, OutputDoesNotDependOnWhereBlocksAreCut) {
    std::mt19937 rng(99);
    for (int round = 0; round < 500; ++round) {
        const std::string input = randomBytes(rng, 1 + rng() % 300, true);
        std::vector<std::size_t> cuts;
        // The first cut is at 0 to 4 and the next ones follow 1 to 7 bytes apart, all below the
        // input's size. A cut at 0 makes the first block empty.
        for (std::size_t at = rng() % 5; at < input.size(); at += 1 + rng() % 7) cuts.push_back(at);
        const auto whole = streamed(input, Encoding::Windows1252, LineBreaks::CrLf, {});
        ASSERT_EQ(streamed(input, Encoding::Windows1252, LineBreaks::CrLf, cuts), whole);
        ASSERT_EQ(whole, normaliseBreaks(seventyFourPasses(input)));
        ASSERT_EQ(streamed(input, Encoding::Windows1252, LineBreaks::Keep, cuts), seventyFourPasses(input));
    }
    // A cut right after a CR: the CR remembered across blocks is the tricky case.
    EXPECT_EQ(streamed("a\r\nb", Encoding::Windows1252, LineBreaks::CrLf, {2}), "a\r\nb");
}

namespace {

// Text in which the bytes the vector sweeps care about come in runs and
// alone, at every position: plain ASCII, CR, LF, CR LF, listed characters
// in UTF-8 (C2, C3, C5 leads) and other UTF-8, and any 8-bit byte.
std::string mixedText(std::mt19937& rng, std::size_t size, int density) {
    static const char* const pieces[] = {"\r",           "\n",   "\r\n", "\xC3\xA9", "\xC2\xA9", "\xC5\xA0", "\xD0\x96",
                                         "\xE6\x9D\xB1", "\xC3", "\xC2", "\xE9",     "\x8A",     "\x81",     "\xFF"};
    std::string s;
    while (s.size() < size) {
        // Density is the percentage of picks taken from pieces; the other picks add a run of 1 to
        // 40 copies of one letter, so the result may end up to 39 bytes past size.
        if (static_cast<int>(rng() % 100) < density) s += pieces[rng() % std::size(pieces)];
        else s.append(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
    }
    return s;
}

struct Swept {
    std::string out;
    std::size_t replaced, breaks;
    // Lets one ASSERT_EQ compare the output and both counters together.
    bool operator==(const Swept&) const = default;
};

Swept sweptWith(KernelIsa isa, const std::string& input, Encoding encoding, LineBreaks breaks,
                const std::vector<std::size_t>& cuts) {
    // The choice lives outside the converter and is put back right after construction, so the
    // converter has to take it up in its constructor. Building the converter before this call
    // would test the wrong sweep.
    useKernelIsa(isa);
    StreamConverter converter(encoding, breaks);
    useKernelIsa(KernelIsa::Avx2);  // back to the best there is
    std::string out;
    std::size_t start = 0;
    for (const std::size_t cut : cuts) {
        converter.feed(std::string_view(input).substr(start, cut - start), out);
        start = cut;
    }
    converter.feed(std::string_view(input).substr(start), out);
    converter.finish(out);
    return {out, converter.replaced(), converter.rewrittenBreaks()};
}

}  // namespace

// Each instruction set the sweep is built for gives the same bytes and counts
// as the portable one, in every encoding, whatever the blocks: long blocks
// (where the vector loops run) and short ones, dense and sparse text.
TEST(StreamConverter, EveryInstructionSetGivesTheSameBytes) {
    std::vector<KernelIsa> isas;
    for (const KernelIsa isa : {KernelIsa::Sse2, KernelIsa::Avx2})
        if (kernelIsaSupported(isa)) isas.push_back(isa);
    if (isas.empty()) GTEST_SKIP() << "this processor has no vector sweep";
    std::mt19937 rng(2024);
    for (int round = 0; round < 60; ++round) {
        // Density goes by round % 3 and block length by round % 2, so every six rounds pair each
        // density with both short and long blocks.
        const int density = round % 3 == 0 ? 2 : round % 3 == 1 ? 30 : 90;
        const std::string input = mixedText(rng, 200 + rng() % 6000, density);
        std::vector<std::size_t> cuts;
        for (std::size_t at = rng() % 64; at < input.size(); at += round % 2 ? 1 + rng() % 9 : 64 + rng() % 2000)
            cuts.push_back(at);
        for (std::size_t e = 0; e < kEncodingCount; ++e) {
            const auto encoding = static_cast<Encoding>(e);
            for (const LineBreaks breaks : {LineBreaks::CrLf, LineBreaks::Keep}) {
                const Swept portable = sweptWith(KernelIsa::Portable, input, encoding, breaks, cuts);
                for (const KernelIsa isa : isas) {
                    ASSERT_EQ(sweptWith(isa, input, encoding, breaks, cuts), portable)
                        << "isa " << static_cast<int>(isa) << ", " << encodingName(encoding) << ", round " << round;
                }
                // Agreement between instruction sets would not show a mistake they all share, so
                // here and below the portable output is also held against an independent
                // reference.
                if (encoding == Encoding::Utf8 && breaks == LineBreaks::CrLf) {
                    ASSERT_EQ(portable.out, normaliseBreaks(reference::utf8Replaced(input)));
                }
                if (encoding == Encoding::Windows1252 && breaks == LineBreaks::Keep) {
                    ASSERT_EQ(portable.out, seventyFourPasses(input));
                }
            }
        }
    }
}
