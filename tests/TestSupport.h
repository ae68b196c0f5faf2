// Small fixtures shared by the tests: temporary folders, files, child processes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#endif

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("amperize-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
        // Open to all, so a test may act as an unprivileged user inside it.
        fs::permissions(path_, fs::perms::all);
    }
    ~TempDir() {
        std::error_code ec;
#ifdef _WIN32
        // Through the prefix that lifts the 260-character limit.
        fs::remove_all(L"\\\\?\\" + path_.wstring(), ec);
#else
        for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
        fs::remove_all(path_, ec);
#endif
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> listFolder(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every byte value once, then some in a row: the hard case for a byte-exact store.
inline std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        if (i != '\r' && i != '\n') s += static_cast<char>(i);
    return s;
}

#ifndef _WIN32
inline constexpr uid_t kNobody = 65534;

// Runs fn in a child process as an unprivileged user when we are root (CI), so
// that permission bits really stop it; returns fn's result.
inline int runUnprivileged(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#ifdef __linux__
// Makes a file that even root may not change (the immutable attribute), or undoes
// it. False where the file system has no such attribute.
inline bool setImmutable(const fs::path& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}
#endif

// A file the current user may not write: its write bits cleared and, for root
// (whom those bits do not stop), the immutable attribute set. Undo with
// makeWritable before the folder is removed.
inline bool makeReadOnly(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
#ifdef __linux__
    if (geteuid() == 0) return setImmutable(path, true);
#endif
    return true;
}

inline void makeWritable(const fs::path& path) {
#ifdef __linux__
    if (geteuid() == 0) setImmutable(path, false);
#endif
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}

// Gives a path to the unprivileged user, as if they had made it.
inline void giveToNobody(const fs::path& path) {
    if (geteuid() == 0) (void)!chown(path.c_str(), kNobody, kNobody);
}
#endif

}  // namespace testing_support
