// Deciding a page's encoding: byte-order marks, declarations, a strict UTF-8
// check, signs of binary data and, for undeclared 8-bit pages, two detectors.
#include "core/Encoding.h"

#include "core/EntityTable.h"
#include "core/FileError.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

namespace amperize {
namespace {

constexpr std::size_t kHeadSize = 64 << 10;  // kept from the start: marks, declarations, binary signs
constexpr std::size_t kPrescanSize = 1024;   // what the declaration prescan reads
constexpr std::size_t kLinesSize = 4 << 10;  // lines with 8-bit bytes, for the detectors
constexpr std::size_t kLongestLine = 4096;   // longer lines are cut for the sample

bool anyHigh(const unsigned char* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ULL) != 0;
}
constexpr std::uint64_t kSettledInvalid = 8;    // this many invalid bytes and no UTF-8 at all: 8-bit text
constexpr int kIcuSure = 35;                    // ICU confidence from which its non-Western answer is believed
constexpr int kIcuWestern = 30;                 // and its Western one
constexpr std::uint64_t kUchardetEvidence = 4;  // bytes over 0x7F before libuchardet's word counts

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - std::min(at, s.size()) < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[at + i]) != prefix[i]) return false;
    return true;
}

// The charset a Content-Type value names ("text/html; charset=koi8-r").
std::string charsetInContent(std::string_view content) {
    for (std::size_t at = 0; at + 7 <= content.size(); ++at) {
        if (!startsWithNoCase(content, at, "charset")) continue;
        std::size_t i = at + 7;
        while (i < content.size() && isSpace(content[i])) ++i;
        if (i >= content.size() || content[i] != '=') continue;
        ++i;
        while (i < content.size() && isSpace(content[i])) ++i;
        if (i >= content.size()) return {};
        if (content[i] == '"' || content[i] == '\'') {
            const auto end = content.find(content[i], i + 1);
            if (end == std::string_view::npos) return {};
            return std::string(content.substr(i + 1, end - i - 1));
        }
        std::size_t end = i;
        while (end < content.size() && !isSpace(content[end]) && content[end] != ';') ++end;
        return std::string(content.substr(i, end - i));
    }
    return {};
}

// One attribute of a tag, as the prescan reads it; false at the tag's end.
bool nextAttribute(std::string_view s, std::size_t& i, std::string& name, std::string& value) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size() || s[i] == '>') return false;
    name.clear();
    value.clear();
    while (i < s.size() && s[i] != '=' && !isSpace(s[i]) && s[i] != '/' && s[i] != '>') name += lower(s[i++]);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return true;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote) value += lower(s[i++]);
        ++i;
    } else {
        while (i < s.size() && !isSpace(s[i]) && s[i] != '>') value += lower(s[i++]);
    }
    return true;
}

std::string xmlDeclaration(std::string_view s) {
    if (s.substr(0, 5) != "<?xml" || s.size() < 6 || !isSpace(s[5])) return {};
    const auto end = s.find("?>");
    const std::string_view decl = s.substr(0, end);
    const auto at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    std::size_t i = at + 8;
    while (i < decl.size() && isSpace(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return {};
    ++i;
    while (i < decl.size() && isSpace(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    const auto close = decl.find(decl[i], i + 1);
    if (close == std::string_view::npos) return {};
    return std::string(decl.substr(i + 1, close - i - 1));
}

// Code point of a byte over 0x7F in an encoding; 0 where it stands for nothing.
char32_t codePoint(Encoding encoding, unsigned char byte) {
    return kHighBytes[static_cast<std::size_t>(encoding)][byte - 0x80];
}

bool isMultiByteName(std::string_view name) {
    for (std::string_view n : {"shift_jis", "euc-jp", "iso-2022-jp", "euc-kr", "iso-2022-kr", "gbk", "gb18030", "big5",
                               "hz-gb-2312", "utf-16le", "utf-16be", "replacement", "x-user-defined"})
        if (name == n) return true;
    return false;
}

std::string refusedName(std::string_view name) {
    if (name == "x-user-defined" || name == "replacement") return std::string(name) + " text";
    return std::string(name) + " text, a multi-byte encoding,";
}

// The detectors' guesses for an 8-bit page; empty where one has no answer.
std::string guessOfUchardet(const PageScanner& page) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                            &uchardet_delete);
    if (!detector) return {};
    const std::string& text = page.sample();
    uchardet_handle_data(detector.get(), text.data(), text.size());
    uchardet_data_end(detector.get());
    return uchardet_get_charset(detector.get());
}

struct IcuGuess {
    std::string name;
    int confidence = 0;
};

IcuGuess guessOfIcu(const PageScanner& page) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
    if (U_FAILURE(status)) return {};
    ucsdet_enableInputFilter(detector.get(), true);
    const std::string& text = page.sample();
    ucsdet_setText(detector.get(), text.data(), static_cast<std::int32_t>(text.size()), &status);
    const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
    if (U_FAILURE(status) || !match) return {};
    const char* name = ucsdet_getName(match, &status);
    const int confidence = ucsdet_getConfidence(match, &status);
    return U_SUCCESS(status) && name ? IcuGuess{name, confidence} : IcuGuess{};
}

// Whether a guessed encoding reads every byte the Windows-1252 conversion
// would replace in this page as the same character: then the guess, right or
// wrong, changes nothing.
bool agreesWith1252(const std::string& guess, const PageScanner& page) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(guess.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status)) return false;
    for (const auto& entry : EntityTable) {
        if (!page.highBytes()[entry.byte - 0x80u]) continue;
        const char byte = static_cast<char>(entry.byte);
        UChar out[4] = {};
        status = U_ZERO_ERROR;
        ucnv_reset(converter.get());
        const std::int32_t n = ucnv_toUChars(converter.get(), out, 4, &byte, 1, &status);
        if (U_FAILURE(status) || n != 1 || out[0] != codePoint(Encoding::Windows1252, entry.byte)) return false;
    }
    return true;
}

