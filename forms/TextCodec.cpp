// Page bytes to and from the editor's Unicode, byte for byte, in the page's encoding.
#include "forms/TextCodec.h"

#include <QList>
#include <QStringDecoder>

#include <array>

namespace amperize {
namespace {

// A byte that stands for nothing in its encoding is shown as a private-use
// character, so that it comes back unchanged.
constexpr char32_t kUnmapped = 0xF700;

char32_t charOf(Encoding encoding, unsigned char b) {
    if (b < 0x80) return b;
    const char32_t cp = kHighBytes[static_cast<std::size_t>(encoding)][b - 0x80u];
    return cp ? cp : kUnmapped + b;
}

int byteOf(Encoding encoding, char32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp >= kUnmapped + 0x80 && cp <= kUnmapped + 0xFF) return static_cast<int>(cp - kUnmapped);
    const auto& high = kHighBytes[static_cast<std::size_t>(encoding)];
    for (std::size_t i = 0; i < high.size(); ++i)
        if (high[i] == cp) return static_cast<int>(0x80 + i);
    return -1;
}

// Every character of a single-byte encoding is in the Basic Multilingual
// Plane: one UTF-16 unit a byte, looked up.
using ByteTable = std::array<char16_t, 256>;  // as LineDecoder keeps it

ByteTable tableOf(Encoding encoding) {
    ByteTable table{};
    for (unsigned b = 0; b < 256; ++b)
        table[b] = static_cast<char16_t>(charOf(encoding, static_cast<unsigned char>(b)));
    return table;
}

QChar* decodeInto(QChar* out, std::string_view bytes, const ByteTable& table) {
    for (const char c : bytes) *out++ = QChar(table[static_cast<unsigned char>(c)]);
    return out;
}

std::string encodeSingleByte(const QString& text, Encoding encoding) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (const char32_t cp : text.toUcs4()) {
        if (const int b = byteOf(encoding, cp); b >= 0) bytes += static_cast<char>(b);
        else bytes += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
    }
    return bytes;
}

}  // namespace

QString decode1252(std::string_view bytes) { return LineDecoder(Encoding::Windows1252)(bytes); }

std::string encodeText(const QString& text, Encoding encoding) {
    if (encoding != Encoding::Utf8) return encodeSingleByte(text, encoding);
    return text.toUtf8().toStdString();
}

LineDecoder::LineDecoder(Encoding encoding) : encoding_(encoding) {
    if (encoding != Encoding::Utf8) table_ = tableOf(encoding);
}

QString LineDecoder::operator()(std::string_view line) const {
    if (encoding_ != Encoding::Utf8) {
        QString text(static_cast<qsizetype>(line.size()), Qt::Uninitialized);
        decodeInto(text.data(), line, table_);
        return text;
    }
    // A U+FEFF at the start of a line is text: only a page's first three bytes can be a mark.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return utf8.decode(QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
}

}  // namespace amperize
