// The single sweep behind every conversion: window, files and filter.
#include "core/Kernel.h"

#include "core/EntityTable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace amperize {

namespace detail {
// What one input byte becomes, padded to eight bytes so that a single fixed-size
// copy writes it whatever it is; only the first `size` bytes count.
struct KernelOutput {
    char bytes[8];
    unsigned char size;
};
}  // namespace detail

namespace {

using Output = detail::KernelOutput;
using OutputTable = std::array<Output, 256>;

static_assert([] {
    for (const auto& e : EntityTable)
        if (e.name.size() > 8) return false;
    return true;
}());

constexpr Output outputOf(std::string_view text) {
    Output out{};
    for (std::size_t k = 0; k < text.size(); ++k) out.bytes[k] = text[k];
    out.size = static_cast<unsigned char>(text.size());
    return out;
}

// The entity of a code point, -1 where none: every listed character is
// U+00A1..U+00FF, where its Windows-1252 byte is its code point, or Š, š, Ÿ.
constexpr int entityOfCodePoint(char32_t cp) {
    if (cp >= 0xA0 && cp <= 0xFF) return EntityIndex[cp];
    if (cp == 0x160) return EntityIndex[0x8A];
    if (cp == 0x161) return EntityIndex[0x9A];
    if (cp == 0x178) return EntityIndex[0x9F];
    return -1;
}

constexpr OutputTable makeOutputs(Encoding encoding, LineBreaks lineBreaks) {
    OutputTable table{};
    for (int b = 0; b < 256; ++b) {
        table[b].bytes[0] = static_cast<char>(b);
        table[b].size = 1;
    }
    // A single-byte encoding: each byte that stands for a listed character. In
    // UTF-8 a listed character takes two bytes; the sweep looks at those itself.
    if (encoding != Encoding::Utf8) {
        const auto& high = kHighBytes[static_cast<std::size_t>(encoding)];
        for (std::size_t b = 0; b < high.size(); ++b)
            if (const int e = entityOfCodePoint(high[b]); e >= 0)
                table[0x80 + b] = outputOf(EntityTable[static_cast<std::size_t>(e)].name);
    }
    // CR becomes CR LF; an LF right after a CR then adds nothing (see the sweep).
    if (lineBreaks == LineBreaks::CrLf) table['\r'] = table['\n'] = outputOf("\r\n");
    return table;
}

// Every encoding's two tables, CR LF and kept line breaks.
constexpr auto kOutputs = [] {
    std::array<std::array<OutputTable, 2>, kEncodingCount> tables{};
    for (std::size_t e = 0; e < kEncodingCount; ++e) {
        tables[e][0] = makeOutputs(static_cast<Encoding>(e), LineBreaks::CrLf);
        tables[e][1] = makeOutputs(static_cast<Encoding>(e), LineBreaks::Keep);
    }
    return tables;
}();

constexpr std::array<Output, EntityTable.size()> kEntities = [] {
    std::array<Output, EntityTable.size()> entities{};
    for (std::size_t i = 0; i < EntityTable.size(); ++i) entities[i] = outputOf(EntityTable[i].name);
    return entities;
}();

// Every listed character is U+00A1..U+00FF, U+0160, U+0161 or U+0178, so its
// UTF-8 form starts with C2, C3 or C5. Entity index by lead row and the
// continuation byte's low six bits; -1 where the character is not listed.
constexpr int leadRow(unsigned char lead) { return lead == 0xC2 ? 0 : lead == 0xC3 ? 1 : lead == 0xC5 ? 2 : -1; }

constexpr auto kUtf8Index = [] {
    std::array<std::array<std::int8_t, 64>, 3> index{};
    for (auto& row : index) row.fill(-1);
    for (std::size_t i = 0; i < EntityTable.size(); ++i) {
        const char32_t cp = tableCodePoint(EntityTable[i].byte);
        index[leadRow(static_cast<unsigned char>(0xC0 | (cp >> 6)))][cp & 0x3F] = static_cast<std::int8_t>(i);
    }
    return index;
}();

inline int utf8Entity(unsigned char lead, unsigned char next) {
    const int row = leadRow(lead);
    if (row < 0 || (next & 0xC0) != 0x80) return -1;
    return kUtf8Index[static_cast<std::size_t>(row)][next & 0x3F];
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t hasByte(std::uint64_t word, unsigned char byte) {
    const std::uint64_t x = word ^ (kOnes * byte);
    return (x - kOnes) & ~x & kHighs;
}

// The high bit of each of eight bytes that may need work: non-ASCII and, when
// line breaks are rewritten, CR and LF (every listed character is non-ASCII).
// Exact up to the first such byte, which is all the sweep relies on.
template <bool CrLf>
inline std::uint64_t specialBytes(std::uint64_t word) {
    std::uint64_t special = word & kHighs;
    if constexpr (CrLf) special |= hasByte(word, '\r') | hasByte(word, '\n');
    return special;
}

inline char* put(char* o, const Output& out) {
    std::memcpy(o, out.bytes, 8);
    return o + out.size;
}

}  // namespace

StreamConverter::StreamConverter(Encoding encoding, LineBreaks lineBreaks)
    : outputs_(kOutputs[static_cast<std::size_t>(encoding)][lineBreaks == LineBreaks::Keep].data()),
      crlf_(lineBreaks == LineBreaks::CrLf),
      utf8_(encoding == Encoding::Utf8) {}

void StreamConverter::setEncoding(Encoding encoding) {
    utf8_ = encoding == Encoding::Utf8;
    outputs_ = kOutputs[static_cast<std::size_t>(encoding)][!crlf_].data();
}

template <bool CrLf, bool Utf8>
std::size_t StreamConverter::sweep(const unsigned char* p, std::size_t n, char* out) {
    const Output* outputs = outputs_;
    char* o = out;
    std::size_t i = 0;

    if (Utf8 && pendingLead_) {
        if (const int e = utf8Entity(pendingLead_, p[0]); e >= 0) {
            o = put(o, kEntities[e]);
            ++replaced_;
            i = 1;
        } else {
            *o++ = static_cast<char>(pendingLead_);
        }
        pendingLead_ = 0;
    }

    // Handles the byte at `at`, which may need work; returns the bytes it used.
    auto handle = [&](std::size_t at) -> std::size_t {
        const unsigned char b = p[at];
        if constexpr (Utf8) {
            if (leadRow(b) >= 0) {
                if (at + 1 == n) {  // its continuation is in the next block
                    pendingLead_ = b;
                    return 1;
                }
                if (const int e = utf8Entity(b, p[at + 1]); e >= 0) {
                    o = put(o, kEntities[e]);
                    ++replaced_;
                    return 2;
                }
            }
        }
        const Output& result = outputs[b];
        std::memcpy(o, result.bytes, 8);
        std::size_t size = result.size;
        if constexpr (CrLf) {
            // The LF of a CR LF pair: the CR already wrote the whole line break.
            const unsigned char before = at ? p[at - 1] : previous_;
            if (b == '\n' && before == '\r') {
                size = 0;
                --rewrittenBreaks_;  // counted with its CR, which needed no change after all
            } else if (b == '\r' || b == '\n') {
                ++rewrittenBreaks_;
            }
        }
        if constexpr (!Utf8) replaced_ += result.size > 2;
        o += size;
        return 1;
    };

#ifdef __SSE2__
    // Sixteen bytes at a time, the same way as the eight-byte loop below.
    {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        while (n - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            unsigned special = static_cast<unsigned>(_mm_movemask_epi8(v));
            if constexpr (CrLf)
                special |= static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
            if (!special) {
                o += 16;
                i += 16;
                continue;
            }
            const auto plain = static_cast<std::size_t>(std::countr_zero(special));
            o += plain;
            i += plain;
            i += handle(i);
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: copy them all, keep those before the first
        // byte that needs work, handle that one, go on right after it.
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            std::memcpy(o, p + i, 8);
            const std::uint64_t special = specialBytes<CrLf>(word);
            if (!special) {
                o += 8;
                i += 8;
                continue;
            }
            const std::size_t plain = static_cast<std::size_t>(std::countr_zero(special)) / 8;
            o += plain;
            i += plain;
            i += handle(i);
        }
    }
    while (i < n) i += handle(i);

    previous_ = p[n - 1];
    return static_cast<std::size_t>(o - out);
}

std::size_t StreamConverter::feed(std::string_view block, char* out) {
    if (block.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t n = block.size();
    if (utf8_) return crlf_ ? sweep<true, true>(p, n, out) : sweep<false, true>(p, n, out);
    return crlf_ ? sweep<true, false>(p, n, out) : sweep<false, false>(p, n, out);
}

std::size_t StreamConverter::finish(char* out) {
    if (!pendingLead_) return 0;
    out[0] = static_cast<char>(pendingLead_);
    pendingLead_ = 0;
    return 1;
}

void StreamConverter::feed(std::string_view block, std::string& out) {
    const std::size_t old = out.size();
    out.resize(old + maxOutput(block.size()));
    out.resize(old + feed(block, out.data() + old));
}

void StreamConverter::finish(std::string& out) {
    char tail[16];
    out.append(tail, finish(tail));
}

std::size_t convertLine(std::string_view line, std::string& out, Encoding encoding) {
    StreamConverter converter(encoding, LineBreaks::Keep);
    converter.feed(line, out);
    converter.finish(out);
    return converter.replaced();
}

std::string convertedLine(std::string_view line, Encoding encoding) {
    std::string out;
    convertLine(line, out, encoding);
    return out;
}

}  // namespace amperize
