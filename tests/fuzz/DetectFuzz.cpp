// Fuzz target: encoding detection never calls invalid UTF-8 "UTF-8" and does not
// depend on how the bytes are cut into blocks.
#include "../Reference.h"
#include "core/Encoding.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace amperize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    EncodingDetector whole;
    whole.feed(input);
    EncodingDetector pieces;
    for (std::size_t at = 0; at < input.size(); at += 3) pieces.feed(std::string_view(input).substr(at, 3));

    if (whole.validUtf8() != reference::validUtf8(input)) std::abort();
    if (pieces.verdict() != whole.verdict() || pieces.validUtf8() != whole.validUtf8()) std::abort();
    const bool bom = input.rfind("\xEF\xBB\xBF", 0) == 0;
    if (whole.verdict() == Verdict::Utf8 && !bom && !reference::validUtf8(input)) std::abort();
    return 0;
}
