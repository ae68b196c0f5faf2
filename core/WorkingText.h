// The one text the program edits and converts: a list of byte lines.
#pragma once

#include "core/Encoding.h"
#include "core/FileIo.h"
#include "core/Kernel.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amperize {

// Lines are raw bytes, any value (NUL included); a line holds no line break.
// A file is split at every CR LF, lone CR and lone LF; it is written back with
// CR LF between lines, and after the last line only when the file ended with a
// line break. So an empty file has 0 lines and "a\r\n" has 1.
class WorkingText {
public:
    std::size_t Count() const { return lines_.size(); }
    // Throws std::out_of_range for an index past the end. Valid until the
    // text is next changed.
    std::string_view Get(std::size_t index) const;
    // Replaces one line and marks the text modified.
    void Put(std::size_t index, std::string text);

    // Replace the whole text; the result counts as unmodified.
    // LoadFromFile throws FileError "Cannot open file ..." and leaves the text as it was.
    // `ahead` may give the decision on the file's encoding, made in advance for its bytes.
    using DecidedAhead = std::function<std::optional<PreparedDecision>(std::string_view bytes)>;
    void LoadFromFile(const std::filesystem::path& path, const DecidedAhead& ahead = {});
    void SetText(std::string bytes);

    // Writes the text atomically (see Replacement); throws FileError.
    void SaveToFile(const std::filesystem::path& path) const;
    // The bytes SaveToFile writes.
    std::string Text() const;

    bool Modified() const { return modified_; }
    void Modified(bool value) { modified_ = value; }

    bool EndsWithLineBreak() const { return finalBreak_; }

    // The file the text was last loaded from, as it was then.
    const std::optional<FileStamp>& LoadedStamp() const { return loadedStamp_; }

    // The encoding to convert the text last loaded from a file with (see
    // decideEncoding); throws Refused for a file that must be left alone.
    EncodingDecision Decide(const EncodingChoice& choice) const;
    // The encoding the text is shown and edited in: the one decided for the
    // file, Windows-1252 for a file that would be refused.
    Encoding TextEncoding() const { return decided_ ? decided_->encoding : Encoding::Windows1252; }

private:
    PageScanner detected_;
    std::string unscanned_;                    // the bytes loaded, when decided ahead and not scanned here
    std::optional<EncodingDecision> decided_;  // empty when refused, for refusal_
    std::string refusal_;
    std::optional<FileStamp> loadedStamp_;
    // The bytes as loaded, whole, and each line a piece of them, or of its own
    // once changed: a large page costs little more than its size.
    struct Line {
        std::size_t at = 0;  // into store_, or into edits_ once edited
        std::size_t size = 0;
        bool edited = false;
    };
    void adopt(std::string bytes);
    std::string store_;
    std::vector<std::string> edits_;
    std::vector<Line> lines_;
    bool finalBreak_ = false;
    bool modified_ = false;
};

// Converts every line of the text in place, reporting (lines done, lines in all)
// after each line. Returns the number of characters replaced.
template <class Progress>
std::size_t convertLines(WorkingText& text, Encoding encoding, Progress&& progress) {
    std::size_t replaced = 0;
    std::string out;  // only grows, so it is zero-filled once, not for each line
    const std::size_t count = text.Count();
    StreamConverter converter(encoding, LineBreaks::Keep);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view line = text.Get(i);
        if (out.size() < StreamConverter::maxOutput(line.size())) out.resize(StreamConverter::maxOutput(line.size()));
        // One converter for every line: each line ends with finish(), so
        // nothing is carried from one to the next.
        const std::size_t before = converter.replaced();
        std::size_t size = converter.feed(line, out.data());
        size += converter.finish(out.data() + size);
        if (const std::size_t n = converter.replaced() - before) {
            replaced += n;
            text.Put(i, std::string(out.data(), size));
        }
        progress(i + 1, count);
    }
    return replaced;
}

}  // namespace amperize
