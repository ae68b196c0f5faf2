// The single sweep behind every conversion: window, files and filter.
#include "Kernel.h"

#include "EntityTable.h"

#include <array>
#include <cstdint>

namespace amperize {
namespace {

enum ByteClass : unsigned char { Plain = 0, Listed, Cr, Lf, Utf8Lead };

constexpr auto makeClasses(Encoding encoding, LineBreaks lineBreaks) {
    std::array<unsigned char, 256> classes{};
    if (encoding == Encoding::Windows1252) {
        for (const auto& entry : EntityTable)
            classes[entry.byte] = Listed;
    } else {
        // Every listed character is U+00A1..U+00FF, U+0160, U+0161 or U+0178.
        classes[0xC2] = classes[0xC3] = classes[0xC5] = Utf8Lead;
    }
    if (lineBreaks == LineBreaks::CrLf) {
        classes['\r'] = Cr;
        classes['\n'] = Lf;
    }
    return classes;
}

constexpr auto kClasses1252CrLf = makeClasses(Encoding::Windows1252, LineBreaks::CrLf);
constexpr auto kClasses1252Keep = makeClasses(Encoding::Windows1252, LineBreaks::Keep);
constexpr auto kClassesUtf8CrLf = makeClasses(Encoding::Utf8, LineBreaks::CrLf);
constexpr auto kClassesUtf8Keep = makeClasses(Encoding::Utf8, LineBreaks::Keep);

// Entity index for a two-byte UTF-8 sequence, by lead (C2, C3, C5) and the
// continuation byte's low six bits; -1 where the character is not listed.
constexpr auto kUtf8Index = [] {
    std::array<std::array<std::int8_t, 64>, 3> index{};
    for (auto& row : index) row.fill(-1);
    for (std::size_t i = 0; i < EntityTable.size(); ++i) {
        const char32_t cp = tableCodePoint(EntityTable[i].byte);
        const unsigned lead = 0xC0 | (cp >> 6);
        const int row = lead == 0xC2 ? 0 : lead == 0xC3 ? 1 : 2;
        index[row][cp & 0x3F] = static_cast<std::int8_t>(i);
    }
    return index;
}();

int utf8Entity(unsigned char lead, unsigned char next) {
    if ((next & 0xC0) != 0x80) return -1;
    const int row = lead == 0xC2 ? 0 : lead == 0xC3 ? 1 : 2;
    return kUtf8Index[row][next & 0x3F];
}

const unsigned char* classesFor(Encoding encoding, LineBreaks lineBreaks) {
    const bool crlf = lineBreaks == LineBreaks::CrLf;
    if (encoding == Encoding::Windows1252)
        return crlf ? kClasses1252CrLf.data() : kClasses1252Keep.data();
    return crlf ? kClassesUtf8CrLf.data() : kClassesUtf8Keep.data();
}

}  // namespace

StreamConverter::StreamConverter(Encoding encoding, LineBreaks lineBreaks)
    : classes_(classesFor(encoding, lineBreaks)) {}

void StreamConverter::feed(std::string_view block, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t n = block.size();
    if (n == 0) return;
    std::size_t i = 0;

    if (pendingCr_) {
        pendingCr_ = false;
        out += "\r\n";
        if (p[0] == '\n') i = 1;
    } else if (pendingLead_) {
        const int e = utf8Entity(pendingLead_, p[0]);
        if (e >= 0) {
            out += EntityTable[e].name;
            ++replaced_;
            i = 1;
        } else {
            out += static_cast<char>(pendingLead_);
        }
        pendingLead_ = 0;
    }

    const unsigned char* classes = classes_;
    std::size_t runStart = i;
    while (i < n) {
        const unsigned char c = classes[p[i]];
        if (c == Plain) {
            ++i;
            continue;
        }
        out.append(block.data() + runStart, i - runStart);
        switch (c) {
        case Listed:
            out += EntityTable[EntityIndex[p[i]]].name;
            ++replaced_;
            ++i;
            break;
        case Cr:
            if (i + 1 == n) {
                pendingCr_ = true;
                ++i;
            } else {
                out += "\r\n";
                i += p[i + 1] == '\n' ? 2 : 1;
            }
            break;
        case Lf:
            out += "\r\n";
            ++i;
            break;
        case Utf8Lead:
            if (i + 1 == n) {
                pendingLead_ = p[i];
                ++i;
            } else if (const int e = utf8Entity(p[i], p[i + 1]); e >= 0) {
                out += EntityTable[e].name;
                ++replaced_;
                i += 2;
            } else {
                out += static_cast<char>(p[i]);
                ++i;
            }
            break;
        }
        runStart = i;
    }
    out.append(block.data() + runStart, n - runStart);
}

void StreamConverter::finish(std::string& out) {
    if (pendingCr_) out += "\r\n";
    if (pendingLead_) out += static_cast<char>(pendingLead_);
    pendingCr_ = false;
    pendingLead_ = 0;
}

std::size_t convertLine(std::string_view line, std::string& out, Encoding encoding) {
    StreamConverter converter(encoding, LineBreaks::Keep);
    converter.feed(line, out);
    converter.finish(out);
    return converter.replaced();
}

std::string convertedLine(std::string_view line, Encoding encoding) {
    std::string out;
    out.reserve(line.size() + line.size() / 8);
    convertLine(line, out, encoding);
    return out;
}

}  // namespace amperize
