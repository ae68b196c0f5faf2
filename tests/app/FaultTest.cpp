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
TEST(Faults, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    writeFile(dir / "page.htm", kLinePage);
    const fs::path log = dir / "strace.log";
    // LeakSanitizer cannot work under ptrace; the sanitizer build would fail on it.
    const auto run =
        cli(dir.path(), {"--no-backup", "page.htm"}, "",
            "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
                quote(log.string()) + " ");
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> calls;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("fsync(") != std::string::npos) calls.push_back("fsync");
        if (line.find("rename") != std::string::npos && line.find("page.htm\"") != std::string::npos)
            calls.push_back("rename");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "rename", "fsync"})) << readFile(log);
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
        // Temporary names do not say whose they are: first.htm is done by then.
        if (readFile(dir / "first.htm") == kLineConverted) writing = !noTemporaryFiles(dir.path());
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
