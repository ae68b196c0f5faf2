// Splitting bytes into lines by any line break, and joining them with CR LF.
#include "core/WorkingText.h"

#include "core/FileError.h"
#include "core/FileIo.h"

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
    const LoadedFile loaded = readWholeFile(path);
    detected_ = PageScanner();
    detected_.feed(loaded.bytes);
    // Decided once, with the detectors if need be: for showing it and for Go.
    decided_.reset();
    refusal_.clear();
    if (auto prepared = ahead ? ahead(loaded.bytes) : std::nullopt) {
        decided_ = prepared->decision;
        refusal_ = std::move(prepared->refusal);
    } else {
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
    if (choice.forced || choice.force) return decideEncoding(detected_, choice);
    if (!decided_) throw Refused(refusal_);
    return *decided_;
}

void WorkingText::SetText(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') continue;
        lines.emplace_back(bytes.substr(start, i - start));
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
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
