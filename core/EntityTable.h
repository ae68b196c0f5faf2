// The 74 Windows-1252 characters Amperize rewrites, each with its HTML entity.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace amperize {

struct EntityEntry {
    unsigned char byte;     // the character in Windows-1252
    std::string_view name;  // "&name;"
};

// The result does not depend on the table's order, but the help text lists the
// characters in it.
// clang-format off
inline constexpr std::array<EntityEntry, 74> EntityTable{{
    {0xC1, "&Aacute;"}, {0xE1, "&aacute;"}, {0xE2, "&acirc;"},  {0xC2, "&Acirc;"},
    {0xB4, "&acute;"},  {0xE6, "&aelig;"},  {0xC6, "&AElig;"},  {0xC0, "&Agrave;"},
    {0xE0, "&agrave;"}, {0xE5, "&aring;"},  {0xC5, "&Aring;"},  {0xE4, "&auml;"},
    {0xC4, "&Auml;"},   {0xC7, "&Ccedil;"}, {0xE7, "&ccedil;"}, {0xA2, "&cent;"},
    {0xA9, "&copy;"},   {0xB0, "&deg;"},    {0xF7, "&divide;"}, {0xE9, "&eacute;"},
    {0xC9, "&Eacute;"}, {0xCA, "&Ecirc;"},  {0xEA, "&ecirc;"},  {0xE8, "&egrave;"},
    {0xC8, "&Egrave;"}, {0xEB, "&euml;"},   {0xCB, "&Euml;"},   {0xBD, "&frac12;"},
    {0xBC, "&frac14;"}, {0xBE, "&frac34;"}, {0xED, "&iacute;"}, {0xCD, "&Iacute;"},
    {0xEE, "&icirc;"},  {0xCE, "&Icirc;"},  {0xA1, "&iexcl;"},  {0xCC, "&Igrave;"},
    {0xEC, "&igrave;"}, {0xBF, "&iquest;"}, {0xCF, "&Iuml;"},   {0xEF, "&iuml;"},
    {0xB5, "&micro;"},  {0xF1, "&ntilde;"}, {0xD1, "&Ntilde;"}, {0xF3, "&oacute;"},
    {0xD3, "&Oacute;"}, {0xD4, "&Ocirc;"},  {0xF4, "&ocirc;"},  {0xF2, "&ograve;"},
    {0xD2, "&Ograve;"}, {0xD8, "&Oslash;"}, {0xF8, "&oslash;"}, {0xD5, "&Otilde;"},
    {0xF5, "&otilde;"}, {0xD6, "&Ouml;"},   {0xF6, "&ouml;"},   {0xB1, "&plusmn;"},
    {0xA3, "&pound;"},  {0xAE, "&reg;"},    {0x8A, "&Scaron;"}, {0x9A, "&scaron;"},
    {0xFA, "&uacute;"}, {0xDA, "&Uacute;"}, {0xFB, "&ucirc;"},  {0xDB, "&Ucirc;"},
    {0xD9, "&Ugrave;"}, {0xF9, "&ugrave;"}, {0xA8, "&uml;"},    {0xFC, "&uuml;"},
    {0xDC, "&Uuml;"},   {0xFD, "&yacute;"}, {0xDD, "&Yacute;"}, {0xA5, "&yen;"},
    {0xFF, "&yuml;"},   {0x9F, "&Yuml;"},
}};
// clang-format on

// Unicode code point of a Windows-1252 byte that the table holds. Only Š, š and Ÿ
// lie outside Latin-1; every other listed byte is its own code point.
constexpr char32_t tableCodePoint(unsigned char byte) {
    switch (byte) {
    case 0x8A: return 0x160;
    case 0x9A: return 0x161;
    case 0x9F: return 0x178;
    default: return byte;
    }
}

// Index into EntityTable for each byte, -1 where the byte is not listed.
inline constexpr std::array<std::int8_t, 256> EntityIndex = [] {
    std::array<std::int8_t, 256> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < EntityTable.size(); ++i) index[EntityTable[i].byte] = static_cast<std::int8_t>(i);
    return index;
}();

}  // namespace amperize
