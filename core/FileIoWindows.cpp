// The file layer on Windows: wide-character paths (with the \\?\ prefix, so no
// length limit), handles opened with full sharing, reparse points (symbolic
// links, junctions) never followed below a named page, a new page put in
// place by ReplaceFileW so that its ACL, attributes and streams stay.
#include "core/FileIo.h"

#include "core/FileError.h"
#include "core/TemporaryName.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <windows.h>
#include <io.h>

namespace amperize {
namespace {

// The first conversion call only measures, the second fills a string of exactly that size. Lengths
// are passed explicitly, so no terminator is written. Empty text returns early because the system
// call treats a length of 0 as an error.
std::string utf8Of(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// The system's own words for an error, in UTF-8, without the final full stop.
std::string errorText(DWORD error) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system store a pointer of its own here, hence the
    // cast below and the LocalFree. For an error without a message the pointer stays null, and the
    // result is a text such as "Error 1234".
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer ? std::wstring_view(buffer, n) : std::wstring_view());
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? "Error " + std::to_string(error) : utf8Of(text);
}

// Call this straight after the failing call: another system call in between may overwrite the
// thread's error code.
std::string lastError() { return errorText(::GetLastError()); }

constexpr const char* kHeldOpen = "It is open in another program";
constexpr const char* kReadOnly = "It is read-only";

// A path the system takes as it is, however long: absolute, "\\?\"-prefixed.
std::wstring systemPath(const fs::path& path) {
    std::error_code ec;
    // The "\\?\" prefix switches off the system's own path clean-up, so dots, forward slashes and
    // relative parts must be resolved first. With C:\site as the current folder, "x/../a.html"
    // becomes C:\site\a.html, then \\?\C:\site\a.html.
    std::wstring full = fs::absolute(path.empty() ? fs::path(L".") : path, ec).lexically_normal().make_preferred();
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    // A network path needs the UNC form: \\server\share\a.html loses its two leading backslashes
    // and becomes \\?\UNC\server\share\a.html.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring joined(const std::wstring& folder, std::wstring_view name) {
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += name;
    return path;
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened, and FILE_FLAG_OPEN_REPARSE_POINT
// yields the link itself, not its target. Full sharing leaves other programs free to write, rename
// or delete while the handle is open.
HANDLE openHandle(const std::wstring& path, DWORD access, DWORD flags = 0) {
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// Resetting the handle makes a second call harmless, so destructors and error paths may close
// again what an earlier step already closed.
void closeQuietly(HANDLE& handle) noexcept {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// 100-nanosecond ticks since 1601 to the Unix epoch.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;

FileStamp stampOf(const BY_HANDLE_FILE_INFORMATION& info) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                  info.ftLastWriteTime.dwLowDateTime) -
        kEpochTicks;
    // Division rounds toward zero, so times before 1970 need a correction to keep the remainder
    // non-negative. One tick before the epoch gives seconds 0 and rest -1, corrected to -1 and
    // 9999999, that is 999999900 nanoseconds.
    std::int64_t seconds = ticks / 10000000, rest = ticks % 10000000;
    if (rest < 0) rest += 10000000, --seconds;
    // Volume serial number and file index together identify the file, whatever its name. Size and
    // time then show whether its content was touched.
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, seconds, rest * 100};
}

bool infoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info) != 0;
}

// What is at a path itself, a reparse point not followed.
bool infoAt(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    // If the open fails, neither infoOf nor closeQuietly makes a system call, so a caller's
    // lastError() still reports why the open failed.
    HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES);
    const bool ok = infoOf(h, info);
    closeQuietly(h);
    return ok;
}

fs::file_type typeOf(DWORD attributes) {
    // The link test comes first because a junction or folder link carries the directory attribute
    // too and would otherwise pass for a plain folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
    return fs::file_type::regular;
}

bool writeAll(HANDLE handle, const char* data, std::size_t size) {
    while (size > 0) {
        // WriteFile counts in 32 bits, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls. Advancing by the count actually written also copes with a
        // partial write.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(handle, data, chunk, &done, nullptr)) return false;
        data += done;
        size -= done;
    }
    return true;
}

