// Splitting bytes into lines by any line break, and joining them with CR LF.
#include "core/WorkingText.h"

#include "core/FileError.h"
#include "core/FileIo.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace amperize {

const std::string& WorkingText::Get(std::size_t index) const {
    if (index >= lines_.size()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return lines_[index];
}

void WorkingText::Put(std::size_t index, std::string text) {
    if (index >= lines_.size()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    lines_[index] = std::move(text);
    modified_ = true;
}

void WorkingText::LoadFromFile(const std::filesystem::path& path, const DecidedAhead& ahead) {
    LoadedFile loaded = readWholeFile(path);
    detected_ = PageScanner();
    unscanned_.clear();
    // Decided once, with the detectors if need be: for showing it and for Go.
    decided_.reset();
    refusal_.clear();
    if (auto prepared = ahead ? ahead(loaded.bytes) : std::nullopt) {
        decided_ = prepared->decision;
        refusal_ = std::move(prepared->refusal);
        unscanned_ = loaded.bytes;  // a small page; scanned only if another choice is asked for
    } else {
        detected_.feed(loaded.bytes);
        try {
            decided_ = decideEncoding(detected_, {});
        } catch (const Refused& e) {
            refusal_ = e.what();
        }
    }
    SetText(loaded.bytes);
    loadedStamp_ = loaded.stamp;
}

EncodingDecision WorkingText::Decide(const EncodingChoice& choice) const {
    if (choice.forced || choice.force) {
        if (!unscanned_.empty()) {
            PageScanner scanner;
            scanner.feed(unscanned_);
            return decideEncoding(scanner, choice);
        }
        return decideEncoding(detected_, choice);
    }
    if (!decided_) throw Refused(refusal_);
    return *decided_;
}

namespace {

// Where the next CR or LF is, from `from`; the size when there is none.
std::size_t nextBreak(std::string_view bytes, std::size_t from) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    const auto has = [](std::uint64_t word, std::uint64_t byte) {
        const std::uint64_t x = word ^ (kOnes * byte);
        return (x - kOnes) & ~x & kHighs;
    };
    std::size_t i = from;
    for (; bytes.size() - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (has(word, '\r') | has(word, '\n')) break;
    }
    for (; i < bytes.size(); ++i)
        if (bytes[i] == '\r' || bytes[i] == '\n') return i;
    return i;
}

}  // namespace

void WorkingText::SetText(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = nextBreak(bytes, 0); i < bytes.size(); i = nextBreak(bytes, start)) {
        lines.emplace_back(bytes.substr(start, i - start));
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    finalBreak_ = !bytes.empty() && start == bytes.size();
    if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
    lines_ = std::move(lines);
    modified_ = false;
}

std::string WorkingText::Text() const {
    std::size_t size = 0;
    for (const auto& line : lines_) size += line.size() + 2;
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        bytes += lines_[i];
        if (i + 1 < lines_.size() || finalBreak_) bytes += "\r\n";
    }
    return bytes;
}

void WorkingText::SaveToFile(const std::filesystem::path& path) const { writeWholeFile(path, Text()); }

}  // namespace amperize
