// Bytes of the working text to editor text and back, losing nothing.
#pragma once

#include "core/Charsets.h"
#include "core/WorkingText.h"

#include <QString>

#include <array>
#include <string>
#include <string_view>

namespace amperize {

// Windows-1252 bytes as Unicode. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 controls of the same value, so
// every byte comes back unchanged from encode1252().
QString decode1252(std::string_view bytes);

// Unicode back to Windows-1252. A character the code page cannot hold is
// written as a numeric character reference ("&#20013;"), so nothing is lost.
std::string encode1252(const QString& text);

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

// And back, in the text's encoding: the mark is written again when bom is
// true, and a character the encoding cannot hold is written as a numeric
// character reference, so every byte comes back as it was.
std::string encodeText(const QString& text, Encoding encoding, bool bom);

}  // namespace amperize
