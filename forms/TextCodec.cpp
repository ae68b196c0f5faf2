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
using ByteTable = std::array<char16_t, 256>;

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

QString decodeSingleByte(std::string_view bytes, Encoding encoding) {
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    decodeInto(text.data(), bytes, tableOf(encoding));
    return text;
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

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

QString decode1252(std::string_view bytes) { return decodeSingleByte(bytes, Encoding::Windows1252); }

std::string encode1252(const QString& text) { return encodeSingleByte(text, Encoding::Windows1252); }

std::string encodeText(const QString& text, Encoding encoding, bool bom) {
    if (encoding != Encoding::Utf8) return encodeSingleByte(text, encoding);
    std::string bytes = bom ? std::string(kUtf8Bom) : std::string();
    bytes += text.toUtf8().toStdString();
    return bytes;
}

QString decodeLines(const WorkingText& text, bool* hasBom) {
    const std::size_t count = text.Count();
    std::size_t bytes = count > 0 && !text.EndsWithLineBreak() ? count - 1 : count;
    for (std::size_t i = 0; i < count; ++i) bytes += text.Get(i).size();
    const Encoding encoding = text.TextEncoding();
    *hasBom = encoding == Encoding::Utf8 && count > 0 && text.Get(0).substr(0, 3) == kUtf8Bom;
    // Straight from the lines into one string: no joined copy of the page.
    QString shown(static_cast<qsizetype>(bytes), Qt::Uninitialized);  // UTF-8 never takes more units than bytes
    QChar* out = shown.data();
    const ByteTable table = encoding == Encoding::Utf8 ? ByteTable{} : tableOf(encoding);
    // Lines end at ASCII bytes, so each decodes alone; a U+FEFF at the start of
    // a line is text (only the page's first three bytes can be a mark).
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view line = text.Get(i);
        if (encoding != Encoding::Utf8) {
            out = decodeInto(out, line, table);
        } else {
            if (i == 0 && *hasBom) line.remove_prefix(3);
            out = utf8.appendToBuffer(out, QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
        }
        if (i + 1 < count || text.EndsWithLineBreak()) *out++ = QChar(u'\n');
    }
    shown.truncate(out - shown.constData());
    return shown;
}

}  // namespace amperize
