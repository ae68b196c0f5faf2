// The single sweep behind every conversion: window, files and filter.
#include "core/Kernel.h"

#include "core/EntityTable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AMPERIZE_KERNEL_AVX2
#include <immintrin.h>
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
    for (std::size_t b = 0; b < 256; ++b) {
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
    // CR and LF become CR LF (the sweep handles them itself: a CR LF pair stays as it is).
    if (lineBreaks == LineBreaks::CrLf) table['\r'] = table['\n'] = outputOf("\r\n");
    return table;
}

// A table for every encoding and both modes: [encoding][0] with line breaks
// written as CR LF, [encoding][1] with them kept.
template <class Table>
constexpr auto forEveryEncoding(Table (*make)(Encoding, LineBreaks)) {
    std::array<std::array<Table, 2>, kEncodingCount> tables{};
    for (std::size_t e = 0; e < kEncodingCount; ++e) {
        tables[e][0] = make(static_cast<Encoding>(e), LineBreaks::CrLf);
        tables[e][1] = make(static_cast<Encoding>(e), LineBreaks::Keep);
    }
    return tables;
}

constexpr auto kOutputs = forEveryEncoding(makeOutputs);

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
        const auto row = static_cast<std::size_t>(leadRow(static_cast<unsigned char>(0xC0 | (cp >> 6))));
        index[row][cp & 0x3F] = static_cast<std::int8_t>(i);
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

using detail::StopSet;
using detail::SweepState;

// Handles the byte at `at`, which may need work; returns the bytes it used.
template <bool CrLf, bool Utf8>
inline std::size_t handleByte(SweepState& s, const unsigned char* p, std::size_t at, std::size_t n, char*& o) {
    const unsigned char b = p[at];
    if constexpr (Utf8) {
        if (leadRow(b) >= 0) {
            if (at + 1 == n) {  // its continuation is in the next block
                s.pendingLead = b;
                return 1;
            }
            if (const int e = utf8Entity(b, p[at + 1]); e >= 0) {
                o = put(o, kEntities[static_cast<std::size_t>(e)]);
                ++s.replaced;
                return 2;
            }
        }
    }
    // A listed character is never ASCII, a line break always: one test tells them apart.
    if (CrLf && b < 0x80) {
        if (b == '\r') {
            std::memcpy(o, "\r\n", 2);
            o += 2;
            if (at + 1 < n && p[at + 1] == '\n') return 2;  // already CR LF
            ++s.rewrittenBreaks;                            // taken back if the next block starts with LF
            return 1;
        }
        if (b == '\n') {
            // The LF of a CR LF pair cut between blocks: the CR wrote the whole
            // break. (Within a block a CR LF pair is copied, or used up by its CR.)
            if (at == 0 && s.previous == '\r') {
                --s.rewrittenBreaks;
                return 1;
            }
            std::memcpy(o, "\r\n", 2);
            o += 2;
            ++s.rewrittenBreaks;
            return 1;
        }
    }
    const Output& result = s.outputs[b];
    std::memcpy(o, result.bytes, 8);
    o += result.size;
    if constexpr (!Utf8) s.replaced += result.size > 1;
    return 1;
}

// The line breaks a vector sweep stops at, from the masks of its CR and LF
// bytes: not the two bytes of a CR LF pair, which stays as it is. A CR in the
// last place or an LF in the first is a stop; handleByte looks beyond.
template <class Mask>
inline Mask lineBreakStops(Mask cr, Mask lf) {
    return (cr & ~(lf >> 1)) | (lf & ~(cr << 1));
}

// Where the vector sweeps stop for characters (line breaks aside): the bytes that may need work, as two 16-byte
// tables for a nibble lookup (bit r of entry l: byte (r << 4) | l for rows
// 0-7, ((r + 8) << 4) | l for rows 8-15).
constexpr StopSet makeStops(Encoding encoding, LineBreaks lineBreaks) {
    const OutputTable outputs = makeOutputs(encoding, lineBreaks);
    StopSet set{};
    for (unsigned b = 0; b < 256; ++b) {
        bool stop = outputs[b].size != 1 && b != '\r' && b != '\n';
        if (encoding == Encoding::Utf8) stop = stop || leadRow(static_cast<unsigned char>(b)) >= 0;
        if (!stop) continue;
        auto& rows = b < 0x80 ? set.lowRows : set.highRows;
        rows[b & 15] = static_cast<unsigned char>(rows[b & 15] | (1u << ((b >> 4) & 7)));
    }
    return set;
}

constexpr auto kStops = forEveryEncoding(makeStops);

// For the sweeps that stop by a fixed rule, without the stop set.
struct FixedStops {
    using Mask = unsigned;
    using Stops = int;
    static Stops stops(const StopSet&) { return 0; }
};

// Eight bytes at a time only: any processor.
namespace portable {
struct Vector : FixedStops {
    static constexpr std::size_t kWidth = 0;
    static int load(const unsigned char*) { return 0; }
    static void store(char*, int) {}
    template <bool, bool>
    static unsigned special(int, Stops) {
        return 0;
    }
};
#include "core/KernelSweep.h"
}  // namespace portable

