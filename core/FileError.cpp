// Messages of failed file operations.
#include "core/FileError.h"

#include "core/FileIo.h"

#include <cerrno>
#include <cstring>

namespace amperize {

// Builds the messages that failed file operations carry. The throwing helpers join a fixed prefix,
// the path and a reason into one FileError, and reasonOf cuts such a prefix off again.
// lastSystemError reads errno when called, so it must run before another call can change it.
std::string lastSystemError() { return std::strerror(errno); }

void throwCannotOpen(const std::filesystem::path& path, const std::string& reason) {
    throw FileError("Cannot open file " + displayPath(path) + ": " + reason);
}

void throwCannotCreate(const std::filesystem::path& path, const std::string& reason) {
    throw FileError("Cannot create file " + displayPath(path) + ": " + reason);
}

void throwCannotRead(const std::filesystem::path& path, const std::string& reason) {
    throw FileError("Cannot read file " + displayPath(path) + ": " + reason);
}

void throwWriteError(const std::string& reason) { throw FileError("Stream write error: " + reason); }

std::string reasonOf(const std::string& message, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the very start. The prefix must equal
    // the thrown text, path and final ": " included, or the whole message comes back.
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

std::string notRegularReason(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    switch (type) {
    case file_type::not_found: return "No such file or directory";
    case file_type::directory: return "Is a folder, not a file";
    case file_type::fifo: return "Is a FIFO, not a regular file";
    case file_type::socket: return "Is a socket, not a regular file";
    case file_type::symlink: return "Is a symbolic link; not followed";
    case file_type::block:
    case file_type::character: return "Is a device, not a regular file";
    // Also takes file_type::unknown.
    default: return "Not a regular file";
    }
}

}  // namespace amperize
