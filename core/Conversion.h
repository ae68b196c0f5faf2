// Converting files in place: the backup, the sweep and the atomic save.
#pragma once

#include "core/Encoding.h"
#include "core/FileIo.h"
#include "core/Kernel.h"
#include "core/WorkingText.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// How backups are named, as in GNU cp: simple ("index.htm_"), numbered
// ("index.html.~1~", "~2~" ..., never overwritten), or existing (numbered where
// the page has numbered backups already, else simple).
enum class BackupStyle { Simple, Numbered, Existing };

// The newest numbered backup of a file ("index.html.~3~"); empty when it has none.
fs::path newestNumberedBackup(const fs::path& file);

// One run over many pages. It converts each page once however it is reached
// (another name, a link, a hard link), never lets one page's backup replace
// another's from the same run, and looks once in each folder for temporary
// files that an interrupted run left behind.
//
// A run made with a Finished callback puts pages in place a group at a time:
// each converted page and its backup wait, complete in their temporary files,
// until the group is full; then all their content is flushed to disk at once,
// the backups are put in place and their folders flushed, and only then the
// pages, their folders flushed once each. Whatever stops the program, every
// page is old or new and every backup in place is complete. The results of the
// pages that waited come to the callback in the order the pages were converted.
class ConversionRun {
public:
    using Finished = std::function<void(ConvertResult)>;

    ConversionRun();
    explicit ConversionRun(Finished finished);
    ConversionRun(ConversionRun&&) noexcept;
    ConversionRun& operator=(ConversionRun&&) noexcept;
    // Pages still waiting are dropped: left as they were, their temporary files removed.
    ~ConversionRun();

    // Before a page is converted: false (with result.samePageAs set) when this
    // run already converted it; result.notes gets the folder's leftovers.
    bool admit(const PageFile& page, ConvertResult& result);
    // Copies the page, as opened, to its backup; returns the backup's name.
    // Throws FileError when the copy fails, when the backup name is the page's
    // own, or when an earlier page of this run wrote that backup. In a grouped
    // run the backup waits for the page (see keep).
    fs::path makeBackup(PageFile& page, BackupStyle style = BackupStyle::Simple);
    // After a page is converted: what now stands at its name.
    void converted(const PageFile& page, const FileStamp& now);

    bool grouped() const { return static_cast<bool>(finished_); }
    // Whether this page would wait for its group: in a grouped run, unless it
    // has several names (it is written back in place, flushed on its own).
    bool waits(const PageFile& page) const { return grouped() && !page.hasSeveralNames(); }
    // In a grouped run: the converted page waits with its backup (made just
    // before), to be put in place with its group; result.pending is set.
    void keep(std::unique_ptr<PageFile> page, std::unique_ptr<Replacement> content, ConvertResult& result);
    // Puts every waiting page in place now.
    void finish();

    // Decides the encodings of these pages, to be converted in this order, on
    // another thread ahead of the conversion, so that detection overlaps the
    // reading and writing. Only pages that fit in one block are decided ahead.
    void lookAhead(std::vector<PageName> pages, EncodingChoice choice);
    // The decision made ahead for the page at path, if it was made for exactly
    // these bytes (the whole page as now read).
    std::optional<PreparedDecision> prepared(const fs::path& path, std::string_view bytes);

private:
    struct Waiting;
    struct Lookahead;
    using Group = std::vector<Waiting>;
    // Hands the waiting pages to a thread that puts them in place while the
    // next group is converted; one group at a time.
    void handOver();
    // Waits for the group being put in place and reports its pages.
    void collect();

    std::map<std::pair<std::uint64_t, std::uint64_t>, fs::path> pages_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> backups_;
    std::set<std::string> folders_;
    Finished finished_;
    std::unique_ptr<Group> waiting_;
    std::unique_ptr<Replacement> backup_;  // made for the page being converted
    // Pages waiting or being put in place, by their old and new identities,
    // and the places of their backups.
    std::map<std::pair<std::uint64_t, std::uint64_t>, fs::path> waitingPages_;
    std::set<std::string> waitingBackups_;
    std::uint64_t waitingBytes_ = 0;
    std::unique_ptr<Lookahead> lookahead_;
    std::shared_ptr<Group> committing_;  // shared with the thread that puts it in place
    std::jthread committer_;
};

struct ConvertOptions {
    bool backup = true;
    BackupStyle backupStyle = BackupStyle::Simple;
    LineBreaks lineBreaks = LineBreaks::CrLf;
    EncodingChoice encoding;
};

struct ConvertResult {
    fs::path file;  // the page, as named
    bool ok = false;
    std::string reason;                         // why it failed, naming the file
    std::size_t replaced = 0;                   // characters replaced by entities
    std::size_t lineBreaks = 0;                 // line breaks rewritten as CR LF
    bool unchanged = false;                     // nothing to change: the page was left alone
    bool interrupted = false;                   // the progress callback asked to stop
    fs::path backup;                            // the backup written, if any
    Encoding encoding = Encoding::Windows1252;  // the one decided for the file
    const char* how = "detected";               // "declared", "detected" or "forced"
    bool refused = false;                       // left alone for what it holds (reason says why)
    fs::path samePageAs;                        // set when the run had converted this page under that name
    std::vector<std::string> notes;             // things found on the way, each a sentence naming a file
    bool pending = false;                       // waiting in a grouped run: the final result comes later
};

// (done, total): lines for a loaded text, bytes for a streamed file.
// Returning false stops the conversion; the page is left as it was.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// The message shown for a failed file; the reason goes after it.
std::string failureMessage(const fs::path& file);

// Reads the file once to decide its encoding, then streams it through the
// kernel into an atomic save, in bounded memory. A page the conversion would
// not change is left alone: not rewritten, no backup. The backup is made only
// once the new content is complete. Never throws for a file-level failure: the
// result says what happened.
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
ConvertResult countReplaceable(const PageName& file, const EncodingChoice& encoding,
                               LineBreaks lineBreaks = LineBreaks::Keep);

// Writes what convertFile would make of the file to out (with out null, only
// counts), changing nothing.
ConvertResult convertToStream(const PageName& file, const ConvertOptions& options, std::FILE* out);

// Puts the file's backup (simple, or with numbered styles the newest numbered
// one) back in its place, saved as safely as a conversion; the backup stays.
ConvertResult restoreFile(const PageName& file, BackupStyle style);

}  // namespace amperize
