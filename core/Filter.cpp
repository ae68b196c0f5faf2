// The standard-input filter that decides its encoding on the way.
#include "core/Filter.h"

#include "core/FileError.h"

namespace amperize {
namespace {

// Length of the UTF-8 sequence a lead byte starts, 0 if it cannot start one.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool validSequence(std::string_view s) {
    EncodingDetector detector;
    detector.feed(s);
    return detector.validUtf8();
}

}  // namespace

AutoStreamConverter::AutoStreamConverter(EncodingChoice choice, LineBreaks lineBreaks)
    : converter_(choice == EncodingChoice::Utf8 ? Encoding::Utf8 : Encoding::Windows1252, lineBreaks), choice_(choice) {
    if (choice == EncodingChoice::Windows1252) decided_ = Encoding::Windows1252;
    if (choice == EncodingChoice::Utf8) decided_ = Encoding::Utf8;
}

std::size_t AutoStreamConverter::feed(std::string_view block, char* out) {
    if (choice_ == EncodingChoice::Utf8) detector_.feed(block);
    if (decided_ && held_.empty() && started_) return converter_.feed(block, out);
    held_.append(block);
    const std::string data = std::move(held_);
    held_.clear();
    return take(data, out, false);
}

std::size_t AutoStreamConverter::finish(char* out) {
    const std::string data = std::move(held_);
    held_.clear();
    std::size_t written = take(data, out, true);
    written += converter_.finish(out + written);
    if (choice_ == EncodingChoice::Utf8 && !detector_.validUtf8()) throw FileError("It is not valid UTF-8 text");
    return written;
}

std::size_t AutoStreamConverter::take(std::string_view data, char* out, bool last) {
    if (!started_) {
        // A byte-order mark needs up to four bytes to be recognised.
        if (data.size() < 4 && !last) {
            held_.assign(data);
            return 0;
        }
        EncodingDetector head;
        head.feed(data.substr(0, 4));
        if (head.verdict() == Verdict::Utf16 || head.verdict() == Verdict::Utf32)
            (void)chooseEncoding(head, choice_);  // throws the refusal
        started_ = true;
    }
    if (decided_) return converter_.feed(data, out);

    std::size_t k = 0;
    while (k < data.size() && static_cast<unsigned char>(data[k]) < 0x80) ++k;
    if (k == data.size()) return converter_.feed(data, out);  // ASCII: the same either way

    const std::size_t length = sequenceLength(static_cast<unsigned char>(data[k]));
    if (length > 0 && k + length > data.size() && !last) {
        held_.assign(data.substr(k));
        return converter_.feed(data.substr(0, k), out);
    }
    const bool utf8 = length > 0 && k + length <= data.size() && validSequence(data.substr(k, length));
    decided_ = utf8 ? Encoding::Utf8 : Encoding::Windows1252;
    converter_.setEncoding(*decided_);
    return converter_.feed(data, out);
}

}  // namespace amperize
