// Knowing the page: declarations, the decision, conversion in other encodings,
// and the filter deciding exactly as the file mode does.
#include "core/Encoding.h"

#include "../Reference.h"
#include "../TestSupport.h"
#include "core/Conversion.h"
#include "core/EntityTable.h"
#include "core/FileError.h"
#include "core/Filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

using namespace amperize;
using namespace testing_support;

namespace {

// The six characters of the first line each have an entity and the three of the second have none,
// so a conversion must count 6 replacements and leave the second line's characters as they are.
// The breaks are bare LF so that their change to CR LF shows too.
const std::string kUtf8Page =
    "<p>\xC3\xA9 \xC3\xB1 \xC3\xA5 \xC2\xA9 \xC5\xA0 \xC5\xB8</p>\n"  // é ñ å © Š Ÿ
    "<p>\xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80</p>\n";            // € 中 😀
const std::string kUtf8Converted =
    "<p>&eacute; &ntilde; &aring; &copy; &Scaron; &Yuml;</p>\r\n"
    "<p>\xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80</p>\r\n";
// The UTF-8 byte-order mark. A page that starts with it counts as declared UTF-8 even when the
// rest is plain ASCII, and a conversion must keep it in front.
const std::string kBom = "\xEF\xBB\xBF";
// "Привет, мир! Это русский текст." in windows-1251, with © and °.
const std::string kCyrillic1251 =
    "<p>\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xDD\xF2\xEE \xF0\xF3\xF1\xF1\xEA\xE8\xE9 \xF2\xE5\xEA\xF1\xF2. "
    "\xA9 2026, 20\xB0</p>\n";

// Feeds the scanner the whole page in one call when block is 0, otherwise in pieces of block
// bytes, which cut multi-byte characters and byte-order marks apart. A refusal comes out as a
// Refused exception, so callers that expect one must catch it.
EncodingDecision decided(std::string_view bytes, EncodingChoice choice = {}, std::size_t block = 0) {
    PageScanner scanner;
    if (block == 0) scanner.feed(bytes);
    else
        for (std::size_t at = 0; at < bytes.size(); at += block) scanner.feed(bytes.substr(at, block));
    // The choice comes in only here, after the last byte: scanning is the same whatever encoding
    // is forced.
    return decideEncoding(scanner, choice);
}

// What the filter makes of the bytes: the output, or "refused: REASON".
std::string filtered(const std::string& input, EncodingChoice choice = {}) {
    // Temporary files stand in for standard input and output; closing them also deletes them.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Besides going back to the start, the rewind is what C requires between writing a stream and
    // reading it.
    std::rewind(in);
    // CR LF is asked for because the file mode writes its pages with it; with other line breaks
    // the two outputs could not be compared byte for byte.
    const auto result = filterStream(in, out, choice, LineBreaks::CrLf);
    std::string bytes;
    std::rewind(out);
    char buffer[65536];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, out)) bytes.append(buffer, got);
    std::fclose(in);
    std::fclose(out);
    // Output written before a late refusal is dropped here, so a refused input yields just its
    // reason, in the same form as converted() gives it.
    return result.ok ? bytes : "refused: " + result.reason;
}

// What the file mode makes of the same bytes.
std::string converted(const std::string& input, EncodingChoice choice = {}) {
    TempDir dir;
    writeFile(dir / "page.htm", input);
    ConversionRun run;
    ConvertOptions options;
    // The page is the sole result looked at, so no backup is asked for.
    options.backup = false;
    options.encoding = choice;
    const auto result = convertFile(dir / "page.htm", options, run);
    // The page is read back while dir is still in scope; the returned string is a copy that does
    // not depend on the folder.
    return result.ok ? readFile(dir / "page.htm") : "refused: " + result.reason;
}

}  // namespace