// Reads up to size bytes; -1 on an error.
std::int64_t readFully(HANDLE handle, char* buffer, std::size_t size) {
    // Loops until the buffer is full or the data ends, so a result below size means the end of the
    // file, and 0 means nothing was left.
    std::size_t got = 0;
    while (got < size) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        if (!::ReadFile(handle, buffer + got, chunk, &n, nullptr)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (n == 0) break;
        got += n;
    }
    return static_cast<std::int64_t>(got);
}

bool seekTo(HANDLE handle, std::uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != 0;
}

// What a folder lists for a name: the name, and its attributes as the
// listing gives them (a reparse point's own, not its target's).
struct Entry {
    std::wstring name;
    DWORD attributes = 0;
    // Plain comparison by character code, so the order is case-sensitive: "B.html" sorts before
    // "a.html".
    bool operator<(const Entry& other) const { return name < other.name; }
};

// The entries of a folder, "." and ".." left out. Returns 0 or the error.
DWORD namesOf(const std::wstring& folder, std::vector<Entry>& names) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileExW(joined(folder, L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // An error here leaves names as it was, while one during the loop leaves the entries read so
    // far in it. A caller that ignores the result may therefore hold a partial list.
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError();
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back({std::wstring(name), found.dwFileAttributes});
    } while (::FindNextFileW(find, &found));
    // The loop ends both at the end of the listing and on a failure, and only this code tells them
    // apart. It is read before FindClose can change it.
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    return error == ERROR_NO_MORE_FILES ? 0 : error;
}

// A name as the file system compares it: without regard to case.
std::wstring foldedName(std::wstring name) {
    if (!name.empty()) ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

// Leaves out size and time, so the identity of a folder stays the same while files in it come and
// go.
std::string identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    const FileStamp s = stampOf(info);
    return std::to_string(s.device) + ":" + std::to_string(s.inode);
}

}  // namespace

// ---------------------------------------------------------------- PageFile

