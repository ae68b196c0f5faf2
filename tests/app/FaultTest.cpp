// Faults made real around amperize-cli: a full disk, a size limit, signals,
// things that are not files. Whatever happens, no byte of a page is lost.
#include "../Pages.h"
#include "../TestSupport.h"
#include "CliRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace testing_support;

namespace {

std::uintmax_t fileSizeOr0(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

bool noTemporaryFiles(const fs::path& folder) {
    for (const auto& name : listFolder(folder))
        if (name.find(".amperize-") != std::string::npos) return false;
    return true;
}

// A failed page: as it was, no backup (it is made only once the new content
// is complete), and no temporary file left.
void expectLeftAsItWas(const fs::path& folder, const std::string& name, const std::string& content) {
    EXPECT_EQ(readFile(folder / name), content);
    EXPECT_FALSE(fs::exists(folder / (name.substr(0, name.size() - 1) + "_")));
    EXPECT_TRUE(noTemporaryFiles(folder));
}

// A small file system of its own, so that the disk really fills up.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where, const char* size) : where_(where) {
        fs::create_directories(where);
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

}  // namespace

TEST(Faults, AFullDiskLeavesTheFileItsBackupAndNoTemporary) {
    TempDir dir;
    SmallDisk disk(dir / "disk", "512k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path folder = dir / "disk";
    const std::string accents(150 * 1024, '\xE9');  // eight times larger once converted
    writeFile(folder / "a.htm", kLinePage);
    writeFile(folder / "big.htm", accents);
    writeFile(folder / "z.htm", kLinePage);
    // A page of é alone could be any code page: say which.
    const auto run = cli(folder, {"--encoding=windows-1252", "a.htm", "big.htm", "z.htm"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "2 of 3 file(s) fixed\n");
    EXPECT_NE(run.err.find("converting file big.htm: Stream write error: No space left on device"), std::string::npos)
        << run.err;
    expectLeftAsItWas(folder, "big.htm", accents);
    EXPECT_EQ(readFile(folder / "a.htm"), kLineConverted);
    EXPECT_EQ(readFile(folder / "z.htm"), kLineConverted);
}

// A file with two names is written back in place from the complete temporary
// file. If that fails, the temporary file is kept and named.
TEST(Faults, AFailedWriteBackKeepsAndNamesTheNewContent) {
    TempDir dir;
    SmallDisk disk(dir / "disk", "1200k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path folder = dir / "disk";
    const std::string accents(100 * 1024, '\xE9');  // 800 KiB once converted
    writeFile(folder / "page.htm", accents);
    fs::create_hard_link(folder / "page.htm", folder / "other-name.htm");
    // Room for the old file, its backup and the temporary file, but not for
    // the new content twice.
    const auto run = cli(folder, {"--encoding=windows-1252", "page.htm"});
    EXPECT_EQ(run.code, 1);
    const auto kept = run.err.find("the new content is kept in ");
    ASSERT_NE(kept, std::string::npos) << run.err;
    std::string temporary = run.err.substr(kept + std::string("the new content is kept in ").size());
    temporary = temporary.substr(0, temporary.find('\n'));
    std::string converted;
    for (int i = 0; i < 100 * 1024; ++i) converted += "&eacute;";
    EXPECT_EQ(readFile(temporary), converted);
    EXPECT_EQ(readFile(folder / "page.ht_"), accents);
    EXPECT_EQ(fs::hard_link_count(folder / "page.htm"), 2u);
}

TEST(Faults, AFileSizeLimitLeavesTheFileAndNoTemporary) {
    TempDir dir;
    const std::string accents(200 * 1024, '\xE9');
    writeFile(dir / "big.htm", accents);
    writeFile(dir / "small.htm", kLinePage);
    // The limit is in KiB; SIGXFSZ ignored, so the write fails instead of killing.
    const auto run =
        cli(dir.path(), {"--encoding=windows-1252", "big.htm", "small.htm"}, "", "trap '' XFSZ; ulimit -f 1000; exec ");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "1 of 2 file(s) fixed\n");
    EXPECT_NE(run.err.find("converting file big.htm: Stream write error: File too large"), std::string::npos)
        << run.err;
    expectLeftAsItWas(dir.path(), "big.htm", accents);
    EXPECT_EQ(readFile(dir / "small.htm"), kLineConverted);
}

// Durability: the new content reaches the disk before the rename makes it the
// file, and the folder entry after it. Watched with strace.
// Pages are put in place a group at a time: all content is flushed first, then
// every backup is renamed into place and its folder flushed, and only then the
// pages, their folder flushed after them. Watched with strace.
TEST(Faults, AGroupIsFlushedBeforeItsBackupsAndItsBackupsBeforeItsPages) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    for (const char* name : {"a.htm", "b.htm", "c.htm"}) writeFile(dir / name, kLinePage);
    const fs::path log = dir / "strace.log";
    // LeakSanitizer cannot work under ptrace; the sanitizer build would fail on it.
    const auto run = cli(dir.path(), {"a.htm", "b.htm", "c.htm"}, "",
                         "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync,syncfs,rename,renameat,"
                         "renameat2 -o " +
                             quote(log.string()) + " ");
    ASSERT_EQ(run.code, 0) << run.err;
    std::string calls;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("fsync(") != std::string::npos || line.find("syncfs(") != std::string::npos) calls += "flush ";
        if (line.find("rename") != std::string::npos)
            calls += line.find(".ht_\"") != std::string::npos ? "backup " : "page ";
    }
    EXPECT_EQ(calls, "flush backup backup backup flush page page page flush ") << readFile(log);
}

