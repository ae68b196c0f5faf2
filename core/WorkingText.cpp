// Splitting bytes into lines by any line break, and joining them with CR LF.
#include "core/WorkingText.h"

#include "core/FileError.h"
#include "core/FileIo.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace amperize {

// Keeps a text as one untouched buffer plus a table of lines that point into it by offset; a line
// that is edited points at its own string in edits_ instead. Loading reads the file, settles the
// encoding decision or the reason for refusal, then hands the bytes to adopt(), which cuts them
// into lines and drops earlier edits. Decide() answers from that stored result unless a choice
// forces another, and Text() joins the lines again for saving.
std::string_view WorkingText::Get(std::size_t index) const {
    if (index >= lines_.size()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    const Line& line = lines_[index];
    return line.edited ? std::string_view(edits_[line.at]) : std::string_view(store_).substr(line.at, line.size);
}

// The first edit of a line appends to edits_ and turns its `at` from an offset into an index
// there; later edits reuse that slot, so edits_ holds one string per edited line.
void WorkingText::Put(std::size_t index, std::string text) {
    if (index >= lines_.size()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    Line& line = lines_[index];
    if (line.edited) {
        edits_[line.at] = std::move(text);
    } else {
        edits_.push_back(std::move(text));
        line = {edits_.size() - 1, 0, true};
    }
    modified_ = true;
}

void WorkingText::LoadFromFile(const std::filesystem::path& path, const DecidedAhead& ahead) {
    // Read before any member changes, so a failed read leaves the old text and its decision whole.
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
    adopt(std::move(loaded.bytes));
    loadedStamp_ = loaded.stamp;
}

EncodingDecision WorkingText::Decide(const EncodingChoice& choice) const {
    if (choice.forced || choice.force) {
        // A page decided ahead was never fed to detected_, so its kept bytes are scanned now.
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
        // XOR turns a matching byte into 0, and 0x00 - 0x01 sets its high bit, which ~x lets
        // through. A borrow may also flag the byte above a match, so the word only says that a
        // break is there; the byte loop below finds where.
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

void WorkingText::SetText(std::string bytes) { adopt(std::move(bytes)); }

// For "a\r\nb\rc" the lines are {0,1}, {3,1} and {5,1}, and finalBreak_ stays false because start
// (5) is short of the size (6).
void WorkingText::adopt(std::string bytes) {
    std::vector<Line> lines;
    const std::string_view all = bytes;
    std::size_t start = 0;
    for (std::size_t i = nextBreak(all, 0); i < all.size(); i = nextBreak(all, start)) {
        lines.push_back({start, i - start, false});
        if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
        start = i + 1;
    }
    finalBreak_ = !all.empty() && start == all.size();
    if (start < all.size()) lines.push_back({start, all.size() - start, false});
    lines_ = std::move(lines);
    // Swapped, not assigned: a short text assigned would keep a long one's buffer.
    store_.swap(bytes);
    std::vector<std::string>().swap(edits_);
    modified_ = false;
}

std::string WorkingText::Text() const {
    std::size_t size = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) size += Get(i).size() + 2;
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        bytes += Get(i);
        if (i + 1 < lines_.size() || finalBreak_) bytes += "\r\n";
    }
    return bytes;
}

void WorkingText::SaveToFile(const std::filesystem::path& path) const { writeWholeFile(path, Text()); }

}  // namespace amperize