// Each head is paired with the label expected from it, empty where nothing counts as a
// declaration. Labels from a meta tag come back in lower case, while the one in an XML declaration
// keeps its spelling, so ISO-8859-2 becomes iso-8859-2 but ISO-8859-15 stays. The lookup of a
// label ignores case and outer spaces.
TEST(Declaration, FoundAsBrowsersFindIt) {
    const struct {
        std::string head, label;
    } cases[] = {
        {"<meta charset=\"windows-1251\">", "windows-1251"},
        {"<html><head><META CHARSET=koi8-r>", "koi8-r"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">", "iso-8859-2"},
        {"<meta content='text/html;charset=greek' http-equiv='content-type'>", "greek"},
        {"<meta content=\"text/html; charset=x\">", ""},  // a content without http-equiv says nothing
        {"<!-- <meta charset=\"koi8-r\"> --><meta charset=utf-8>", "utf-8"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><html>", "ISO-8859-15"},
        {kBom + "<?xml version='1.0' encoding='windows-1250'?>", "windows-1250"},
        {"<p title=\"<meta charset=koi8-r>\">text</p>", ""},  // inside an attribute
        {"<html><body>no declaration</body></html>", ""},
        {std::string(1100, ' ') + "<meta charset=koi8-r>", ""},  // past the first 1024 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(declaredLabel(c.head), c.label) << c.head;
    EXPECT_EQ(encodingNameOfLabel(" Latin1 "), "windows-1252");
    EXPECT_EQ(encodingNameOfLabel("us-ascii"), "windows-1252");
    EXPECT_EQ(encodingNameOfLabel("UTF8"), "utf-8");
    EXPECT_EQ(encodingNameOfLabel("cp1251"), "windows-1251");
    EXPECT_EQ(encodingNameOfLabel("bogus"), "");
    // The two lookups differ: encodingNameOfLabel gives a name, or an empty string for an unknown
    // label, while encodingOfLabel gives a value only for an encoding that can be converted.
    EXPECT_EQ(encodingOfLabel("sjis"), std::nullopt);  // a label, but multi-byte
}

// Each page goes through the scanner three times, whole and in small blocks, and must get the same
// decision or refusal each time. Both outcomes are turned into text so that one table can hold
// them.
TEST(Decision, FollowsTheBytesAndTheDeclaration) {
    // Nine characters of two bytes each, hence 18. The length is given because a plain literal
    // would end at its first NUL.
    const std::string utf16le("h\0t\0m\0l\0 \0t\0e\0x\0t\0", 18);
    const struct {
        const char* name;
        std::string bytes;
        std::string expect;  // "ENCODING how", or the start of the refusal
    } cases[] = {
        {"ascii", "<p>plain</p>", "windows-1252 detected"},
        {"empty", "", "windows-1252 detected"},
        {"utf-8", "caf\xC3\xA9", "utf-8 detected"},
        {"utf-8 four bytes", "\xF0\x9F\x98\x80", "utf-8 detected"},
        {"bom, ascii", kBom + "plain", "utf-8 declared"},
        {"declared utf-8", "<meta charset=utf-8>caf\xC3\xA9", "utf-8 declared"},
        {"utf-8 whatever it declares", "<meta charset=koi8-r>caf\xC3\xA9", "utf-8 detected"},
        {"windows-1252",
         "<p>caf\xE9 cr\xE8me br\xFBl\xE9"
         "e \xE0 la fran\xE7"
         "aise</p>",
         "windows-1252 detected"},
        {"declared windows-1251", "<meta charset=windows-1251>" + kCyrillic1251, "windows-1251 declared"},
        {"declared by http-equiv", "<meta http-equiv=content-type content='text/html; charset=koi8-r'>\xF0",
         "koi8-r declared"},
        {"declared latin1", "<meta charset=latin1>caf\xE9", "windows-1252 declared"},
        {"xml declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><p>\xB1</p>", "iso-8859-2 declared"},
        {"undeclared windows-1251", kCyrillic1251 + kCyrillic1251, "It does not look like Windows-1252 text"},
        {"declared shift_jis", "<meta charset=shift_jis><p>\x82\xA0</p>", "It declares itself shift_jis"},
        {"declared utf-16", "<meta charset=utf-16le>", "It declares itself utf-16le"},
        {"utf-16 le mark", "\xFF\xFEh\0i\0", "It is UTF-16 text"},
        {"utf-16 be mark", "\xFE\xFF\0h\0i", "It is UTF-16 text"},
        {"utf-32 le mark", std::string("\xFF\xFE\0\0h\0\0\0", 8), "It is UTF-32 text"},
        {"utf-32 be mark", std::string("\0\0\xFE\xFF\0\0\0h", 8), "It is UTF-32 text"},
        {"utf-16 without a mark", utf16le, "It looks like UTF-16 text without a byte-order mark"},
        {"binary", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "It holds NUL bytes: not a text file"},
        {"mixed", "abr\xC3\xA9viation\nest \xC3\xA9t\xE9 \xC3\xA0",
         "It is UTF-8 text but for an invalid byte at line 2, column 8"},
        {"declared utf-8 but not", "<meta charset=utf-8>caf\xE9",
         "It is UTF-8 text but for an invalid byte at line 1, column 24"},
        {"mixed after long lines",
         [] {
             std::string s;
             for (int i = 0; i < 10; ++i) s += "0123456\n";
             return s + "caf\xC3\xA9 \xE9 \xC3\xA9";
         }(),
         "It is UTF-8 text but for an invalid byte at line 11, column 7"},
    };
    for (const auto& c : cases) {
        // Blocks of 1 split every multi-byte sequence; blocks of 3 shift the cuts. The scanner has
        // to carry a half-read character, and its line and column, from one feed to the next.
        for (const std::size_t block : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            std::string got;
            try {
                const auto d = decided(c.bytes, {}, block);
                got = std::string(encodingName(d.encoding)) + " " + d.how;
            } catch (const Refused& e) {
                got = e.what();
            }
            // Only the length of the expected text is compared, so a refusal may go on after it. A
            // result that is shorter still fails, since substr then returns all of it.
            EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << ", blocks of " << block << ": " << got;
        }
    }
}

// Two switches are tested: forced names the encoding and skips the detection, and force also lets
// binary data through.
TEST(Decision, ForcedEncodingsAndBinaryData) {
    EncodingChoice forced;
    forced.forced = Encoding::Windows1252;
    EXPECT_EQ(decided("caf\xC3\xA9", forced).encoding, Encoding::Windows1252);
    EXPECT_STREQ(decided("caf\xC3\xA9", forced).how, "forced");
    // A forced encoding converts mixed text anyway, but binary data only with force.
    EXPECT_EQ(decided("abr\xC3\xA9viation \xE9t\xC3\xA9", forced).encoding, Encoding::Windows1252);
    // The explicit length keeps the NUL in the middle, which is what makes these three bytes
    // binary.
    const std::string binary("a\0b", 3);
    EXPECT_THROW(decided(binary, forced), Refused);
    // It stays set to the end of the test, so the byte-order mark below is refused even with both
    // switches on.
    forced.force = true;
    EXPECT_EQ(decided(binary, forced).encoding, Encoding::Windows1252);
    // Nothing forces a page with a UTF-16 byte-order mark.
    EXPECT_THROW(decided("\xFF\xFEh\0", forced), Refused);
}

// Checks the scanner against a separate validator in both directions: valid text must not be
// called invalid either. The fixed seed gives the same strings on each run.
TEST(PageScanner, NeverCallsInvalidUtf8Valid) {
    std::mt19937 rng(5);
    // Whole characters are mixed with broken ones: a lone continuation byte, a lead byte without
    // its continuation, a surrogate, overlong forms and bytes that UTF-8 never uses. F4 8F BF BF
    // is the highest valid code point, U+10FFFF. Neighbours can also join up: C3 followed by 80 is
    // a valid character.
    const std::string pieces[] = {"a",    "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                  "\x80", "\xC3",     "\xED\xA0\x80", "\xE0\x80\x80",
                                  "\xF8", "\xFF",     "\xC1\xBF",     "\xF4\x8F\xBF\xBF"};
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        // Zero to seven pieces, so the empty string is tried as well.
        for (int k = rng() % 8; k > 0; --k) s += pieces[rng() % std::size(pieces)];
        PageScanner d;
        d.feed(s);
        ASSERT_EQ(d.validUtf8(), reference::validUtf8(s)) << testing::PrintToString(s);
    }
}

TEST(Conversion, EachSingleByteEncodingReplacesItsOwnBytes) {
    // In windows-1251 the Cyrillic letters stay and ©, ° become entities.
    EXPECT_EQ(converted("<meta charset=windows-1251>" + kCyrillic1251),
              "<meta charset=windows-1251><p>\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xDD\xF2\xEE "
              "\xF0\xF3\xF1\xF1\xEA\xE8\xE9 \xF2\xE5\xEA\xF1\xF2. &copy; 2026, 20&deg;</p>\r\n");
    // In ISO-8859-2 0xB1 is ą (kept) and 0xE9 é; in ISO-8859-15 0xA4 is €, 0xBC Œ (kept), 0xE9 é.
    EXPECT_EQ(converted("<meta charset=iso-8859-2>\xB1\xE9"), "<meta charset=iso-8859-2>\xB1&eacute;");
    // The input has no line break, and none is added at its end.
    EXPECT_EQ(converted("<meta charset=iso-8859-15>\xA4\xBC\xE9\xA9"),
              "<meta charset=iso-8859-15>\xA4\xBC&eacute;&copy;");
    // KOI8-R: 0xBF is ©, 0x9C °; the letters stay.
    EXPECT_EQ(converted("<meta charset=koi8-r>\xF0\xD2\xC9\xD7\xC5\xD4 \xBF \x9C"),
              "<meta charset=koi8-r>\xF0\xD2\xC9\xD7\xC5\xD4 &copy; &deg;");
    // Every encoding maps exactly the bytes that stand for a listed character.
    for (std::size_t e = 0; e < kEncodingCount; ++e) {
        // The enum value doubles as the row number in kHighBytes, so the order of the enum and of
        // the table's rows must agree.
        const auto encoding = static_cast<Encoding>(e);
        // A single high byte is no character in UTF-8, so there is nothing to look up.
        if (encoding == Encoding::Utf8) continue;
        for (int b = 0x80; b < 0x100; ++b) {
            const std::string in(1, static_cast<char>(b));
            // A row starts at byte 0x80: for 0xE9 the column is 0x69, or 105.
            const char32_t cp = kHighBytes[e][static_cast<std::size_t>(b - 0x80)];
            bool listed = false;
            // The entity table is keyed by byte, so each entry is turned into its code point
            // before it is compared with the character that this encoding gives the byte.
            for (const auto& entry : EntityTable) listed |= tableCodePoint(entry.byte) == cp;
            // Tests only whether the byte changed; which entity it became is checked by the pages
            // above.
            EXPECT_EQ(convertedLine(in, encoding) != in, listed) << encodingName(encoding) << " byte " << b;
        }
    }
}

TEST(Utf8Conversion, ReplacesTheListedCharactersAndNothingElse) {
    TempDir dir;
    writeFile(dir / "plain.htm", kUtf8Page);
    writeFile(dir / "bom.htm", kBom + kUtf8Page);
    writeFile(dir / "other.htm", "\xE2\x82\xAC \xE4\xB8\xAD\n");  // only characters outside the table
    // One run serves all four pages, which works because their backup names differ: plain.ht_,
    // bom.ht_, other.ht_ and window.ht_.
    ConversionRun backups;
    const auto plain = convertFile(dir / "plain.htm", {}, backups);
    ASSERT_TRUE(plain.ok) << plain.reason;
    EXPECT_EQ(plain.encoding, Encoding::Utf8);
    // The two line breaks that change as well are not counted.
    EXPECT_EQ(plain.replaced, 6u);
    EXPECT_EQ(readFile(dir / "plain.htm"), kUtf8Converted);
    EXPECT_EQ(readFile(dir / "plain.ht_"), kUtf8Page);
    ASSERT_TRUE(convertFile(dir / "bom.htm", {}, backups).ok);
    EXPECT_EQ(readFile(dir / "bom.htm"), kBom + kUtf8Converted);
    ASSERT_TRUE(convertFile(dir / "other.htm", {}, backups).ok);
    // Nothing was replaced, yet the page is still rewritten for its line break.
    EXPECT_EQ(readFile(dir / "other.htm"), "\xE2\x82\xAC \xE4\xB8\xAD\r\n");

    // The loaded text of the window gives the same bytes.
    writeFile(dir / "window.htm", kBom + kUtf8Page);
    WorkingText text;
    text.LoadFromFile(dir / "window.htm");
    // The encoding is already known after loading, before any conversion.
    EXPECT_EQ(text.TextEncoding(), Encoding::Utf8);
    ASSERT_TRUE(convertLoadedText(text, dir / "window.htm", {}, backups).ok);
    EXPECT_EQ(readFile(dir / "window.htm"), kBom + kUtf8Converted);
}

// The pages are UTF-16, undeclared Cyrillic, binary data and mixed UTF-8, each refused for a
// reason of its own.
TEST(Refusal, LeavesThePageAndWritesNothing) {
    TempDir dir;
    const std::string pages[] = {
        std::string("\xFF\xFE"
                    "c\0a\0f\0\xE9\0",
                    10),
        kCyrillic1251 + kCyrillic1251,
        std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16),
        "abr\xC3\xA9viation \xE9t\xC3\xA9",
    };
    ConversionRun run;
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        const auto name = "p" + std::to_string(i) + ".htm";
        writeFile(dir / name, pages[i]);
        const auto result = convertFile(dir / name, {}, run);
        EXPECT_FALSE(result.ok) << name;
        // The refused flag sets a page turned down for its content apart from one that failed in
        // another way.
        EXPECT_TRUE(result.refused) << name;
        EXPECT_EQ(readFile(dir / name), pages[i]);
    }
    // Backups are on by default, so a count equal to the number of pages shows that neither a
    // backup nor a temporary file was left behind.
    EXPECT_EQ(listFolder(dir.path()).size(), std::size(pages));
}

