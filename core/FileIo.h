// The file layer: the one place that calls the system with file names. A page's
// folder is opened once; names are resolved against it and every check is made
// on what was opened, so nothing swapped in at a name can redirect a write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amperize {

namespace fs = std::filesystem;

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

class Replacement;

// Which file, and the size and last change of its content, when it was looked at.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool sameFile(const FileStamp& other) const { return device == other.device && inode == other.inode; }
    bool operator==(const FileStamp&) const = default;
};

// The reason given when a page is no longer what was read.
inline constexpr const char* kChangedReason = "It changed while it was being converted; it was left as it now is";

// A regular file opened once for reading, with its folder. Anything else
// (folder, FIFO, device, socket) is refused without being read.
//
// A symbolic link named by the caller is followed once, so a link stays a link
// and its target is converted. With a confining root (a folder walked by -r),
// no name below that root may be a symbolic link: such a page is refused.
// Throws FileError "Cannot open file PATH: REASON".
class PageFile {
public:
    explicit PageFile(const fs::path& path, const fs::path& confinedTo = {});
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // Reads up to size bytes; 0 at the end. Throws FileError on a read error.
    std::size_t read(char* buffer, std::size_t size);
    // Back to the first byte, for a second pass. Throws FileError.
    void rewind();
    // Reads up to size bytes from offset, leaving the read position alone.
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t size);

    std::uint64_t size() const { return stamp_.size; }
    const FileStamp& stamp() const { return stamp_; }
    const fs::path& path() const { return path_; }  // as the caller named it
    bool hasSeveralNames() const { return links_ > 1; }

    // Throws FileError (kChangedReason) unless the name still leads to the
    // opened file and its size and modification time are as they were.
    void checkUnchanged() const;

    // Temporary files that an interrupted run left in this page's folder.
    std::vector<fs::path> leftoverTemporaries() const;
    // The folder's identity, so a run looks at each folder once.
    std::string folderIdentity() const;

private:
    friend class Replacement;
    friend std::unique_ptr<Replacement> copyForBackup(PageFile& page, const fs::path& backup, bool replace);

    fs::path path_;
    fs::path folderPath_;  // the real folder, for messages about its other files
    std::string name_;     // the page's name inside it
    NativeHandle folder_;
    NativeHandle fd_;
    FileStamp stamp_;
    std::uint64_t links_ = 1;
    std::uint64_t backupLinks_ = 0;  // names this run gave it as its backup
    std::uint32_t mode_ = 0;
    std::uint32_t owner_ = 0, group_ = 0;
    bool viaLink_ = false;  // the caller named a symbolic link to it
#ifdef _WIN32
    std::wstring folderName_;  // the folder and name as the system takes them
    std::wstring wideName_;
#endif
};

// The new content of a file, written to a temporary file beside it (created
// 0600, exclusively, never through a link), then put in its place by commit().
//
// For an opened page: before the first byte is written the temporary file gets
// the page's owner, group, mode, ACL and extended attributes; a page whose
// owner and group cannot be kept (another user's page) or whose attributes
// cannot be copied is refused, as is a page the user may not write. commit()
// flushes the content, checks the page is unchanged (see checkUnchanged), and
// renames it over the page, then flushes the folder. A page with several hard
// links keeps them: the finished copy is flushed first, written back in place,
// and removed only when the page itself is on disk.
//
// Without commit() the temporary file is removed and the page left as it was.
// Throws FileError: "Cannot create file PATH: REASON", "Stream write error: REASON".
//
// Many files are put in place faster together: flushTogether() flushes all of
// their content at once, commit(FolderSync::Later) puts each in place, and
// syncFolders() then flushes each of their folders once.
class Replacement {
public:
    enum class FolderSync { Now, Later };

    explicit Replacement(PageFile& page);
    // A file by name, for a plain save: an existing file is replaced as above
    // (without the check for changes), a missing one created.
    explicit Replacement(const fs::path& path);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    void write(std::string_view bytes);
    // Flushes the content unless flushTogether() did, checks the page, and
    // puts the new file in place.
    void commit(FolderSync folderSync = FolderSync::Now);