#ifdef __SSE2__
// Sixteen bytes at a time: stops at every non-ASCII byte (in UTF-8 only at the
// lead bytes of listed characters) and, when rewriting line breaks, CR and LF.
namespace sse2 {
struct Vector : FixedStops {
    // Four registers at a time: fewer mispredicted tests for bytes without a stop.
    static constexpr std::size_t kWidth = 64;
    using Mask = std::uint64_t;
    struct Bytes {
        __m128i v[4];
    };
    static Bytes load(const unsigned char* p) {
        Bytes b;
        for (int k = 0; k < 4; ++k) b.v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return b;
    }
    static void store(char* o, const Bytes& b) {
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), b.v[k]);
    }
    template <bool Utf8>
    static unsigned characters(__m128i v) {
        if constexpr (Utf8)
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\xC2')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\xC3'))),
                _mm_cmpeq_epi8(v, _mm_set1_epi8('\xC5')))));
        else return static_cast<unsigned>(_mm_movemask_epi8(v));  // the high bit
    }
    static unsigned of(__m128i v, char byte) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(byte))));
    }
    template <bool CrLf, bool Utf8>
    static Mask special(const Bytes& b, Stops) {
        Mask special = 0, cr = 0, lf = 0;
        for (int k = 0; k < 4; ++k) {
            special |= static_cast<Mask>(characters<Utf8>(b.v[k])) << (16 * k);
            if constexpr (CrLf) {
                cr |= static_cast<Mask>(of(b.v[k], '\r')) << (16 * k);
                lf |= static_cast<Mask>(of(b.v[k], '\n')) << (16 * k);
            }
        }
        if constexpr (CrLf) special |= lineBreakStops(cr, lf);
        return special;
    }
};
#include "core/KernelSweep.h"
}  // namespace sse2
#endif

#ifdef AMPERIZE_KERNEL_AVX2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
// Thirty-two bytes at a time, stopping exactly at the bytes that may need work
// in this encoding (a nibble lookup in the stop set).
namespace avx2 {
struct Vector {
    // Two registers at a time: fewer mispredicted tests for a vector without a stop.
    static constexpr std::size_t kWidth = 64;
    using Mask = std::uint64_t;
    struct Stops {
        __m256i low, high;
    };
    struct Bytes {
        __m256i a, b;
    };
    static Stops stops(const StopSet& set) {
        return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(set.lowRows.data()))),
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(set.highRows.data())))};
    }
    static Bytes load(const unsigned char* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
    }
    static void store(char* o, const Bytes& v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v.a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), v.b);
    }
    template <bool CrLf>
    static unsigned half(__m256i v, const Stops& stops) {
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        const __m256i rowBits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8,
                                                 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
        const __m256i low = _mm256_and_si256(v, nibble);
        const __m256i row = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        // Rows 8-15 are the bytes with the high bit set.
        const __m256i rows =
            _mm256_blendv_epi8(_mm256_shuffle_epi8(stops.low, low), _mm256_shuffle_epi8(stops.high, low), v);
        const __m256i hit = _mm256_and_si256(rows, _mm256_shuffle_epi8(rowBits, row));
        return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
    }
    static unsigned of(__m256i v, char byte) {
        return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(byte))));
    }
    template <bool CrLf, bool>
    static Mask special(const Bytes& v, const Stops& stops) {
        Mask special = half<CrLf>(v.a, stops) | static_cast<Mask>(half<CrLf>(v.b, stops)) << 32;
        if constexpr (CrLf) {
            const Mask cr = of(v.a, '\r') | static_cast<Mask>(of(v.b, '\r')) << 32;
            const Mask lf = of(v.a, '\n') | static_cast<Mask>(of(v.b, '\n')) << 32;
            special |= lineBreakStops(cr, lf);
        }
        return special;
    }
};
#include "core/KernelSweep.h"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

KernelIsa bestIsa() {
#ifdef AMPERIZE_KERNEL_AVX2
    if (__builtin_cpu_supports("avx2")) return KernelIsa::Avx2;
#endif
#ifdef __SSE2__
    return KernelIsa::Sse2;
#else
    return KernelIsa::Portable;
#endif
}

std::atomic<KernelIsa>& chosenIsa() {
    static std::atomic<KernelIsa> isa{bestIsa()};
    return isa;
}

using Sweep = std::size_t (*)(SweepState&, bool, bool, const unsigned char*, std::size_t, char*);

Sweep sweepFor(KernelIsa isa) {
    switch (isa) {
#ifdef AMPERIZE_KERNEL_AVX2
    case KernelIsa::Avx2: return avx2::sweepAny;
#endif
#ifdef __SSE2__
    case KernelIsa::Sse2: return sse2::sweepAny;
#endif
    default: return portable::sweepAny;
    }
}

}  // namespace

bool kernelIsaSupported(KernelIsa isa) {
    switch (isa) {
    case KernelIsa::Portable: return true;
    case KernelIsa::Sse2:
#ifdef __SSE2__
        return true;
#else
        return false;
#endif
    case KernelIsa::Avx2: return bestIsa() == KernelIsa::Avx2;
    }
    return false;
}

KernelIsa kernelIsa() { return chosenIsa().load(); }

void useKernelIsa(KernelIsa isa) { chosenIsa().store(kernelIsaSupported(isa) ? isa : bestIsa()); }

StreamConverter::StreamConverter(Encoding encoding, LineBreaks lineBreaks)
    : crlf_(lineBreaks == LineBreaks::CrLf), sweep_(sweepFor(kernelIsa())) {
    setEncoding(encoding);
}

void StreamConverter::setEncoding(Encoding encoding) {
    utf8_ = encoding == Encoding::Utf8;
    state_.outputs = kOutputs[static_cast<std::size_t>(encoding)][!crlf_].data();
    state_.stops = &kStops[static_cast<std::size_t>(encoding)][!crlf_];
}

std::size_t StreamConverter::feed(std::string_view block, char* out) {
    if (block.empty()) return 0;
    return sweep_(state_, crlf_, utf8_, reinterpret_cast<const unsigned char*>(block.data()), block.size(), out);
}

std::size_t StreamConverter::finish(char* out) {
    if (!state_.pendingLead) return 0;
    out[0] = static_cast<char>(state_.pendingLead);
    state_.pendingLead = 0;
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
