// Reading a file and replacing one without ever leaving it half-written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace amperize {

namespace fs = std::filesystem;

// A regular file opened for reading. Anything else (folder, FIFO, device,
// socket) is refused without being read. Throws FileError "Cannot open file".
class InputFile {
public:
    explicit InputFile(const fs::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to size bytes; 0 at the end. Throws FileError on a read error.
    std::size_t read(char* buffer, std::size_t size);
    // Back to the first byte, for a second pass. Throws FileError.
    void rewind();
    std::uintmax_t size() const { return size_; }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

// Replaces the content of a file so that a failure at any point leaves the old
// content in place. The new content goes to a temporary file beside the real
// file (symbolic links are followed, so a link stays a link); commit() flushes
// it to disk, gives it the old file's permissions and owner, and renames it over
// the file, then flushes the folder. A file with several hard links is written
// back in place from the complete temporary file instead, so it keeps its links.
// A file the user may not write is refused up front, as a plain save would be.
// Without commit() the temporary file is removed and the file is left as it was.
class AtomicFile {
public:
    explicit AtomicFile(const fs::path& path);  // throws FileError "Cannot create file"
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);  // throws FileError "Stream write error"
    void commit();                       // throws FileError

    const fs::path& temporaryPath() const { return temp_; }

    // Throws the error the constructor would throw for this path, creating nothing.
    static void checkWritable(const fs::path& path);

private:
    void discard() noexcept;

    fs::path path_;    // as the caller named it, for messages
    fs::path target_;  // the real file behind any symbolic link
    fs::path temp_;
    std::FILE* file_ = nullptr;
    bool existed_ = false;
    bool committed_ = false;
    std::uint64_t written_ = 0;  // bytes written so far
    std::uint64_t started_ = 0;  // bytes already handed to the disk
};

// Whole-file helpers built on the two classes above.
std::string readWholeFile(const fs::path& path);
void writeWholeFile(const fs::path& path, std::string_view bytes);

}  // namespace amperize
