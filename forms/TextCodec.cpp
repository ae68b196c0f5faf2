// Windows-1252 and UTF-8 to and from the editor's Unicode, byte for byte.
#include "forms/TextCodec.h"

#include <QList>

#include <array>

namespace amperize {
namespace {

// 0x80..0x9F; undefined bytes map to themselves.
constexpr std::array<char16_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

int byteOf(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == cp) return static_cast<int>(0x80 + i);
    return -1;
}

}  // namespace

QString decode1252(std::string_view bytes) {
    QString text;
    text.resize(static_cast<qsizetype>(bytes.size()));
    QChar* out = text.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *out++ = QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b));
    }
    return text;
}

std::string encode1252(const QString& text) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (const char32_t cp : text.toUcs4()) {
        if (const int b = byteOf(cp); b >= 0) bytes += static_cast<char>(b);
        else bytes += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
    }
    return bytes;
}

namespace {
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
}

QString decodeText(std::string_view bytes, Encoding encoding, bool* hasBom) {
    *hasBom = encoding == Encoding::Utf8 && bytes.substr(0, 3) == kUtf8Bom;
    if (encoding == Encoding::Windows1252) return decode1252(bytes);
    if (*hasBom) bytes.remove_prefix(3);
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string encodeText(const QString& text, Encoding encoding, bool bom) {
    if (encoding == Encoding::Windows1252) return encode1252(text);
    std::string bytes = bom ? std::string(kUtf8Bom) : std::string();
    bytes += text.toUtf8().toStdString();
    return bytes;
}

}  // namespace amperize
