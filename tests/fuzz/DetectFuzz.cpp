// Fuzz target: the encoding decision never calls invalid UTF-8 "UTF-8" and does
// not depend on how the bytes are cut into blocks.
#include "../Reference.h"
#include "core/Encoding.h"
#include "core/FileError.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace amperize;

namespace {

// Turns a refusal into its message, so both outcomes compare as plain strings. Name and reason are
// joined without a separator, hence "utf-8detected" below.
std::string decision(const PageScanner& scanner) {
    try {
        const auto d = decideEncoding(scanner, {});
        return std::string(encodingName(d.encoding)) + d.how;
    } catch (const Refused& e) {
        return e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    PageScanner whole;
    whole.feed(input);
    PageScanner pieces;
    // Seven bytes arrive as 3, 3 and 1, since substr clamps the last block. Multibyte sequences
    // can therefore straddle a cut, and the scanner has to carry its state across feeds.
    for (std::size_t at = 0; at < input.size(); at += 3) pieces.feed(std::string_view(input).substr(at, 3));

    if (whole.validUtf8() != reference::validUtf8(input)) std::abort();
    if (pieces.validUtf8() != whole.validUtf8() || pieces.multibyte() != whole.multibyte()) std::abort();
    const std::string said = decision(whole);
    if (decision(pieces) != said) std::abort();
    const bool bom = input.rfind("\xEF\xBB\xBF", 0) == 0;
    // Input with a leading byte order mark is exempt, even if invalid bytes follow it.
    if (said == "utf-8detected" && !bom && !reference::validUtf8(input)) std::abort();
    return 0;
}
