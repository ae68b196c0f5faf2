// Reading regular files only, and replacing a file without ever half-writing it.
#include "FileIo.h"

#include "FileError.h"

#include <cerrno>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace amperize {
namespace {

std::string reasonOf(const std::error_code& ec) { return ec.message(); }

// Flushes a file's data to the disk.
bool syncFile(std::FILE* file) {
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

// Makes a rename in this folder durable. Some file systems cannot sync a
// folder (EINVAL); the rename itself has then still happened.
void syncFolder([[maybe_unused]] const fs::path& folder) {
#ifndef _WIN32
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}

fs::path uniqueSibling(const fs::path& target, unsigned attempt) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name(1, '.');
    name += target.filename().string();
    name += ".amperize-";
    name += std::to_string(random() % 1000000000ULL + attempt) + ".tmp";
    return target.parent_path() / name;
}

}  // namespace

InputFile::InputFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::is_regular_file(status)) throwCannotOpen(path, notRegularReason(status));
    file_ = std::fopen(path.string().c_str(), "rb");
    if (!file_) throwCannotOpen(path, lastSystemError());
#else
    // O_NONBLOCK so that a FIFO is refused at once instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throwCannotOpen(path, lastSystemError());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::error_code ec;
        throwCannotOpen(path, notRegularReason(fs::status(path, ec)));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "rb");
    if (!file_) {
        ::close(fd);
        throwCannotOpen(path, lastSystemError());
    }
#endif
    std::error_code ec;
    size_ = fs::file_size(path, ec);
    if (ec) size_ = 0;
}

InputFile::~InputFile() {
    if (file_) std::fclose(file_);
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
    const std::size_t got = std::fread(buffer, 1, size, file_);
    if (got < size && std::ferror(file_))
        throw FileError("Cannot read file " + path_.string() + ": " + lastSystemError());
    return got;
}

void InputFile::rewind() {
    if (std::fseek(file_, 0, SEEK_SET) != 0)
        throw FileError("Cannot read file " + path_.string() + ": " + lastSystemError());
}

void AtomicFile::checkWritable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) return;
    if (!fs::is_regular_file(status)) throwCannotCreate(path, notRegularReason(status));
    // Opening for update changes nothing but honours the file's protection,
    // which a rename over it would get round.
    std::FILE* probe = std::fopen(path.string().c_str(), "r+b");
    if (!probe) throwCannotCreate(path, lastSystemError());
    std::fclose(probe);
}

AtomicFile::AtomicFile(const fs::path& path) : path_(path), target_(path) {
    checkWritable(path);
    std::error_code ec;
    existed_ = fs::exists(path, ec);
    if (existed_) {
        target_ = fs::canonical(path, ec);
        if (ec) throwCannotCreate(path, reasonOf(ec));
    }
    for (unsigned attempt = 0; attempt < 100 && !file_; ++attempt) {
        temp_ = uniqueSibling(target_, attempt);
        errno = 0;
        file_ = std::fopen(temp_.string().c_str(), "wbx");
        if (!file_ && errno != EEXIST) throwCannotCreate(path, lastSystemError());
    }
    if (!file_) throwCannotCreate(path, "No free name for a temporary file");
}

AtomicFile::~AtomicFile() {
    if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    fs::remove(temp_, ec);
}

void AtomicFile::write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throwWriteError(lastSystemError());
    written_ += bytes.size();
#ifdef __linux__
    // Start writing each few MiB to disk now, so the flush in commit() finds
    // little left to do and the disk works while the conversion goes on.
    constexpr std::uint64_t kWriteBehind = 8 << 20;
    if (written_ - started_ >= kWriteBehind) {
        if (std::fflush(file_) != 0) throwWriteError(lastSystemError());
        ::sync_file_range(::fileno(file_), static_cast<off_t>(started_),
                          static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
#endif
}

void AtomicFile::commit() {
    if (std::fflush(file_) != 0 || !syncFile(file_)) throwWriteError(lastSystemError());

    std::error_code ec;
    if (existed_) {
        const auto status = fs::status(target_, ec);
#ifndef _WIN32
        struct stat st {};
        // Owner and group where the system allows it; a plain user keeps their own.
        if (::stat(target_.c_str(), &st) == 0)
            (void)!::fchown(::fileno(file_), st.st_uid, st.st_gid);
#endif
        if (!ec) fs::permissions(temp_, status.permissions(), ec);
        if (ec) throwCannotCreate(path_, reasonOf(ec));
    }
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) throwWriteError(lastSystemError());

    if (existed_ && fs::hard_link_count(target_, ec) > 1) {
        // Renaming would cut the file off from its other names: copy back instead.
        std::FILE* out = std::fopen(target_.string().c_str(), "wb");
        bool ok = out != nullptr;
        if (ok) {
            try {
                InputFile in(temp_);
                std::string buffer(1 << 20, '\0');
                while (const std::size_t got = in.read(buffer.data(), buffer.size())) {
                    if (std::fwrite(buffer.data(), 1, got, out) != got) {
                        ok = false;
                        break;
                    }
                }
            } catch (const FileError&) {
                ok = false;
            }
            ok = std::fflush(out) == 0 && syncFile(out) && ok;
            ok = std::fclose(out) == 0 && ok;
        }
        if (!ok) {
            committed_ = true;  // the temporary file now holds the only complete copy
            throwWriteError(lastSystemError() + "; the new content is kept in " + temp_.string());
        }
        fs::remove(temp_, ec);
    } else {
        fs::rename(temp_, target_, ec);
        if (ec) throwCannotCreate(path_, reasonOf(ec));
    }
    committed_ = true;
    syncFolder(target_.parent_path());
}

std::string readWholeFile(const fs::path& path) {
    InputFile in(path);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(in.size()));
    std::size_t have = in.read(bytes.data(), bytes.size());
    // The file may have grown since its size was read.
    for (;;) {
        if (have < bytes.size()) {
            bytes.resize(have);
            return bytes;
        }
        bytes.resize(have + (1 << 16));
        have += in.read(bytes.data() + have, bytes.size() - have);
    }
}

void writeWholeFile(const fs::path& path, std::string_view bytes) {
    AtomicFile out(path);
    out.write(bytes);
    out.commit();
}

}  // namespace amperize
