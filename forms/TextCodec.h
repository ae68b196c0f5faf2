// A page's lines to editor text and back, losing nothing.
#pragma once

#include "core/Charsets.h"

#include <QString>

#include <array>
#include <string>
#include <string_view>

namespace amperize {

// Windows-1252 bytes as Unicode. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 controls of the same value, so
// every byte comes back unchanged from encodeText().
QString decode1252(std::string_view bytes);

// One line of a page as the editor shows it. In a single-byte encoding a
// byte that stands for nothing is shown as a private-use character; in UTF-8
// a U+FEFF is a character like any other (the caller takes off a page's
// byte-order mark).
class LineDecoder {
public:
    explicit LineDecoder(Encoding encoding);
    QString operator()(std::string_view line) const;

private:
    Encoding encoding_;
    std::array<char16_t, 256> table_{};
};

// The UTF-8 byte-order mark.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// And back: a character the encoding cannot hold is written as a numeric
// character reference ("&#20013;"), so nothing is lost.
std::string encodeText(const QString& text, Encoding encoding);

}  // namespace amperize
