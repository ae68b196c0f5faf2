// Converting files in place: the backup, the sweep and the atomic save.
#pragma once

#include "core/Encoding.h"
#include "core/FileIo.h"
#include "core/Kernel.h"
#include "core/WorkingText.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace amperize {

namespace fs = std::filesystem;

// The backup of a file: its path with the last character replaced by "_"
// ("index.html" -> "index.htm_"). In a name that is valid UTF-8 the last
// character is its whole last UTF-8 sequence.
fs::path backupName(const fs::path& file);

// A page to convert: the path as given and, for a page found by walking a
// folder, that folder, below which no symbolic link is followed.
struct PageName {
    PageName(fs::path p, fs::path root = {}) : path(std::move(p)), confinedTo(std::move(root)) {}
    fs::path path;
    fs::path confinedTo;
};

struct ConvertResult;

// One run over many pages. It converts each page once however it is reached
// (another name, a link, a hard link), never lets one page's backup replace
// another's from the same run, and looks once in each folder for temporary
// files that an interrupted run left behind.
class ConversionRun {
public:
    // Before a page is converted: false (with result.samePageAs set) when this
    // run already converted it; result.notes gets the folder's leftovers.
    bool admit(const PageFile& page, ConvertResult& result);
    // Copies the page, as opened, to its backup. Throws FileError when the
    // copy fails, when the backup name is the page's own, or when an earlier
    // page of this run wrote that backup.
    void makeBackup(PageFile& page);
    // After a page is converted: what now stands at its name.
    void converted(const PageFile& page, const FileStamp& now);

private:
    std::map<std::pair<std::uint64_t, std::uint64_t>, fs::path> pages_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> backups_;
    std::set<std::string> folders_;
};

struct ConvertOptions {
    bool backup = true;
    LineBreaks lineBreaks = LineBreaks::CrLf;
    EncodingChoice encoding;
};

struct ConvertResult {
    bool ok = false;
    std::string reason;                         // why it failed, naming the file
    std::size_t replaced = 0;                   // characters replaced by entities
    Encoding encoding = Encoding::Windows1252;  // the one decided for the file
    const char* how = "detected";               // "declared", "detected" or "forced"
    bool refused = false;                       // left alone for what it holds (reason says why)
    fs::path samePageAs;                        // set when the run had converted this page under that name
    std::vector<std::string> notes;             // things found on the way, each a sentence naming a file
};

// (done, total): lines for a loaded text, bytes for a streamed file.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The message shown for a failed file; the reason goes after it.
std::string failureMessage(const fs::path& file);

// Reads the file once to decide its encoding, then streams it through the
// kernel into an atomic save, in bounded memory. Never throws for a
// file-level failure: the result says what happened.
ConvertResult convertFile(const PageName& file, const ConvertOptions& options, ConversionRun& run,
                          const Progress& progress = {});

// Converts a text already loaded from file and saves it there: the backup
// (from the file on disk, which must still be what was loaded), every line
// converted in place, the atomic save, the modified flag cleared. On failure
// the text keeps what was converted.
ConvertResult convertLoadedText(WorkingText& text, const fs::path& file, const ConvertOptions& options,
                                ConversionRun& run, const Progress& progress = {});

// Counts the characters convertFile would replace, writing nothing; the
// result's ok is false (with the reason) when the file cannot be read or
// would be refused.
ConvertResult countReplaceable(const PageName& file, const EncodingChoice& encoding);

}  // namespace amperize
