// Deciding the encoding, converting UTF-8 text, and the standard-input filter.
#include "core/Encoding.h"

#include "../Reference.h"
#include "../TestSupport.h"
#include "core/Conversion.h"
#include "core/FileError.h"
#include "core/Filter.h"

#include <gtest/gtest.h>

#include <random>

using namespace amperize;
using namespace testing_support;

namespace {

std::string filtered(const std::string& input, EncodingChoice choice, std::size_t blockSize) {
    AutoStreamConverter converter(choice, LineBreaks::CrLf);
    std::vector<char> out(AutoStreamConverter::maxOutput(std::max<std::size_t>(blockSize, input.size())));
    std::string result;
    for (std::size_t at = 0; at < input.size(); at += blockSize)
        result.append(out.data(), converter.feed(std::string_view(input).substr(at, blockSize), out.data()));
    result.append(out.data(), converter.finish(out.data()));
    return result;
}

const std::string kUtf8Page =
    "<p>\xC3\xA9 \xC3\xB1 \xC3\xA5 \xC2\xA9 \xC5\xA0 \xC5\xB8</p>\n"  // é ñ å © Š Ÿ
    "<p>\xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80</p>\n";            // € 中 😀
const std::string kUtf8Converted =
    "<p>&eacute; &ntilde; &aring; &copy; &Scaron; &Yuml;</p>\r\n"
    "<p>\xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80</p>\r\n";
const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

TEST(EncodingDetector, DecidesFromTheBytes) {
    const struct {
        const char* name;
        std::string bytes;
        Verdict verdict;
    } cases[] = {
        {"ascii", "<p>plain</p>", Verdict::Windows1252},
        {"empty", "", Verdict::Windows1252},
        {"utf-8", "caf\xC3\xA9", Verdict::Utf8},
        {"utf-8 four bytes", "\xF0\x9F\x98\x80", Verdict::Utf8},
        {"bom, ascii", kBom + "plain", Verdict::Utf8},
        {"windows-1252", "caf\xE9", Verdict::Windows1252},
        {"looks like utf-8, then not", "\xC3\xA9 and \xE9", Verdict::Windows1252},
        {"overlong", "\xC0\x80", Verdict::Windows1252},
        {"surrogate", "\xED\xA0\x80", Verdict::Windows1252},
        {"past U+10FFFF", "\xF4\x90\x80\x80", Verdict::Windows1252},
        {"cut short", "caf\xC3", Verdict::Windows1252},
        {"utf-16 le", "\xFF\xFEh\0i\0", Verdict::Utf16},
        {"utf-16 be", "\xFE\xFF\0h\0i", Verdict::Utf16},
        {"utf-32 le", std::string("\xFF\xFE\0\0h\0\0\0", 8), Verdict::Utf32},
        {"utf-32 be", std::string("\0\0\xFE\xFF\0\0\0h", 8), Verdict::Utf32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detectEncoding(c.bytes), c.verdict) << c.name;
        EncodingDetector byteByByte;
        for (char b : c.bytes) byteByByte.feed(std::string_view(&b, 1));
        EXPECT_EQ(byteByByte.verdict(), c.verdict) << c.name << " in one-byte blocks";
    }
}

TEST(EncodingDetector, NeverCallsInvalidUtf8Valid) {
    std::mt19937 rng(5);
    const std::string pieces[] = {"a",    "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                  "\x80", "\xC3",     "\xED\xA0\x80", "\xE0\x80\x80",
                                  "\xF8", "\xFF",     "\xC1\xBF",     "\xF4\x8F\xBF\xBF"};
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        for (int k = rng() % 8; k > 0; --k) s += pieces[rng() % std::size(pieces)];
        EncodingDetector d;
        d.feed(s);
        ASSERT_EQ(d.validUtf8(), reference::validUtf8(s)) << testing::PrintToString(s);
    }
}

