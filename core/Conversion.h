// Converting files in place: the backup, the sweep and the atomic save.
#pragma once

#include "Encoding.h"
#include "Kernel.h"
#include "WorkingText.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <set>

namespace amperize {

namespace fs = std::filesystem;

// The backup of a file: its path with the last character replaced by "_"
// ("index.html" -> "index.htm_").
fs::path backupName(const fs::path& file);

// The backups written during one run, so that no file of the run overwrites
// the backup that another file (or the same file, however spelled) just made.
class BackupRegistry {
public:
    // Copies file to its backup name, keeping permissions and modification time.
    // Throws FileError when the copy fails, when the backup name is the file
    // itself, or when an earlier file of this run wrote that backup.
    void makeBackup(const fs::path& file);

private:
    std::set<std::string> written_;  // identities of the backups written
};

struct ConvertOptions {
    bool backup = true;
    LineBreaks lineBreaks = LineBreaks::CrLf;
    EncodingChoice encoding = EncodingChoice::Auto;
};

struct ConvertResult {
    bool ok = false;
    std::string reason;        // why it failed, naming the file
    std::size_t replaced = 0;  // characters replaced by entities
    Encoding encoding = Encoding::Windows1252;  // the one decided for the file
};

// (done, total): lines for a loaded text, bytes for a streamed file.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The message shown for a failed file; the reason goes after it.
std::string failureMessage(const fs::path& file);

// Reads the file once to decide its encoding, then streams it through the
// kernel into an atomic save, in bounded memory. Never throws for a
// file-level failure: the result says what happened.
ConvertResult convertFile(const fs::path& file, const ConvertOptions& options,
                          BackupRegistry& backups, const Progress& progress = {});

// Converts a text already loaded from file and saves it there: the backup
// (from the file on disk), every line converted in place, the atomic save,
// the modified flag cleared. On failure the text keeps what was converted.
ConvertResult convertLoadedText(WorkingText& text, const fs::path& file,
                                const ConvertOptions& options, BackupRegistry& backups,
                                const Progress& progress = {});

// Counts the characters convertFile would replace, writing nothing; the
// result's ok is false (with the reason) when the file cannot be read or
// would be refused.
ConvertResult countReplaceable(const fs::path& file, EncodingChoice encoding);

}  // namespace amperize