bool isWestern(std::string_view whatwgName) { return whatwgName == "windows-1252"; }

// ICU names the ISO code page even for text in its Windows sibling when no
// byte of 0x80-0x9F occurs; either may be what the page is.
bool icuGuessAgreesWith1252(const std::string& guess, const PageScanner& page) {
    static constexpr std::pair<std::string_view, const char*> kSiblings[] = {
        {"ISO-8859-2", "windows-1250"}, {"ISO-8859-5", "windows-1251"},   {"ISO-8859-7", "windows-1253"},
        {"ISO-8859-9", "windows-1254"}, {"ISO-8859-8-I", "windows-1255"}, {"ISO-8859-8", "windows-1255"},
        {"ISO-8859-6", "windows-1256"}};
    if (agreesWith1252(guess, page)) return true;
    for (const auto& [iso, windows] : kSiblings)
        if (guess == iso) return agreesWith1252(windows, page);
    return false;
}

}  // namespace

std::string_view encodingName(Encoding encoding) { return kEncodingNames[static_cast<std::size_t>(encoding)]; }

std::string_view encodingNameOfLabel(std::string_view label) {
    while (!label.empty() && isSpace(label.front())) label.remove_prefix(1);
    while (!label.empty() && isSpace(label.back())) label.remove_suffix(1);
    std::string key(label);
    std::transform(key.begin(), key.end(), key.begin(), lower);
    const auto it = std::lower_bound(kEncodingLabels.begin(), kEncodingLabels.end(), key,
                                     [](const EncodingLabel& e, const std::string& k) { return e.label < k; });
    return it != kEncodingLabels.end() && it->label == key ? it->name : std::string_view();
}

std::optional<Encoding> encodingOfLabel(std::string_view label) {
    const std::string_view name = encodingNameOfLabel(label);
    for (std::size_t i = 0; i < kEncodingCount; ++i)
        if (!name.empty() && kEncodingNames[i] == name) return static_cast<Encoding>(i);
    return std::nullopt;
}

std::string declaredLabel(std::string_view head) {
    std::string_view s = head.substr(0, kPrescanSize);
    if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    if (std::string xml = xmlDeclaration(s); !xml.empty()) return xml;
    std::string name, value;
    for (std::size_t i = 0; i < s.size();) {
        if (s.substr(i, 4) == "<!--") {
            const auto end = s.find("-->", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 3;
        } else if (startsWithNoCase(s, i, "<meta") && i + 5 < s.size() && (isSpace(s[i + 5]) || s[i + 5] == '/')) {
            i += 5;
            bool pragma = false, needPragma = false;
            std::string charset;
            while (nextAttribute(s, i, name, value)) {
                if (name == "http-equiv" && value == "content-type") pragma = true;
                else if (name == "content" && charset.empty()) {
                    charset = charsetInContent(value);
                    needPragma = !charset.empty();
                } else if (name == "charset" && charset.empty()) {
                    charset = value;
                    needPragma = false;
                }
            }
            if (!charset.empty() && (!needPragma || pragma)) return charset;
            ++i;
        } else if (s[i] == '<' && i + 1 < s.size() &&
                   (std::isalpha(static_cast<unsigned char>(s[i + 1])) ||
                    (s[i + 1] == '/' && i + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[i + 2]))))) {
            while (i < s.size() && !isSpace(s[i]) && s[i] != '>') ++i;
            while (nextAttribute(s, i, name, value)) {
            }
            ++i;
        } else if (s.substr(i, 2) == "<!" || s.substr(i, 2) == "</" || s.substr(i, 2) == "<?") {
            const auto end = s.find('>', i);
            if (end == std::string_view::npos) break;
            i = end + 1;
        } else {
            ++i;
        }
    }
    return {};
}