TEST(Utf8Conversion, ReplacesTheListedCharactersAndNothingElse) {
    TempDir dir;
    writeFile(dir / "plain.htm", kUtf8Page);
    writeFile(dir / "bom.htm", kBom + kUtf8Page);
    writeFile(dir / "other.htm", "\xE2\x82\xAC \xE4\xB8\xAD\n");  // only characters outside the table
    ConversionRun backups;
    const auto plain = convertFile(dir / "plain.htm", {}, backups);
    ASSERT_TRUE(plain.ok) << plain.reason;
    EXPECT_EQ(plain.encoding, Encoding::Utf8);
    EXPECT_EQ(plain.replaced, 6u);
    EXPECT_EQ(readFile(dir / "plain.htm"), kUtf8Converted);
    EXPECT_EQ(readFile(dir / "plain.ht_"), kUtf8Page);
    ASSERT_TRUE(convertFile(dir / "bom.htm", {}, backups).ok);
    EXPECT_EQ(readFile(dir / "bom.htm"), kBom + kUtf8Converted);
    ASSERT_TRUE(convertFile(dir / "other.htm", {}, backups).ok);
    EXPECT_EQ(readFile(dir / "other.htm"), "\xE2\x82\xAC \xE4\xB8\xAD\r\n");

    // The loaded text of the window gives the same bytes.
    writeFile(dir / "window.htm", kBom + kUtf8Page);
    WorkingText text;
    text.LoadFromFile(dir / "window.htm");
    EXPECT_EQ(text.TextEncoding(), Encoding::Utf8);
    ASSERT_TRUE(convertLoadedText(text, dir / "window.htm", {}, backups).ok);
    EXPECT_EQ(readFile(dir / "window.htm"), kBom + kUtf8Converted);
}

TEST(Utf8Conversion, RefusesUtf16AndUtf32AndAForcedUtf8ThatIsNot) {
    TempDir dir;
    const std::string utf16le(
        "\xFF\xFE"
        "c\0a\0f\0\xE9\0",
        10);
    const std::string utf16be(
        "\xFE\xFF"
        "\0c\0a\0f\0\xE9",
        10);
    const std::string utf32("\xFF\xFE\0\0\xE9\0\0\0", 8);
    writeFile(dir / "le.htm", utf16le);
    writeFile(dir / "be.htm", utf16be);
    writeFile(dir / "32.htm", utf32);
    writeFile(dir / "latin.htm", "caf\xE9");
    ConversionRun backups;
    for (const char* name : {"le.htm", "be.htm"}) {
        const auto r = convertFile(dir / name, {}, backups);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.reason.find("UTF-16"), std::string::npos) << r.reason;
    }
    EXPECT_NE(convertFile(dir / "32.htm", {}, backups).reason.find("UTF-32"), std::string::npos);
    ConvertOptions forced;
    forced.encoding = EncodingChoice::Utf8;
    const auto r = convertFile(dir / "latin.htm", forced, backups);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find("not valid UTF-8"), std::string::npos);

    EXPECT_EQ(readFile(dir / "le.htm"), utf16le);
    EXPECT_EQ(readFile(dir / "be.htm"), utf16be);
    EXPECT_EQ(readFile(dir / "32.htm"), utf32);
    EXPECT_EQ(readFile(dir / "latin.htm"), "caf\xE9");
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"32.htm", "be.htm", "latin.htm", "le.htm"}));
}

TEST(Filter, DecidesAtTheFirstNonAsciiCharacterWhateverTheBlocks) {
    const std::string ascii(1000, 'a');
    const struct {
        std::string input, expected;
    } cases[] = {
        {kUtf8Page, kUtf8Converted},
        {kBom + kUtf8Page, kBom + kUtf8Converted},
        {ascii + "\n" + kUtf8Page, ascii + "\r\n" + kUtf8Converted},
        {"caf\xE9 \xC3\xA9\n", "caf&eacute; \xC3&copy;\r\n"},  // Windows-1252 from the first é on (Ã is not listed)
        {ascii + "\r\n", ascii + "\r\n"},
        {"\xC3", "\xC3"},
    };
    for (const auto& c : cases)
        for (std::size_t block : {1, 2, 3, 5, 7, 64, 100000})
            EXPECT_EQ(filtered(c.input, EncodingChoice::Auto, block), c.expected)
                << testing::PrintToString(c.input) << " in blocks of " << block;
}

TEST(Filter, RefusesUtf16BeforeWritingAnything) {
    AutoStreamConverter converter(EncodingChoice::Auto, LineBreaks::CrLf);
    std::vector<char> out(AutoStreamConverter::maxOutput(16));
    EXPECT_EQ(converter.feed("\xFF", out.data()), 0u);
    EXPECT_THROW(converter.feed(std::string_view("\xFEh\0i\0", 5), out.data()), FileError);
}
