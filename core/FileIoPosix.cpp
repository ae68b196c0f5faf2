// The file layer on POSIX: descriptors opened once, names resolved against the
// folder's descriptor (openat, fstatat without following, renameat), metadata
// set on descriptors before any content is written.
#include "core/FileIo.h"

#include "core/FileError.h"
#include "core/TemporaryName.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace amperize {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

fs::file_type typeOf(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

// Opening a name with O_NOFOLLOW fails with ELOOP on a symbolic link.
std::string openFailure(int error) {
    return error == ELOOP ? notRegularReason(fs::file_type::symlink) : errnoText(error);
}

FileStamp stampOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void closeQuietly(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Makes the renames and removals in a folder durable. Some file systems cannot
// flush a folder (EINVAL); the change itself has then still happened.
void syncFolder(int folder) { ::fsync(folder); }

bool writeAll(int fd, const char* data, std::size_t size, off_t* offset = nullptr) {
    while (size > 0) {
        const ssize_t n = offset ? ::pwrite(fd, data, size, *offset) : ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (offset) *offset += n;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t readSome(int fd, char* buffer, std::size_t size, off_t* offset = nullptr) {
    for (;;) {
        const ssize_t n = offset ? ::pread(fd, buffer, size, *offset) : ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            if (n > 0 && offset) *offset += n;
            return n;
        }
    }
}

// The mode bits a new file gets: 0666 less the process's umask.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Copies every extended attribute the caller can see (POSIX ACLs are among
// them on Linux). Throws FileError naming the first that cannot be kept.
void copyAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) return;  // the page has none to lose
        throw FileError("Cannot read its extended attributes: " + lastSystemError());
    }
    if (size == 0) return;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) throw FileError("Cannot read its extended attributes: " + lastSystemError());
    names.resize(static_cast<std::size_t>(size));
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        ssize_t length = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (length >= 0) {
            value.resize(static_cast<std::size_t>(length));
            length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        }
        if (length < 0) throw FileError("Cannot read its extended attribute " + name + ": " + lastSystemError());
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(length), 0) != 0)
            throw FileError("Cannot keep its extended attribute " + name + " (" + lastSystemError() +
                            "); it was left as it was");
    }
}

std::string describeOwner(const struct stat& st) { return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid); }

// The names in an open folder, "." and ".." left out; the descriptor stays
// open. Returns 0, or the errno of the failure.
int namesOf(int folder, std::vector<std::string>& names) {
    const int fd = ::dup(folder);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return error;
    }
    ::rewinddir(dir);  // the duplicate shares the folder's read position
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    return error;
}

}  // namespace

// ---------------------------------------------------------------- PageFile