void PageScanner::invalidAt(std::uint64_t at) {
    if (invalid_++ == 0) {
        invalidLine_ = lines_seen_;
        invalidColumn_ = at - lineStart_ + 1;
    }
}

void PageScanner::feed(std::string_view block) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t n = block.size();
    if (head_.size() < kHeadSize) head_.append(block.substr(0, kHeadSize - head_.size()));

    // Lines that hold 8-bit bytes, for the detector.
    // A line ends at LF or once it is longer than 4096 bytes.
    for (std::size_t i = 0; i < n && lines_.size() < kLinesSize;) {
        const std::size_t room = kLongestLine + 1 - line_.size();
        const void* lf = std::memchr(p + i, '\n', std::min(n - i, room));
        const std::size_t end =
            lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p) + 1 : std::min(n, i + room);
        lineHasHigh_ = lineHasHigh_ || anyHigh(p + i, end - i);
        line_.append(block.substr(i, end - i));
        if (lf || line_.size() > kLongestLine) {
            if (lineHasHigh_) lines_ += line_;
            line_.clear();
            lineHasHigh_ = false;
        }
        i = end;
    }

    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
            // Plain ASCII eight bytes at a time, counting the line breaks in it
            // (each byte is below 0x80, so adding 0x7F to it carries into no other).
            while (n - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & 0x8080808080808080ULL) break;
                if (invalid_ == 0) {
                    const std::uint64_t x = word ^ 0x0A0A0A0A0A0A0A0AULL;
                    const std::uint64_t breaks = ~(x + 0x7F7F7F7F7F7F7F7FULL) & 0x8080808080808080ULL;
                    if (breaks) {
                        lines_seen_ += static_cast<std::uint64_t>(std::popcount(breaks));
                        lineStart_ = offset_ + i + static_cast<std::uint64_t>((63 - std::countl_zero(breaks)) / 8) + 1;
                    }
                }
                i += 8;
            }
            if (i == n) break;
        }
        const unsigned char b = p[i];
        if (need_ == 0) {
            if (b < 0x80) {
                if (b == '\n' && invalid_ == 0) {
                    ++lines_seen_;
                    lineStart_ = offset_ + i + 1;
                }
                ++i;
                continue;
            }
            high_[b - 0x80u] = true;
            ++highCount_;
            lo_ = 0x80;
            hi_ = 0xBF;
            leadAt_ = offset_ + i;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                if (b == 0xE0) lo_ = 0xA0;       // no overlong forms
                else if (b == 0xED) hi_ = 0x9F;  // no surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                if (b == 0xF0) lo_ = 0x90;
                else if (b == 0xF4) hi_ = 0x8F;  // nothing past U+10FFFF
            } else {
                invalidAt(offset_ + i);
            }
            ++i;
        } else if (b < lo_ || b > hi_) {
            // The sequence breaks off: its lead byte was the invalid one; this byte starts afresh.
            invalidAt(leadAt_);
            need_ = 0;
        } else {
            high_[b - 0x80u] = true;
            ++highCount_;
            lo_ = 0x80;
            hi_ = 0xBF;
            if (--need_ == 0) ++multibyte_;
            ++i;
        }
    }
    offset_ += n;
}

bool PageScanner::settled() const { return offset_ >= kHeadSize && invalid_ >= kSettledInvalid && multibyte_ == 0; }

namespace {

// Control characters that no text holds: below 0x20, but for NUL (counted on
// its own), tab, line and page breaks, and escape.
constexpr std::uint32_t kControls =
    ~((1u << 0) | (1u << '\t') | (1u << '\n') | (1u << '\v') | (1u << '\f') | (1u << '\r') | (1u << 0x1B));

inline std::size_t isControl(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20) & (kControls >> (c & 31));
}

std::size_t controlsIn(std::string_view s) {
    std::size_t count = 0, i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time past text that holds nothing below 0x20 but tabs and line breaks.
    const __m128i limit = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; s.size() - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
        const __m128i usual =
            _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        if (_mm_movemask_epi8(_mm_andnot_si128(usual, low)) == 0) continue;
        for (std::size_t k = 0; k < 16; ++k) count += isControl(s[i + k]);
    }
#endif
    for (; i < s.size(); ++i) count += isControl(s[i]);
    return count;
}

}  // namespace

