// Plain, obviously correct versions of what the core does fast, for tests and
// fuzz targets to hold the real code against.
#pragma once

#include "core/EntityTable.h"

#include <string>

namespace reference {

// The simplest algorithm: one pass per table entry, each replacing the
// leftmost occurrence of its byte until none is left.
inline std::string seventyFourPasses(std::string line) {
    for (const auto& entry : amperize::EntityTable) {
        for (auto pos = line.find(static_cast<char>(entry.byte)); pos != std::string::npos;
             pos = line.find(static_cast<char>(entry.byte)))
            line.replace(pos, 1, entry.name);
    }
    return line;
}

// Every CR LF, lone CR and lone LF written as CR LF.
inline std::string normaliseBreaks(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string utf8Of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// UTF-8 text: each listed character, as its two-byte UTF-8 form, replaced.
inline std::string utf8Replaced(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool done = false;
        if (static_cast<unsigned char>(text[i]) < 0x80) {  // every listed form starts above ASCII
            out += text[i++];
            continue;
        }
        for (const auto& entry : amperize::EntityTable) {
            const std::string form = utf8Of(amperize::tableCodePoint(entry.byte));
            if (text.compare(i, form.size(), form) == 0) {
                out += entry.name;
                i += form.size();
                done = true;
                break;
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

// Each "&name;" of the table back to its character (a byte, or its UTF-8 form).
inline std::string unescape(const std::string& text, bool utf8) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool done = false;
        if (text[i] == '&') {
            for (const auto& entry : amperize::EntityTable) {
                if (text.compare(i, entry.name.size(), entry.name) == 0) {
                    out += utf8 ? utf8Of(amperize::tableCodePoint(entry.byte))
                                : std::string(1, static_cast<char>(entry.byte));
                    i += entry.name.size();
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

// Strict UTF-8: decode each sequence and reject overlong forms, surrogates
// and code points past U+10FFFF.
inline bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace reference