    // Flushes the content of every replacement given, one flush for each file
    // system they are on; a write error found then is thrown by that
    // replacement's commit().
    static void flushTogether(const std::vector<Replacement*>& group);
    // Flushes each folder that the committed replacements given were put in, once.
    static void syncFolders(const std::vector<Replacement*>& group);

    // The folder and name the new file goes to, the same string for the same
    // place however it is spelled.
    std::string destination() const;
    std::uint64_t size() const { return written_; }
    // The new file's identity, before commit() too (a backup that is the
    // page's own file: the page's).
    FileStamp identity() const;

    fs::path temporaryPath() const;
    // The file now at the page's name; valid after commit().
    const FileStamp& result() const { return result_; }

private:
    struct Target;
    friend std::unique_ptr<Replacement> copyForBackup(PageFile& page, const fs::path& backup, bool replace);
    Replacement(std::unique_ptr<Target> target);
    void open();
#ifndef _WIN32
    bool linkPage();
#endif
    void discard() noexcept;

    std::unique_ptr<Target> target_;
    NativeHandle fd_;
#ifdef _WIN32
    std::wstring tempName_;
#else
    std::string tempName_;
#endif
    bool committed_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;  // bytes already handed to the disk
    bool flushed_ = false;       // by flushTogether()
    int flushError_ = 0;         // what flushTogether() found for this file
    FileStamp result_;
};

// Puts the page's content, as opened, at backup (a name beside the page as
// the caller named it), replacing whatever file or link is there (never
// writing through it). A page with one name, about to be replaced by a new
// file, keeps its own file as the backup: it gets the backup name as a hard
// link, so nothing is copied and owner, mode, attributes and times stay as they
// were. Otherwise (a page with several names, or where the backup cannot be a
// link to it) the content is copied, and the copy gets the page's owner, group,
// mode, attributes and modification time; where the owner cannot be kept, the
// set-user-ID, set-group-ID and sticky bits are dropped. A folder, FIFO, socket
// or device at that name is refused; so is any file there when replace is false.
// Returns the backup's identity. Throws FileError with the reason alone.
FileStamp writeBackup(PageFile& page, const fs::path& backup, bool replace = true);
// The same, up to its commit, which the caller makes (its errors name the
// backup: see backupFailure).
std::unique_ptr<Replacement> copyForBackup(PageFile& page, const fs::path& backup, bool replace = true);
// A failure of a backup's Replacement as the reason alone.
std::string backupFailure(const fs::path& backup, const std::string& what);

// The names in a folder (not "." and ".."); empty when it cannot be read.
std::vector<std::string> namesIn(const fs::path& folder);

// What the walk of a folder tree found, in the order met.
struct TreeVisitor {
    std::function<void(const fs::path&)> file;                       // a regular file
    std::function<void(const fs::path&, const std::string&)> skip;   // not followed
    std::function<void(const fs::path&, const std::string&)> error;  // could not be read
};

// Walks the tree under root, never following a symbolic link below it.
void walkTree(const fs::path& root, const TreeVisitor& visitor);

// What is at path itself (a link is not followed); nothing when nothing is there.
std::optional<FileStamp> lookAt(const fs::path& path);

// Whether path names a folder (following links); false when it cannot be looked at.
bool isFolder(const fs::path& path);

// Whether an open stream reads a regular file (so a read never waits for input).
bool isRegularFile(std::FILE* stream);

// A path as UTF-8 text, for messages, whatever the system's own encoding of
// names; and a path from UTF-8 text (a command-line argument, a list of names).
std::string displayPath(const fs::path& path);
fs::path pathOfUtf8(std::string_view text);

// Whole-file helpers.
struct LoadedFile {
    std::string bytes;
    FileStamp stamp;
};
LoadedFile readWholeFile(const fs::path& path);
FileStamp writeWholeFile(const fs::path& path, std::string_view bytes);

}  // namespace amperize