// A kill -9 anywhere in putting a group in place leaves every page old or new,
// every backup that is there complete, and any content not yet in place in a
// temporary file that the next run names.
TEST(Faults, AKillWhileAGroupIsPutInPlaceLosesNothing) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    const std::vector<std::string> names{"a.htm", "b.htm", "c.htm"};
    // The renames: three backups, then three pages.
    for (const int when : {1, 2, 4, 6}) {
        SCOPED_TRACE("killed at rename " + std::to_string(when));
        TempDir dir;
        for (const auto& name : names) writeFile(dir / name, kLinePage);
        const auto run = cli(dir.path(), {"a.htm", "b.htm", "c.htm"}, "",
                             "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=renameat,renameat2 -e "
                             "inject=renameat,renameat2:signal=SIGKILL:when=" +
                                 std::to_string(when) + " ");
        EXPECT_NE(run.code, 0);
        std::size_t converted = 0;
        for (const auto& name : names) {
            const std::string now = readFile(dir / name);
            EXPECT_TRUE(now == kLinePage || now == kLineConverted) << name;
            converted += now == kLineConverted;
            const fs::path backup = dir / (name.substr(0, name.size() - 1) + "_");
            if (fs::exists(backup)) EXPECT_EQ(readFile(backup), kLinePage) << backup;
            else EXPECT_EQ(now, kLinePage) << name << " was replaced before its backup was in place";
        }
        EXPECT_EQ(converted, when > 3 ? std::size_t(when - 4) : 0u);
        // Every complete copy not yet in place is in a temporary file.
        std::size_t left = 0;
        for (const auto& name : listFolder(dir.path()))
            if (name.rfind(".amperize-", 0) == 0) {
                ++left;
                const std::string content = readFile(dir / name);
                EXPECT_TRUE(content == kLinePage || content == kLineConverted) << name;
            }
        EXPECT_EQ(left, 6u - static_cast<std::size_t>(when - 1));
        writeFile(dir / "unrelated.htm", kLinePage);
        const auto next = cli(dir.path(), {"--no-backup", "unrelated.htm"});
        EXPECT_NE(next.err.find("a temporary file left by an interrupted run; kept"), std::string::npos) << next.err;
    }
}

TEST(Faults, NotAFileIsRefusedWithoutReadingIt) {
    TempDir dir;
    mkfifo((dir / "fifo.htm").c_str(), 0666);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "sock.htm").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const auto run = cli(dir.path(), {"--no-backup", "fifo.htm", "sock.htm", "/dev/null"});
    close(sock);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "0 of 3 file(s) fixed\n");
    EXPECT_NE(run.err.find("fifo.htm: Cannot open file fifo.htm: Is a FIFO"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("sock.htm: Cannot open file sock.htm: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/dev/null: Cannot open file /dev/null: Is a device"), std::string::npos) << run.err;
}

class Interrupt : public testing::TestWithParam<int> {};

TEST_P(Interrupt, LeavesTheFileItWasOnAndKeepsTheOnesBefore) {
    const int signal = GetParam();
    TempDir dir;
    writeFile(dir / "first.htm", kLinePage);
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += "<p>caf\xE9 Malm\xF6 and some plain words</p>\n";
    chunk.resize(1 << 20);
    constexpr int kChunks = 512;
    {
        std::ofstream out(dir / "big.htm", std::ios::binary);
        for (int i = 0; i < kChunks; ++i) out << chunk;
    }

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(99);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        execl(AMPERIZE_CLI, AMPERIZE_CLI, "--no-backup", "first.htm", "big.htm", static_cast<char*>(nullptr));
        _exit(98);
    }
    // Wait until it is writing big.htm's temporary file, then interrupt it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
        // Temporary names do not say whose they are; only big.htm's outgrows first.htm's.
        for (const auto& name : listFolder(dir.path()))
            if (name.rfind(".amperize-", 0) == 0 && fileSizeOr0(dir / name) > kLineConverted.size()) writing = true;
        if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(writing);
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);

    EXPECT_EQ(readFile(dir / "first.htm"), kLineConverted);
    EXPECT_TRUE(noTemporaryFiles(dir.path()));
    EXPECT_EQ(fs::file_size(dir / "big.htm"), std::uintmax_t(kChunks) << 20);
    std::ifstream in(dir / "big.htm", std::ios::binary);
    std::string block(chunk.size(), '\0');
    for (int i = 0; i < kChunks; ++i) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        ASSERT_EQ(block, chunk) << "chunk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, testing::Values(SIGINT, SIGTERM),
                         [](const auto& param) { return param.param == SIGINT ? "SIGINT" : "SIGTERM"; });