// Same bytes, same result: the filter reads ahead as far as the file mode looks.
TEST(Filter, DecidesExactlyAsTheFileMode) {
    // Both grow to just over 6 MiB, made of whole lines so that no character is cut at the end.
    std::string bigUtf8, bigLatin;
    while (bigUtf8.size() < (6 << 20)) bigUtf8 += "<p>abr\xC3\xA9viation \xC2\xA9 words</p>\n";
    while (bigLatin.size() < (6 << 20)) bigLatin += "<p>caf\xE9 cr\xE8me \xA9 words</p>\n";
    // Inputs that succeed and inputs that are refused are both here. In the first of the pages led
    // by 300 << 10 (307200) letters, those letters alone would decide as Windows-1252, and only
    // the text behind them makes it UTF-8.
    const std::string inputs[] = {
        kUtf8Page,
        kBom + kUtf8Page,
        std::string(1000, 'a') + "\n" + kUtf8Page,
        "caf\xE9 \xC3\xA9\n",
        "<meta charset=windows-1251>" + kCyrillic1251,
        kCyrillic1251 + kCyrillic1251,
        "abr\xC3\xA9viation \xE9t\xC3\xA9",
        std::string("a\0b", 3),
        "",
        bigUtf8,             // past the read-ahead kept in memory
        bigUtf8 + "\xE9\n",  // one stray byte at the very end
        bigLatin,
        // Decided only past the first block that a file is read in: the file
        // is converted as that block suggests, then again as the whole decides.
        std::string(300 << 10, 'a') + "\n" + kUtf8Page,
        "\xC3\xA9\n" + std::string(300 << 10, 'a') + "\n" + bigLatin.substr(0, 1 << 20),
        "\xC3\xA9\n" + std::string(300 << 10, 'a') + "\n" + bigUtf8.substr(0, 1 << 20) + "\xE9\n",
    };
    for (const auto& input : inputs) {
        const std::string file = converted(input);
        // Refusals are compared too, reason and position included. The label shows just the first
        // 60 bytes, as some inputs run to megabytes.
        EXPECT_EQ(filtered(input), file) << testing::PrintToString(input.substr(0, 60));
    }
    // Equality alone would also hold if both modes were wrong in the same way, so one result and
    // one refusal are pinned to fixed text.
    EXPECT_EQ(filtered(kUtf8Page), kUtf8Converted);
    // 44 is the length of the expected text; the line and column that follow are left out.
    EXPECT_EQ(filtered(bigUtf8 + "\xE9\n").substr(0, 44), "refused: It is UTF-8 text but for an invalid");
}