PageFile::PageFile(const fs::path& path, const fs::path& confinedTo)
    : path_(path), folder_(INVALID_HANDLE_VALUE), fd_(INVALID_HANDLE_VALUE) {
    // The destructor does not run for a constructor that throws, so the catch block below has to
    // close whatever was opened by then.
    try {
        std::wstring full = systemPath(path);
        BY_HANDLE_FILE_INFORMATION info{};
        // Without a confining root, a link named by the caller is accepted and followed. With a
        // root, each folder below it is tested and a link is refused. The root itself is not
        // tested.
        if (confinedTo.empty()) {
            if (infoAt(full, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                // The caller named the link: its target is the page, resolved once here.
                HANDLE target = ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
                if (target == INVALID_HANDLE_VALUE) throwCannotOpen(path, lastError());
                // Large enough for the longest path Windows supports. A result of 0 is a failure,
                // and one not below the buffer size means the path did not fit.
                std::wstring resolved(32768, L'\0');
                const DWORD n = ::GetFinalPathNameByHandleW(target, resolved.data(),
                                                            static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
                ::CloseHandle(target);
                if (n == 0 || n >= resolved.size()) throwCannotOpen(path, lastError());
                resolved.resize(n);
                // The resolved path already carries the "\\?\" prefix, so it does not go through
                // systemPath again. From here on folder and name are those of the target, and a
                // save leaves the link in place.
                full = resolved;
                viaLink_ = true;
            }
        } else {
            // No name between the root and the page may be a link.
            const fs::path below = path.lexically_relative(confinedTo);
            std::wstring at = systemPath(confinedTo);
            // For root C:\site and page C:\site\a\b\p.html this tests C:\site\a and then
            // C:\site\a\b. The page's own name is left to the attribute check after it is opened.
            for (const auto& part : below.parent_path()) {
                at = joined(at, part.native());
                if (!infoAt(at, info)) throwCannotOpen(path, lastError());
                if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                    throwCannotOpen(path, notRegularReason(fs::file_type::symlink));
            }
            full = joined(at, below.filename().native());
        }
        const std::size_t cut = full.find_last_of(L'\\');
        folderName_ = full.substr(0, cut);
        wideName_ = full.substr(cut + 1);
        // Keeps the folder in the caller's spelling, for paths handed back or displayed, while
        // folderName_ is the form for system calls. A bare file name has no parent, so the current
        // folder stands in.
        folderPath_ = path.parent_path().empty() ? fs::current_path() : path.parent_path();
        if (viaLink_)
            folderPath_ = fs::path(folderName_.rfind(L"\\\\?\\", 0) == 0 ? folderName_.substr(4) : folderName_);
        folder_ = openHandle(folderName_, FILE_READ_ATTRIBUTES);
        if (folder_ == INVALID_HANDLE_VALUE) throwCannotOpen(path, lastError());

        fd_ = openHandle(full, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
        if (fd_ == INVALID_HANDLE_VALUE) throwCannotOpen(path, lastError());
        if (!infoOf(fd_, info)) throwCannotOpen(path, lastError());
        // Asked of the open handle, not of the name. As openHandle does not follow links, a link
        // put at this name after the earlier checks shows up here and is refused.
        if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
            throwCannotOpen(path, notRegularReason(typeOf(info.dwFileAttributes)));
        if (::GetFileType(fd_) != FILE_TYPE_DISK) throwCannotOpen(path, notRegularReason(fs::file_type::character));
        // This stamp is the baseline: checkUnchanged compares against it, and Replacement::open
        // uses it to make sure it holds the same file.
        stamp_ = stampOf(info);
        links_ = info.nNumberOfLinks;
        // Holds the raw Windows attributes. Replacement::open tests the read-only bit in them.
        mode_ = info.dwFileAttributes;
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
    const std::int64_t n = readFully(fd_, buffer, size);
    if (n < 0) throwCannotRead(path_, lastError());
    return static_cast<std::size_t>(n);
}

void PageFile::rewind() {
    if (!seekTo(fd_, 0)) throwCannotRead(path_, lastError());
}

// Leaves the position used by read() where it was, so a backup can be copied out in the middle of
// sequential reading.
std::size_t PageFile::readAt(std::uint64_t offset, char* buffer, std::size_t size) {
    LARGE_INTEGER zero{}, now{};
    if (!::SetFilePointerEx(fd_, zero, &now, FILE_CURRENT) || !seekTo(fd_, offset)) throwCannotRead(path_, lastError());
    const std::int64_t n = readFully(fd_, buffer, size);
    // Saved before the position is restored, since that seek may replace the error code of the
    // failed read.
    const DWORD error = ::GetLastError();
    seekTo(fd_, static_cast<std::uint64_t>(now.QuadPart));
    if (n < 0) throwCannotRead(path_, errorText(error));
    return static_cast<std::size_t>(n);
}

void PageFile::checkUnchanged() const {
    BY_HANDLE_FILE_INFORMATION atName{}, opened{};
    // Two views are needed. An editor that saves by renaming a new file over the page leaves the
    // opened file untouched, which only the look at the name reveals. An edit in place keeps the
    // identity but alters the opened file's size or time.
    if (!infoAt(joined(folderName_, wideName_), atName) || !infoOf(fd_, opened)) throw FileError(kChangedReason);
    if (!stampOf(atName).sameFile(stamp_) || stampOf(opened) != stamp_) throw FileError(kChangedReason);
}

std::vector<fs::path> PageFile::leftoverTemporaries() const {
    std::vector<Entry> entries;
    // A listing error is ignored: the result then holds whatever was read before it, possibly
    // nothing.
    namesOf(folderName_, entries);
    std::vector<fs::path> found;
    for (const auto& entry : entries)
        if (isTemporaryName<wchar_t>(entry.name)) found.push_back(folderPath_ / entry.name);
    std::sort(found.begin(), found.end());
    return found;
}

std::string PageFile::folderIdentity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    // An empty string means that the folder's identity could not be read.
    return infoOf(folder_, info) ? identityOf(info) : std::string();
}

// ---------------------------------------------------------------- Replacement

struct Replacement::Target {
    enum class Kind { Page, Backup, NewFile };
    Kind kind = Kind::Page;
    std::unique_ptr<PageFile> owned;  // a page opened for a plain save
    // Not owned unless owned is set as well: a page passed in by a caller must outlive the
    // Replacement. It stays null for a new file.
    PageFile* page = nullptr;
    bool checkChanges = false;
    std::wstring folder;  // "\\?\"-prefixed
    std::wstring name;
    fs::path display;
    HANDLE pageWriter = INVALID_HANDLE_VALUE;  // the up-front check, and the write-back
    // When set, commit() fails if something already has the destination name, instead of replacing
    // it.
    bool noReplace = false;

    // This also covers open() throwing inside a Replacement constructor. ~Replacement does not run
    // then, but the finished member target_ is destroyed and closes the handle.
    ~Target() { closeQuietly(pageWriter); }
};

Replacement::Replacement(std::unique_ptr<Target> target) : target_(std::move(target)), fd_(INVALID_HANDLE_VALUE) {
    open();
}

Replacement::Replacement(PageFile& page) : fd_(INVALID_HANDLE_VALUE) {
    auto target = std::make_unique<Target>();
    target->page = &page;
    // The new content derives from what was read from this page, so commit() must refuse if the
    // page has changed since. A plain save to a path leaves this off.
    target->checkChanges = true;
    target->folder = page.folderName_;
    target->name = page.wideName_;
    target->display = page.path_;
    target_ = std::move(target);
    open();
}

Replacement::Replacement(const fs::path& path) : fd_(INVALID_HANDLE_VALUE) {
    auto target = std::make_unique<Target>();
    target->display = path;
    const std::wstring full = systemPath(path);
    // Something already at the path is opened as a page, so a save through a link reaches its
    // target and file kinds that PageFile refuses are refused here too. Otherwise the save creates
    // a new file.
    if (::GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) {
        try {
            target->owned = std::make_unique<PageFile>(path);
        } catch (const FileError& e) {
            throwCannotCreate(path, reasonOf(e.what(), "Cannot open file " + displayPath(path) + ": "));
        }
        target->page = target->owned.get();
        target->folder = target->page->folderName_;
        target->name = target->page->wideName_;
    } else {
        target->kind = Target::Kind::NewFile;
        const std::size_t cut = full.find_last_of(L'\\');
        target->folder = full.substr(0, cut);
        target->name = full.substr(cut + 1);
    }
    target_ = std::move(target);
    open();
}

void Replacement::open() {
    Target& t = *target_;
    if (t.kind == Target::Kind::Page) {
        // Read-only, or held by a program that lets nobody replace it: say so
        // now, before any work. A program may hold it for a moment; wait a little.
        const std::wstring page = joined(t.folder, t.name);
        if (t.page->mode_ & FILE_ATTRIBUTE_READONLY) throwCannotCreate(t.display, kReadOnly);
        for (int attempt = 0;; ++attempt) {
            // Asks up front for the write and delete access that replacing needs. A program that
            // does not share these makes the open fail now, not after the content has been
            // produced.
            t.pageWriter = openHandle(page, GENERIC_WRITE | DELETE);
            if (t.pageWriter != INVALID_HANDLE_VALUE) break;
            const DWORD error = ::GetLastError();
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
                // Attempts 0 to 4 each wait 100 ms and the sixth failure is reported, so a held
                // page delays the error by about half a second.
                if (attempt < 5) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                throwCannotCreate(t.display, kHeldOpen);
            }
            // The attribute is looked up afresh, because the page may have become read-only after
            // it was opened. The error was saved beforehand, as this call can change it.
            const DWORD attributes = ::GetFileAttributesW(page.c_str());
            if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_READONLY))
                throwCannotCreate(t.display, kReadOnly);
            throwCannotCreate(t.display, errorText(error));
        }
        BY_HANDLE_FILE_INFORMATION info{};
        // The name is opened a second time here, so it may lead to another file by now. Without
        // this check the write-back in commit() could overwrite a file that was not the one
        // opened.
        if (!infoOf(t.pageWriter, info) || !stampOf(info).sameFile(t.page->stamp_)) throw FileError(kChangedReason);
    }
    // CREATE_NEW refuses an existing file, so a name collision just draws another name, up to 100
    // times. Other errors end the loop at once. The file lies in the destination folder, so that
    // commit() can put it in place by renaming.
    for (unsigned attempt = 0; attempt < 100 && fd_ == INVALID_HANDLE_VALUE; ++attempt) {
        tempName_ = randomTemporaryName<wchar_t>();
        fd_ = ::CreateFileW(joined(t.folder, tempName_).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (fd_ == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            const std::string reason = lastError();
            tempName_.clear();
            throwCannotCreate(t.display, reason);
        }
    }
    if (fd_ == INVALID_HANDLE_VALUE) {
        tempName_.clear();
        throwCannotCreate(t.display, "No free name for a temporary file");
    }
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
    // The temporary file is opened without delete sharing, so DeleteFileW would fail while this
    // handle is still open.
    closeQuietly(fd_);
    if (!tempName_.empty()) ::DeleteFileW(joined(target_->folder, tempName_).c_str());
    tempName_.clear();
}

void Replacement::write(std::string_view bytes) {
    if (bytes.empty()) return;
    // Data goes to the temporary file, so a failure here leaves the page untouched.
    if (!writeAll(fd_, bytes.data(), bytes.size())) throwWriteError(lastError());
    written_ += bytes.size();
}

void Replacement::flushTogether(const std::vector<Replacement*>& group) {
    for (Replacement* r : group) {
        // A failure is stored, not thrown, so the rest of the group still gets flushed, and
        // commit() raises it later. Call this after the last write: commit() does not flush again
        // once flushed_ is set.
        if (!::FlushFileBuffers(r->fd_)) r->flushError_ = static_cast<int>(::GetLastError());
        r->flushed_ = true;
    }
}

// Renames are written through (MOVEFILE_WRITE_THROUGH, ReplaceFileW): no
// folder to flush.
void Replacement::syncFolders(const std::vector<Replacement*>&) {}

FileStamp Replacement::identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    infoOf(fd_, info);
    return stampOf(info);
}