PageFile::PageFile(const fs::path& path, const fs::path& confinedTo) : path_(path), folder_(-1), fd_(-1) {
    fs::path folder;
    try {
        if (confinedTo.empty()) {
            fs::path real = path;
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                // The caller named the link: its target is the page, resolved once here.
                char* resolved = ::realpath(path.c_str(), nullptr);
                if (!resolved) throwCannotOpen(path, lastSystemError());
                real = resolved;
                std::free(resolved);
                viaLink_ = true;
            }
            folder = real.parent_path();
            name_ = real.filename().string();
            folder_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder_ < 0) throwCannotOpen(path, lastSystemError());
        } else {
            folder_ = ::open(confinedTo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder_ < 0) throwCannotOpen(path, lastSystemError());
            const fs::path below = path.lexically_relative(confinedTo);
            for (const auto& part : below.parent_path()) {
                const int next = ::openat(folder_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                const int error = errno;
                struct stat st {};
                // A link here fails as "not a folder"; say what it is.
                const bool link =
                    next < 0 && ::fstatat(folder_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                ::close(folder_);
                folder_ = next;
                if (folder_ < 0) throwCannotOpen(path, link ? openFailure(ELOOP) : openFailure(error));
            }
            folder = path.parent_path();
            name_ = below.filename().string();
        }
        std::error_code ec;
        folderPath_ = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
        // O_NONBLOCK so that a FIFO is refused at once instead of waiting for a writer.
        fd_ = ::openat(folder_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) throwCannotOpen(path, openFailure(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throwCannotOpen(path, lastSystemError());
        if (!S_ISREG(st.st_mode)) throwCannotOpen(path, notRegularReason(typeOf(st.st_mode)));
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        stamp_ = stampOf(st);
        links_ = st.st_nlink;
        mode_ = st.st_mode & 07777;
        owner_ = st.st_uid;
        group_ = st.st_gid;
    } catch (...) {
        closeQuietly(fd_);
        closeQuietly(folder_);
        throw;
    }
}

PageFile::~PageFile() {
    closeQuietly(fd_);
    closeQuietly(folder_);
}

std::size_t PageFile::read(char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = readSome(fd_, buffer + got, size - got);
        if (n < 0) throwCannotRead(path_, lastSystemError());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void PageFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) throwCannotRead(path_, lastSystemError());
}

std::size_t PageFile::readAt(std::uint64_t offset, char* buffer, std::size_t size) {
    std::size_t got = 0;
    auto at = static_cast<off_t>(offset);
    while (got < size) {
        const ssize_t n = readSome(fd_, buffer + got, size - got, &at);
        if (n < 0) throwCannotRead(path_, lastSystemError());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void PageFile::checkUnchanged() const {
    struct stat atName {
    }, opened{};
    if (::fstatat(folder_, name_.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd_, &opened) != 0)
        throw FileError(kChangedReason);
    const FileStamp now = stampOf(opened);
    if (!stampOf(atName).sameFile(stamp_) || now != stamp_) throw FileError(kChangedReason);
}

std::vector<fs::path> PageFile::leftoverTemporaries() const {
    std::vector<std::string> names;
    namesOf(folder_, names);
    std::vector<fs::path> found;
    for (const auto& name : names)
        if (isTemporaryName<char>(name)) found.push_back(folderPath_ / name);
    std::sort(found.begin(), found.end());
    return found;
}

std::string PageFile::folderIdentity() const {
    struct stat st {};
    if (::fstat(folder_, &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// ---------------------------------------------------------------- Replacement

// What a replacement writes to and where its metadata comes from.
struct Replacement::Target {
    enum class Kind { Page, Backup, NewFile };
    Kind kind = Kind::Page;
    std::unique_ptr<PageFile> owned;  // a page opened for a plain save
    PageFile* page = nullptr;         // the page whose metadata the new file takes
    bool checkChanges = false;
    int folder = -1;  // borrowed from the page, or owned for a new file
    bool ownsFolder = false;
    std::string name;
    fs::path display;
    int pageWriter = -1;     // the page opened for writing: the up-front check, and the write-back
    bool keptOwner = true;   // the temporary file has the page's owner and group
    bool noReplace = false;  // an existing file at the name is an error, not replaced
    bool linkPage = false;   // a backup made by giving the page a second name
    mode_t finalMode = 0;

    ~Target() {
        closeQuietly(pageWriter);
        if (ownsFolder) closeQuietly(folder);
    }
};

Replacement::Replacement(std::unique_ptr<Target> target) : target_(std::move(target)), fd_(-1) { open(); }

Replacement::Replacement(PageFile& page) : fd_(-1) {
    auto target = std::make_unique<Target>();
    target->page = &page;
    target->checkChanges = true;
    target->folder = page.folder_;
    target->name = page.name_;
    target->display = page.path_;
    target_ = std::move(target);
    open();
}

Replacement::Replacement(const fs::path& path) : fd_(-1) {
    auto target = std::make_unique<Target>();
    target->display = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
        // An existing file (through a link the caller named) keeps its metadata.
        try {
            target->owned = std::make_unique<PageFile>(path);
        } catch (const FileError& e) {
            throwCannotCreate(path, reasonOf(e.what(), "Cannot open file " + path.string() + ": "));
        }
        target->page = target->owned.get();
        target->folder = target->page->folder_;
        target->name = target->page->name_;
    } else {
        target->kind = Target::Kind::NewFile;
        const fs::path folder = path.parent_path();
        target->folder = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (target->folder < 0) throwCannotCreate(path, lastSystemError());
        target->ownsFolder = true;
        target->name = path.filename().string();
    }
    target_ = std::move(target);
    open();
}

void Replacement::open() {
    Target& t = *target_;
    if (t.kind == Target::Kind::Page) {
        // Opening for writing changes nothing but honours the page's protection,
        // which a rename over it would get round; the descriptor also serves a
        // write-back in place.
        t.pageWriter = ::openat(t.folder, t.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (t.pageWriter < 0) throwCannotCreate(t.display, openFailure(errno));
        struct stat st {};
        if (::fstat(t.pageWriter, &st) != 0 || !stampOf(st).sameFile(t.page->stamp_)) throw FileError(kChangedReason);
    }

    if (t.linkPage) {
        if (linkPage()) return;
        t.linkPage = false;
    }
    for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        tempName_ = randomTemporaryName<char>();
        fd_ = ::openat(t.folder, tempName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) throwCannotCreate(t.display, lastSystemError());
    }
    if (fd_ < 0) throwCannotCreate(t.display, "No free name for a temporary file");

    try {
        if (t.kind == Target::Kind::NewFile) {
            t.finalMode = newFileMode();
            if (::fchmod(fd_, t.finalMode) != 0) throwCannotCreate(t.display, lastSystemError());
            return;
        }
        const PageFile& page = *t.page;
        struct stat mine {};
        if (::fstat(fd_, &mine) != 0) throwCannotCreate(t.display, lastSystemError());
        if (mine.st_uid != page.owner_ || mine.st_gid != page.group_) {
            if (::fchown(fd_, page.owner_, page.group_) != 0) {
                const int error = errno;
                // A user may still give the file a group of theirs.
                (void)!::fchown(fd_, static_cast<uid_t>(-1), page.group_);
                ::fstat(fd_, &mine);
                t.keptOwner = false;
                const bool renamesOver = t.kind == Target::Kind::Page && !page.hasSeveralNames();
                if (renamesOver)
                    throw FileError("Cannot keep its owner and group (" + std::to_string(page.owner_) + ":" +
                                    std::to_string(page.group_) + ", the new copy would be " + describeOwner(mine) +
                                    "): " + errnoText(error) + "; it was left as it was");
            }
        }
        const bool sameGroup = mine.st_gid == page.group_;
        if (t.kind == Target::Kind::Page && page.hasSeveralNames() && !t.keptOwner) {
            // Only a staging copy for the write-back: it stays readable by its owner alone.
            t.finalMode = 0600;
            return;
        }
        // The special bits go on last: a write by a plain user would clear them.
        t.finalMode = page.mode_ & (t.keptOwner ? 07777 : sameGroup ? 0777 : 0707);
        if (::fchmod(fd_, t.finalMode & 0777) != 0) throwCannotCreate(t.display, lastSystemError());
        if (t.keptOwner || sameGroup) copyAttributes(page.fd_, fd_);
    } catch (...) {
        discard();
        throw;
    }
}

bool Replacement::linkPage() {
    Target& t = *target_;
    PageFile& page = *t.page;
    // The opened file itself, never whatever its name now leads to.
    const std::string self = "/proc/self/fd/" + std::to_string(page.fd_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        tempName_ = randomTemporaryName<char>();
        if (::linkat(page.fd_, "", t.folder, tempName_.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST &&
             ::linkat(AT_FDCWD, self.c_str(), t.folder, tempName_.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            fd_ = ::dup(page.fd_);
            if (fd_ < 0) break;
            ++page.backupLinks_;
            return true;
        }
        if (errno != EEXIST) break;
    }
    // Another file system, no hard links there, or not allowed: a copy instead.
    if (fd_ < 0 && !tempName_.empty()) {
        struct stat st {};
        if (::fstatat(t.folder, tempName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && stampOf(st).sameFile(page.stamp_))
            ::unlinkat(t.folder, tempName_.c_str(), 0);
    }
    tempName_.clear();
    return false;
}

Replacement::~Replacement() {
    if (!committed_) discard();
}

fs::path Replacement::temporaryPath() const {
    const Target& t = *target_;
    const fs::path folder = t.page && t.kind == Target::Kind::Page ? t.page->folderPath_ : t.display.parent_path();
    return folder / tempName_;
}

void Replacement::discard() noexcept {
    if (target_->linkPage && fd_ >= 0) --target_->page->backupLinks_;
    closeQuietly(fd_);
    if (!tempName_.empty()) ::unlinkat(target_->folder, tempName_.c_str(), 0);
    tempName_.clear();
}

void Replacement::write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!writeAll(fd_, bytes.data(), bytes.size())) throwWriteError(lastSystemError());
    written_ += bytes.size();
#ifdef __linux__
    // Start writing each few MiB to disk now, so the flush in commit() finds
    // little left to do and the disk works while the conversion goes on.
    constexpr std::uint64_t kWriteBehind = 8 << 20;
    if (written_ - started_ >= kWriteBehind) {
        ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                          SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
#endif
}

void Replacement::flushTogether(const std::vector<Replacement*>& group) {
#ifdef __linux__
    // One syncfs for each file system writes and flushes every file on it in one
    // journal commit, where an fsync each would pay for one commit a file. It
    // finds a write error, not which file had it: then each file is flushed alone.
    std::vector<std::pair<dev_t, Replacement*>> files;  // each with its file system
    for (Replacement* r : group) {
        struct stat st {};
        if (::fstat(r->fd_, &st) == 0) files.emplace_back(st.st_dev, r);  // else flushed alone by its commit()
    }
    std::vector<dev_t> synced;
    for (const auto& [device, first] : files) {
        if (std::find(synced.begin(), synced.end(), device) != synced.end()) continue;
        synced.push_back(device);
        const bool whole = ::syncfs(first->fd_) == 0;
        for (const auto& [on, r] : files) {
            if (on != device) continue;
            if (!whole && ::fsync(r->fd_) != 0) r->flushError_ = errno;
            r->flushed_ = true;
        }
    }
#else
    for (Replacement* r : group) {
        if (::fsync(r->fd_) != 0) r->flushError_ = errno;
        r->flushed_ = true;
    }
#endif
}

void Replacement::syncFolders(const std::vector<Replacement*>& group) {
    std::vector<std::pair<dev_t, ino_t>> done;
    for (Replacement* r : group) {
        struct stat st {};
        if (!r->committed_ || ::fstat(r->target_->folder, &st) != 0) continue;
        if (std::find(done.begin(), done.end(), std::make_pair(st.st_dev, st.st_ino)) != done.end()) continue;
        done.emplace_back(st.st_dev, st.st_ino);
        syncFolder(r->target_->folder);
    }
}

FileStamp Replacement::identity() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return stampOf(st);
}

std::string Replacement::destination() const {
    struct stat st {};
    ::fstat(target_->folder, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + target_->name;
}

void Replacement::commit(FolderSync folderSync) {
    Target& t = *target_;
    if (flushError_) throwWriteError(errnoText(flushError_));
    if (!flushed_ && ::fsync(fd_) != 0) throwWriteError(lastSystemError());
    if ((t.finalMode & 07000) && ::fchmod(fd_, t.finalMode) != 0) throwCannotCreate(t.display, lastSystemError());
    if (t.checkChanges) t.page->checkUnchanged();

    struct stat pageNow {};
    const bool several = t.kind == Target::Kind::Page && ::fstat(t.pageWriter, &pageNow) == 0 &&
                         pageNow.st_nlink > 1 + t.page->backupLinks_;
    // Its backup is the same file: written back in place, the backup would
    // take the new content too. Another name came meanwhile; leave it alone.
    if (several && t.page->backupLinks_ > 0) throw FileError(kChangedReason);
    const bool writeBack = several;
    if (!writeBack) {
        struct stat mine {};
        ::fstat(fd_, &mine);
        const int renamed = t.noReplace
                                ? ::renameat2(t.folder, tempName_.c_str(), t.folder, t.name.c_str(), RENAME_NOREPLACE)
                                : ::renameat(t.folder, tempName_.c_str(), t.folder, t.name.c_str());
        if (renamed != 0) throwCannotCreate(t.display, lastSystemError());
        committed_ = true;
        closeQuietly(fd_);
        if (folderSync == FolderSync::Now) syncFolder(t.folder);
        result_ = stampOf(mine);
        return;
    }

    // Renaming would cut the page off from its other names: write it back in
    // place. The finished copy's name is on disk first, so that whatever stops
    // the write-back, the new content can be found.
    syncFolder(t.folder);
    const auto keep = [&](const std::string& reason) {
        committed_ = true;  // the temporary file now holds the only complete copy
        closeQuietly(fd_);
        throwWriteError(reason + "; the new content is kept in " + temporaryPath().string());
    };
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    off_t from = 0, to = 0;
    for (;;) {
        const ssize_t got = readSome(fd_, buffer.get(), 1 << 20, &from);
        if (got < 0) keep(lastSystemError());
        if (got == 0) break;
        if (!writeAll(t.pageWriter, buffer.get(), static_cast<std::size_t>(got), &to)) keep(lastSystemError());
    }
    if (::ftruncate(t.pageWriter, to) != 0 || ::fsync(t.pageWriter) != 0) keep(lastSystemError());
    committed_ = true;
    ::fstat(t.pageWriter, &pageNow);
    result_ = stampOf(pageNow);
    closeQuietly(fd_);
    ::unlinkat(t.folder, tempName_.c_str(), 0);
    syncFolder(t.folder);
}

// ---------------------------------------------------------------- backups

std::unique_ptr<Replacement> copyForBackup(PageFile& page, const fs::path& backup, bool replace) {
    auto target = std::make_unique<Replacement::Target>();
    target->kind = Replacement::Target::Kind::Backup;
    target->noReplace = !replace;
    target->page = &page;
    target->name = backup.filename().string();
    target->display = backup;
    target->linkPage = !page.hasSeveralNames();
    if (page.viaLink_) {
        // Beside the link the caller named, not beside its target.
        const fs::path folder = backup.parent_path();
        target->folder = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (target->folder < 0) throw FileError(lastSystemError());
        target->ownsFolder = true;
    } else {
        target->folder = page.folder_;
    }
    struct stat there {};
    if (::fstatat(target->folder, target->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode) &&
        !S_ISLNK(there.st_mode))
        throw FileError(notRegularReason(typeOf(there.st_mode)));
    try {
        std::unique_ptr<Replacement> out(new Replacement(std::move(target)));
        if (out->target_->linkPage) return out;
        std::unique_ptr<char[]> buffer(new char[256 << 10]);
        off_t at = 0;
        for (;;) {
            const ssize_t got = readSome(page.fd_, buffer.get(), 256 << 10, &at);
            if (got < 0) throwCannotRead(page.path_, lastSystemError());
            if (got == 0) break;
            out->write(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        }
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(page.stamp_.modifiedSeconds), static_cast<long>(page.stamp_.modifiedNanoseconds)}};
        ::futimens(out->fd_, times);
        return out;
    } catch (const FileError& e) {
        // The reason alone: the caller names the backup.
        throw FileError(backupFailure(backup, e.what()));
    }
}

// ---------------------------------------------------------------- folders

namespace {

// Walks the folder open at fd, then closes it.
void walkFolder(int fd, const fs::path& path, const TreeVisitor& visitor) {
    std::vector<std::string> names;
    if (const int error = namesOf(fd, names)) {
        visitor.error(path, "Cannot read folder " + path.string() + ": " + errnoText(error));
        if (names.empty()) {
            ::close(fd);
            return;
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path child = path / name;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            visitor.error(child, "Cannot open file " + child.string() + ": " + lastSystemError());
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) visitor.error(child, "Cannot read folder " + child.string() + ": " + openFailure(errno));
            else walkFolder(sub, child, visitor);
        } else if (S_ISREG(st.st_mode)) {
            visitor.file(child);
        } else {
            visitor.skip(child, notRegularReason(typeOf(st.st_mode)));
        }
    }
    ::close(fd);
}

}  // namespace

void walkTree(const fs::path& root, const TreeVisitor& visitor) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        visitor.error(root, "Cannot read folder " + root.string() + ": " + lastSystemError());
        return;
    }
    walkFolder(fd, root, visitor);
}

std::optional<FileStamp> lookAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stampOf(st);
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    namesOf(fd, names);
    ::close(fd);
    return names;
}

bool isRegularFile(std::FILE* stream) {
    struct stat st {};
    return ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- names

// Names are bytes here, shown as they are.
std::string displayPath(const fs::path& path) { return path.string(); }

fs::path pathOfUtf8(std::string_view text) { return fs::path(text); }

}  // namespace amperize