EncodingDecision decideEncoding(const PageScanner& page, const EncodingChoice& choice) {
    const std::string_view head = page.head();
    const auto starts = [&](std::string_view bom) { return head.substr(0, bom.size()) == bom; };
    if (starts(std::string_view("\xFF\xFE\0\0", 4)) || starts(std::string_view("\0\0\xFE\xFF", 4)))
        throw Refused("It is UTF-32 text (it starts with a byte-order mark), which Amperize does not convert");
    if (starts("\xFF\xFE") || starts("\xFE\xFF"))
        throw Refused("It is UTF-16 text (it starts with a byte-order mark), which Amperize does not convert");
    const bool bom = starts("\xEF\xBB\xBF");

    // Binary data, and UTF-16 or UTF-32 without a byte-order mark, show as NUL bytes.
    std::size_t nul[4] = {};
    const std::size_t controls = controlsIn(head);
    if (std::memchr(head.data(), 0, head.size()))
        for (std::size_t i = 0; i < head.size(); ++i) nul[i % 4] += head[i] == 0;
    const std::size_t nuls = nul[0] + nul[1] + nul[2] + nul[3];
    if (nuls > 0 && !choice.force) {
        const std::size_t even = nul[0] + nul[2], odd = nul[1] + nul[3];
        if (nuls * 2 >= head.size() && nuls * 10 < head.size() * 9) {
            if (nuls * 3 >= head.size() * 2)
                throw Refused("It looks like UTF-32 text without a byte-order mark, which Amperize does not convert");
            if (even == 0 || odd == 0)
                throw Refused("It looks like UTF-16 text without a byte-order mark, which Amperize does not convert");
        }
        throw Refused("It holds NUL bytes: not a text file (use --force to convert it anyway)");
    }
    if (controls * 100 > head.size() && !choice.force)
        throw Refused("It holds control characters: not a text file (use --force to convert it anyway)");

    if (choice.forced) return {*choice.forced, "forced"};

    const std::string label = declaredLabel(head);
    const std::string_view declared = bom ? "utf-8" : encodingNameOfLabel(label);
    if (page.validUtf8() && page.multibyte() > 0)
        return {Encoding::Utf8, declared == "utf-8" ? "declared" : "detected"};
    if (page.invalid() > 0 && (declared == "utf-8" || page.multibyte() > page.invalid()))
        throw Refused("It is UTF-8 text but for an invalid byte at line " + std::to_string(page.firstInvalidLine()) +
                      ", column " + std::to_string(page.firstInvalidColumn()) +
                      " (use --encoding=utf-8 or another to convert it anyway)");
    if (!declared.empty()) {
        if (isMultiByteName(declared))
            throw Refused("It declares itself " + refusedName(declared) + " which Amperize does not convert");
        if (const auto encoding = encodingOfLabel(declared)) return {*encoding, "declared"};
    }
    if (page.highBytes().none()) return {Encoding::Windows1252, "detected"};

    // An undeclared 8-bit page: Windows-1252 unless it plainly is not. ICU's
    // detector is sure of Western text but knows no Baltic, Latin-3, DOS or Mac
    // code pages; libuchardet knows those but takes some Western pages for
    // Central European. So: refuse what ICU confidently calls non-Western, and
    // what libuchardet does when ICU is not confident of Western text, unless
    // the guess reads every byte to be replaced as Windows-1252 does. ICU, the
    // slower, is asked only when libuchardet doubts.
    const std::string uchardet = guessOfUchardet(page);
    const bool uchardetWestern = isWestern(encodingNameOfLabel(uchardet));
    const auto refuse = [](const std::string& guess) {
        const std::string_view name = encodingNameOfLabel(guess);
        const std::string shown = guess.empty() ? std::string("no known encoding")
                                                : std::string(name.empty() ? std::string_view(guess) : name);
        throw Refused("It does not look like Windows-1252 text (it looks like " + shown +
                      "); use --encoding=" + (name.empty() ? std::string("LABEL") : std::string(name)) +
                      " or --encoding=windows-1252 to convert it anyway");
    };
    // Bytes that Windows-1252 leaves undefined: some other code page.
    for (const unsigned b : {0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du})
        if (page.highBytes()[b - 0x80u]) refuse(uchardetWestern ? guessOfIcu(page).name : uchardet);
    if (uchardetWestern) return {Encoding::Windows1252, "detected"};
    const IcuGuess icu = guessOfIcu(page);
    const bool icuWestern = isWestern(encodingNameOfLabel(icu.name));
    if (!icuWestern && icu.confidence >= kIcuSure && !icuGuessAgreesWith1252(icu.name, page)) refuse(icu.name);
    // A few accented letters are no evidence for libuchardet, which gives no confidence.
    const bool icuSureOfWestern = icuWestern && icu.confidence >= kIcuWestern;
    if (page.highCount() >= kUchardetEvidence && !icuSureOfWestern && !agreesWith1252(uchardet, page)) refuse(uchardet);
    return {Encoding::Windows1252, "detected"};
}

}  // namespace amperize