std::string Replacement::destination() const {
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE folder = openHandle(target_->folder, FILE_READ_ATTRIBUTES);
    // Gives the same key for two spellings of one destination, such as C:\Site\A.html and
    // c:\site\a.html: the folder counts by identity and the name without case. If the folder
    // cannot be opened, its folded path takes the place of the identity.
    const std::string id = infoOf(folder, info) ? identityOf(info) : utf8Of(foldedName(target_->folder));
    closeQuietly(folder);
    return id + "/" + utf8Of(foldedName(target_->name));
}

void Replacement::commit(FolderSync) {
    Target& t = *target_;
    if (flushError_) throwWriteError(errorText(static_cast<DWORD>(flushError_)));
    if (!flushed_ && !::FlushFileBuffers(fd_)) throwWriteError(lastError());
    // Done after the flush, which can take long, to keep the time between this check and the
    // replacement short.
    if (t.checkChanges) t.page->checkUnchanged();

    const std::wstring temp = joined(t.folder, tempName_);
    const std::wstring dest = joined(t.folder, t.name);
    BY_HANDLE_FILE_INFORMATION mine{};
    // Taken while the handle is still open, as a fallback for result_ in case the file cannot be
    // looked up under its final name.
    infoOf(fd_, mine);

    BY_HANDLE_FILE_INFORMATION pageNow{};
    // Counts the hard links now, not when the page was opened. If a.html and b.html name one file,
    // replacing a.html would leave b.html with the old content, so such a page is rewritten in
    // place.
    const bool writeBack = t.kind != Target::Kind::NewFile && t.kind != Target::Kind::Backup &&
                           infoOf(t.pageWriter, pageNow) && pageNow.nNumberOfLinks > 1;
    if (!writeBack) {
        // Must be closed before the rename, which this handle, opened without delete sharing,
        // would block.
        closeQuietly(fd_);
        BOOL done;
        if (t.kind == Target::Kind::NewFile || t.kind == Target::Kind::Backup) {
            done = ::MoveFileExW(temp.c_str(), dest.c_str(),
                                 MOVEFILE_WRITE_THROUGH | (t.noReplace ? 0 : MOVEFILE_REPLACE_EXISTING));
        } else {
            // Nothing of ours may hold the page while it is replaced.
            closeQuietly(t.pageWriter);
            // The PageFile cannot be read any more after this, which is why checkUnchanged has to
            // run earlier.
            closeQuietly(t.page->fd_);
            done = ::ReplaceFileW(dest.c_str(), temp.c_str(), nullptr,
                                  REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        }
        if (!done && ::GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
            // The page's name is free now and the new content whole under the
            // temporary name: finish by hand, or say where the content is.
            if (!::MoveFileExW(temp.c_str(), dest.c_str(), MOVEFILE_WRITE_THROUGH)) {
                // Stops the destructor from deleting the temporary file, which holds the new
                // content.
                committed_ = true;
                throwWriteError(lastError() + "; the new content is kept in " + displayPath(temporaryPath()));
            }
            done = TRUE;
        }
        if (!done) {
            // committed_ is still false here, so the destructor removes the temporary file once
            // the error is thrown.
            const DWORD error = ::GetLastError();
            // Whatever ReplaceFileW managed, with no backup name asked for the
            // page keeps its name and content: only the new copy goes.
            throwCannotCreate(t.display, error == ERROR_SHARING_VIOLATION ? std::string(kHeldOpen) : errorText(error));
        }
        committed_ = true;
        BY_HANDLE_FILE_INFORMATION now{};
        result_ = infoAt(dest, now) ? stampOf(now) : stampOf(mine);
        return;
    }

    // Replacing would cut the page off from its other names: write it back in place.
    const auto keep = [&](const std::string& reason) {
        // This lambda ends by throwing, so the code after a call to keep() does not run on a
        // failure. From the first write on, the page may be half overwritten, so the temporary
        // file must survive.
        committed_ = true;  // the temporary file now holds the only complete copy
        closeQuietly(fd_);
        throwWriteError(reason + "; the new content is kept in " + displayPath(temporaryPath()));
    };
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    // After the writes the temporary file's position is at its end, so without going back the loop
    // would copy nothing.
    if (!seekTo(fd_, 0) || !seekTo(t.pageWriter, 0)) keep(lastError());
    for (;;) {
        const std::int64_t got = readFully(fd_, buffer.get(), 1 << 20);
        if (got < 0) keep(lastError());
        if (got == 0) break;
        if (!writeAll(t.pageWriter, buffer.get(), static_cast<std::size_t>(got))) keep(lastError());
    }
    // Cuts off what remains of a longer old page: writing 8000 bytes over 10000 would otherwise
    // leave the last 2000 old bytes. The flush must succeed before the temporary file is given up.
    if (!::SetEndOfFile(t.pageWriter) || !::FlushFileBuffers(t.pageWriter)) keep(lastError());
    committed_ = true;
    // Read again, because the earlier information describes the page before the write-back changed
    // its size and time.
    infoOf(t.pageWriter, pageNow);
    result_ = stampOf(pageNow);
    closeQuietly(fd_);
    ::DeleteFileW(temp.c_str());
}

// ---------------------------------------------------------------- backups

std::unique_ptr<Replacement> copyForBackup(PageFile& page, const fs::path& backup, bool replace) {
    // Returns a filled but uncommitted Replacement. The backup gets its name when the caller
    // commits, and dropping the object deletes the temporary copy.
    auto target = std::make_unique<Replacement::Target>();
    target->kind = Replacement::Target::Kind::Backup;
    target->noReplace = !replace;
    target->page = &page;
    target->display = backup;
    const std::wstring full = systemPath(backup);
    const std::size_t cut = full.find_last_of(L'\\');
    // Beside the page as the caller named it (beside a link, not its target).
    target->folder = page.viaLink_ ? full.substr(0, cut) : page.folderName_;
    target->name = full.substr(cut + 1);
    BY_HANDLE_FILE_INFORMATION there{};
    // A folder under the backup's name is refused before anything is copied.
    if (infoAt(joined(target->folder, target->name), there) && (there.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw FileError(notRegularReason(typeOf(there.dwFileAttributes)));
    try {
        std::unique_ptr<Replacement> out(new Replacement(std::move(target)));
        std::unique_ptr<char[]> buffer(new char[256 << 10]);
        for (std::uint64_t at = 0;;) {
            // Uses its own offset through readAt, so the page's reading position is not disturbed.
            // A result of 0 marks the end.
            const std::size_t got = page.readAt(at, buffer.get(), 256 << 10);
            if (got == 0) break;
            out->write(std::string_view(buffer.get(), got));
            at += got;
        }
        // The copy keeps the page's modification time.
        const std::int64_t ticks =
            page.stamp_.modifiedSeconds * 10000000 + page.stamp_.modifiedNanoseconds / 100 + kEpochTicks;
        // Reverses stampOf: seconds and nanoseconds go back to ticks since 1601, split into two
        // 32-bit halves. Set after the last write, because writing would update the time again.
        const FILETIME when{static_cast<DWORD>(ticks & 0xFFFFFFFF),
                            static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
        ::SetFileTime(out->fd_, nullptr, nullptr, &when);
        return out;
    } catch (const FileError& e) {
        // By now out has been destroyed and its temporary file removed. Errors from creating,
        // reading and writing alike are reported as a failure of the backup.
        throw FileError(backupFailure(backup, e.what()));
    }
}

// ---------------------------------------------------------------- folders

namespace {

void walkFolder(const std::wstring& folder, const fs::path& path, const TreeVisitor& visitor) {
    std::vector<Entry> entries;
    if (const DWORD error = namesOf(folder, entries)) {
        visitor.error(path, "Cannot read folder " + displayPath(path) + ": " + errorText(error));
        // A listing that broke off partway is reported, but the entries already read are still
        // visited.
        if (entries.empty()) return;
    }
    // Gives a visiting order that does not depend on how the file system lists its entries.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, attributes] : entries) {
        const fs::path child = path / name;
        // Not entering links keeps the walk inside the tree and spares it endless loops through a
        // junction that points to a parent folder.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) visitor.skip(child, notRegularReason(fs::file_type::symlink));
        else if (attributes & FILE_ATTRIBUTE_DIRECTORY) walkFolder(joined(folder, name), child, visitor);
        else visitor.file(child);
    }
}

}  // namespace

void walkTree(const fs::path& root, const TreeVisitor& visitor) {
    const std::wstring folder = systemPath(root);
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    // Only the directory attribute counts, so a root that is itself a junction or folder link is
    // walked, unlike links found below it.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        visitor.error(root, "Cannot read folder " + displayPath(root) + ": " +
                                (attributes == INVALID_FILE_ATTRIBUTES ? lastError() : std::string("Not a folder")));
        return;
    }
    walkFolder(folder, root, visitor);
}

std::optional<FileStamp> lookAt(const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    // For a link this is the link's own stamp. A missing file and one that cannot be opened both
    // give nullopt.
    if (!infoAt(systemPath(path), info)) return std::nullopt;
    return stampOf(info);
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<Entry> entries;
    // Names come in the order of the listing, folders and links included. An error is not
    // reported: the list is then short or empty.
    namesOf(systemPath(folder), entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(utf8Of(entry.name));
    return names;
}

bool isRegularFile(std::FILE* stream) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    // Tells a stream that goes to a disk file, for example by redirection, from a console or a
    // pipe.
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK;
}

bool isFolder(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(systemPath(path).c_str());
    // True for a folder link as well, since it carries the directory attribute, whereas typeOf
    // calls it a symlink.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// ---------------------------------------------------------------- names

// Converted by the system, which puts U+FFFD for what does not convert (an
// unpaired surrogate in a name, bytes that are not UTF-8 in a list of names),
// where the C++ library would throw.
std::string displayPath(const fs::path& path) { return utf8Of(path.native()); }

fs::path pathOfUtf8(std::string_view text) {
    // As in utf8Of, a length of 0 would make the system call fail, so empty text gives an empty
    // path directly.
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return fs::path(std::move(wide));
}

}  // namespace amperize
