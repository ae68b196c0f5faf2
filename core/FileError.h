// The one exception type of the core: a file operation that failed, with a
// message that names the file and the system's reason.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace amperize {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A page left alone because of what it holds (its encoding, binary data), not
// because of a failure of the system.
class Refused : public FileError {
public:
    using FileError::FileError;
};

// Text of the operating system's last error (errno), e.g. "Permission denied".
std::string lastSystemError();

// "Cannot open file PATH: REASON" and its kin.
[[noreturn]] void throwCannotOpen(const std::filesystem::path& path, const std::string& reason);
[[noreturn]] void throwCannotCreate(const std::filesystem::path& path, const std::string& reason);
[[noreturn]] void throwCannotRead(const std::filesystem::path& path, const std::string& reason);
[[noreturn]] void throwWriteError(const std::string& reason);

// The reason alone of a message that begins with prefix ("Cannot open file
// PATH: "); the message itself when it does not.
std::string reasonOf(const std::string& message, const std::string& prefix);

// What a path that is not a regular file is, for messages ("is a folder").
std::string notRegularReason(std::filesystem::file_type type);

}  // namespace amperize
