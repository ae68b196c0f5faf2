// amperize-cli in folders that others can write to: links and odd files planted
// at the backup name, other users' pages, set-user-ID pages, ACLs, links under
// -r, a kill in the middle of a write-back. Root and a plain user are real.
#include "../Pages.h"
#include "../TestSupport.h"
#include "CliRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>

using namespace testing_support;

namespace {

constexpr gid_t kWebGroup = 4242;  // a group the plain user shares with root's files

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool isRoot() { return geteuid() == 0; }

// The prefix that runs amperize-cli as the plain user, in kWebGroup too.
std::string asPlainUser() {
    return "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
           " --groups=" + std::to_string(kWebGroup) + " ";
}

std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& name : listFolder(folder))
        if (name.rfind(".amperize-", 0) == 0) found.push_back(name);
    return found;
}

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

}  // namespace

// Whatever sits at the backup name is replaced, never written through.
TEST(HostileFolder, ALinkAtTheBackupNameIsReplacedNotWrittenThrough) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        TempDir dir;
        fs::create_directory(dir / "site");
        writeFile(dir / "precious", "root's own bytes");
        fs::permissions(dir / "precious", fs::perms(0600));
        writeFile(dir / "site/page.htm", kLinePage);
        if (hard) fs::create_hard_link(dir / "precious", dir / "site/page.ht_");
        else fs::create_symlink(dir / "precious", dir / "site/page.ht_");
        const auto run = cli(dir / "site", {"page.htm"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(readFile(dir / "precious"), "root's own bytes");
        EXPECT_EQ(statOf(dir / "precious").st_mode & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(statOf(dir / "site/page.ht_").st_mode));
        EXPECT_EQ(statOf(dir / "site/page.ht_").st_nlink, 1u);
        EXPECT_EQ(readFile(dir / "site/page.ht_"), kLinePage);
        EXPECT_EQ(readFile(dir / "site/page.htm"), kLineConverted);
    }
}

TEST(HostileFolder, AFolderFifoOrSocketAtTheBackupNameIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a folder, not a file"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "Is a FIFO"},
        {"socket",
         [](const fs::path& p) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
         },
         "Is a socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "page.htm", kLinePage);
        c.make(dir / "page.ht_");
        const auto run = cli(dir.path(), {"page.htm"});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find("Cannot make backup page.ht_: " + std::string(c.reason)), std::string::npos) << run.err;
        EXPECT_EQ(readFile(dir / "page.htm"), kLinePage);
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
}

// Root converting a user's set-user-ID page must not leave a root-owned
// set-user-ID copy of the user's bytes.
TEST(HostileFolder, ABackupHasThePagesOwnerNeverRoots) {
    if (!isRoot()) GTEST_SKIP() << "needs root to own files as another user";
    TempDir dir;
    writeFile(dir / "page.htm", kLinePage);
    ASSERT_EQ(chown((dir / "page.htm").c_str(), kNobody, kWebGroup), 0);
    ASSERT_EQ(chmod((dir / "page.htm").c_str(), 06755), 0);
    const auto run = cli(dir.path(), {"page.htm"});
    ASSERT_EQ(run.code, 0) << run.err;
    for (const char* name : {"page.htm", "page.ht_"}) {
        SCOPED_TRACE(name);
        const auto st = statOf(dir / name);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kWebGroup);
        EXPECT_EQ(st.st_mode & 07777, 06755u);
    }
    EXPECT_EQ(readFile(dir / "page.ht_"), kLinePage);
}

// Temporary files and backups are born 0600, exclusively, not through links,
// and get owner and mode before any content: watched with strace.
TEST(HostileFolder, NewFilesAreCreatedPrivateAndGetTheirModeBeforeAnyContent) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    // A page with one name keeps its own file as its backup; one with two is
    // written back in place, so its backup is a copy.
    for (const char* name : {"page.htm", "twice.htm"}) {
        writeFile(dir / name, kLinePage);
        fs::permissions(dir / name, fs::perms(0640));
    }
    fs::create_hard_link(dir / "twice.htm", dir / "other-name.htm");
    const ino_t before = statOf(dir / "page.htm").st_ino;
    const fs::path log = dir / "strace.log";
    const auto run = cli(
        dir.path(), {"page.htm", "twice.htm"}, "",
        "ASAN_OPTIONS=detect_leaks=0 strace -qq -o " + quote(log.string()) + " -e trace=openat,fchmod,fchown,write ");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(statOf(dir / "page.ht_").st_ino, before);
    EXPECT_EQ(readFile(dir / "page.ht_"), kLinePage);
    EXPECT_EQ(readFile(dir / "twice.ht_"), kLinePage);
    EXPECT_EQ(readFile(dir / "other-name.htm"), kLineConverted);
    const std::string trace = readFile(log);
    const std::regex create(R"re(openat\([^,]+, "\.amperize-[0-9a-z]{8}", ([^,]+), (0\d+)\) = (\d+))re");
    int created = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), create); it != std::sregex_iterator(); ++it) {
        ++created;
        const auto& m = *it;
        EXPECT_NE(m[1].str().find("O_CREAT|O_EXCL"), std::string::npos) << m[0];
        EXPECT_NE(m[1].str().find("O_NOFOLLOW"), std::string::npos) << m[0];
        EXPECT_EQ(m[2].str(), "0600") << m[0];
        // On this descriptor the page's mode comes before the first byte.
        const std::string fd = m[3].str();
        const std::string after = trace.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
        const auto chmod = after.find("fchmod(" + fd + ", 0640)");
        const auto write = after.find("write(" + fd + ", ");
        EXPECT_NE(chmod, std::string::npos) << after;
        EXPECT_LT(chmod, write) << after;
    }
    // page.htm's new content; twice.htm's staging copy and its backup's copy.
    EXPECT_EQ(created, 3) << trace;
}

// A page's backup is the page's own file under a second name. A name given to
// the page by someone else while the run works would make a write-back in
// place change the backup too: such a page is left as it was.
TEST(HostileFolder, ANameAddedToAPageWhileItIsConvertedLeavesItAlone) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    for (const char* name : {"a.htm", "b.htm"}) writeFile(dir / name, kLinePage);
    // While the group's content is flushed (held up two seconds), b.htm gets another name.
    std::thread meddler([&] {
        for (int i = 0; i < 2000 && temporaries(dir.path()).size() < 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fs::create_hard_link(dir / "b.htm", dir / "b-too.htm");
    });
    const auto run = cli(dir.path(), {"a.htm", "b.htm"}, "",
                         "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=syncfs -e "
                         "inject=syncfs:delay_enter=2000000 ");
    meddler.join();
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("b.htm: " + std::string("It changed while it was being converted")), std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(dir / "a.htm"), kLineConverted);
    EXPECT_EQ(readFile(dir / "a.ht_"), kLinePage);
    EXPECT_EQ(readFile(dir / "b.htm"), kLinePage);
    EXPECT_EQ(readFile(dir / "b-too.htm"), kLinePage);
    EXPECT_EQ(readFile(dir / "b.ht_"), kLinePage);
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A plain user may write another user's page through its group, but the
// converted copy would become theirs: refused, the page left as it was.
TEST(HostileFolder, APlainUserCannotTakeOverAnotherUsersPage) {
    if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    fs::create_directory(dir / "shared");
    ASSERT_EQ(chown((dir / "shared").c_str(), 0, kWebGroup), 0);
    fs::permissions(dir / "shared", fs::perms(0775));
    writeFile(dir / "shared/page.htm", kLinePage);
    ASSERT_EQ(chown((dir / "shared/page.htm").c_str(), 0, kWebGroup), 0);
    fs::permissions(dir / "shared/page.htm", fs::perms(0664));
    const auto run = cli(dir / "shared", {"page.htm"}, "", asPlainUser());
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Cannot keep its owner and group (0:4242"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir / "shared/page.htm"), kLinePage);
    EXPECT_EQ(statOf(dir / "shared/page.htm").st_uid, 0u);
    EXPECT_EQ(listFolder(dir / "shared"), std::vector<std::string>{"page.htm"});
}

TEST(HostileFolder, AclsAndExtendedAttributesAreKeptOnThePageAndItsBackup) {
    if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl (acl) is not installed";
    TempDir dir;
    writeFile(dir / "page.htm", kLinePage);
    const fs::path page = dir / "page.htm";
    if (setxattr(page.c_str(), "user.origin", "editor", 6, 0) != 0) GTEST_SKIP() << "no user attributes here";
    ASSERT_EQ(std::system(("setfacl -m u:4243:r " + quote(page.string())).c_str()), 0);
    const auto run = cli(dir.path(), {"page.htm"});
    ASSERT_EQ(run.code, 0) << run.err;
    for (const char* name : {"page.htm", "page.ht_"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        EXPECT_NE(shell("getfacl -cnp " + quote(file.string())).find("user:4243:r--"), std::string::npos);
        char value[16] = {};
        EXPECT_EQ(getxattr(file.c_str(), "user.origin", value, sizeof value), 6);
        EXPECT_STREQ(value, "editor");
    }
    EXPECT_EQ(readFile(page), kLineConverted);
}

// An attribute the user may read but not set (a file capability) cannot be
// carried over: the page is refused rather than stripped.
TEST(HostileFolder, AnAttributeThatCannotBeKeptRefusesThePage) {
    if (!isRoot()) GTEST_SKIP() << "needs root to set a file capability";
    TempDir dir;
    const fs::path page = dir / "page.htm";
    writeFile(page, kLinePage);
    giveToNobody(page);
    const std::uint32_t capability[5] = {0x02000000, 0x400, 0, 0, 0};  // revision 2, one permitted bit
    ASSERT_EQ(setxattr(page.c_str(), "security.capability", capability, sizeof capability, 0), 0);
    const auto run = cli(dir.path(), {"--no-backup", "page.htm"}, "", asPlainUser());
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Cannot keep its extended attribute security.capability"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(page), kLinePage);
    EXPECT_EQ(getxattr(page.c_str(), "security.capability", nullptr, 0), static_cast<ssize_t>(sizeof capability));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A page with two names is written back in place. A kill -9 at any write of
// that write-back leaves the new content complete in the temporary file and
// the old one in the backup; the next run names the temporary file and keeps it.
TEST(HostileFolder, AKillDuringAWriteBackLeavesBothContentsRecoverable) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    std::string old;
    while (old.size() < (3 << 20)) old += "<p>caf\xE9 Malm\xF6</p>\n";
    std::string converted;
    for (std::size_t at = 0; at < old.size(); at += 18) converted += "<p>caf&eacute; Malm&ouml;</p>\r\n";
    for (const int when : {1, 2}) {
        SCOPED_TRACE("killed at write-back write " + std::to_string(when));
        TempDir dir;
        writeFile(dir / "page.htm", old);
        fs::create_hard_link(dir / "page.htm", dir / "other.htm");
        const auto run = cli(dir.path(), {"page.htm"}, "",
                             "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=pwrite64 -e "
                             "inject=pwrite64:signal=SIGKILL:when=" +
                                 std::to_string(when) + " ");
        EXPECT_NE(run.code, 0);
        EXPECT_EQ(readFile(dir / "page.ht_"), old);
        const auto left = temporaries(dir.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(readFile(dir / left[0]), converted);
        EXPECT_EQ(fs::hard_link_count(dir / "page.htm"), 2u);

        writeFile(dir / "unrelated.htm", kLinePage);
        const auto next = cli(dir.path(), {"--no-backup", "unrelated.htm"});
        EXPECT_EQ(next.code, 0);
        EXPECT_NE(next.err.find(left[0] + ": a temporary file left by an interrupted run; kept"), std::string::npos)
            << next.err;
        EXPECT_EQ(temporaries(dir.path()), left);
    }
}

TEST(HostileFolder, RecursionNeverFollowsASymbolicLink) {
    TempDir dir;
    fs::create_directories(dir / "site/sub");
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere/secret.html", kLinePage);
    writeFile(dir / "site/sub/page.html", kLinePage);
    fs::create_symlink(dir / "elsewhere/secret.html", dir / "site/link.html");
    fs::create_directory_symlink(dir / "elsewhere", dir / "site/away");
    const auto run = cli(dir.path(), {"-r", "site"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "1 of 1 file(s) fixed\n");
    EXPECT_NE(run.err.find("site/away: skipped: Is a symbolic link; not followed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("site/link.html: skipped: Is a symbolic link; not followed"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir / "elsewhere/secret.html"), kLinePage);
    EXPECT_EQ(listFolder(dir / "elsewhere"), std::vector<std::string>{"secret.html"});
    EXPECT_EQ(readFile(dir / "site/sub/page.html"), kLineConverted);
}

TEST(HostileFolder, AFolderRecursionCannotReadIsAFailure) {
    if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    fs::create_directories(dir / "site/closed");
    writeFile(dir / "site/open.html", kLinePage);
    writeFile(dir / "site/closed/page.html", kLinePage);
    for (const char* p : {"site", "site/open.html"}) giveToNobody(dir / p);
    fs::permissions(dir / "site/closed", fs::perms(0700));
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    for (const auto& c : {Case{{"-r", "site"}, 1}, Case{{"--check", "-r", "site"}, 2}}) {
        SCOPED_TRACE(c.args.front());
        const auto run = cli(dir.path(), c.args, "", asPlainUser());
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find("Cannot read folder site/closed: Permission denied"), std::string::npos) << run.err;
    }
    EXPECT_EQ(readFile(dir / "site/open.html"), kLineConverted);
    EXPECT_EQ(readFile(dir / "site/closed/page.html"), kLinePage);
}

// One page reached by several names is converted once, so its backup keeps
// the original instead of the first conversion's result.
TEST(HostileFolder, APageReachedTwiceIsConvertedOnce) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        const char* second;
    };
    const Case cases[] = {
        {"the same name", [](const TempDir&) {}, "page.htm"},
        {"a symbolic link", [](const TempDir& d) { fs::create_symlink("page.htm", d / "link.htm"); }, "link.htm"},
        {"a hard link", [](const TempDir& d) { fs::create_hard_link(d / "page.htm", d / "other.htm"); }, "other.htm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "page.htm", "<p>caf\xE9\r</p>\n");
        c.make(dir);
        const auto run = cli(dir.path(), {"page.htm", c.second});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "2 of 2 file(s) fixed\n");
        EXPECT_NE(run.err.find(std::string(c.second) + ": the same page as page.htm, already converted"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(readFile(dir / "page.htm"), "<p>caf&eacute;\r\n</p>\r\n");
        EXPECT_EQ(readFile(dir / "page.ht_"), "<p>caf\xE9\r</p>\n");
    }
}

TEST(HostileFolder, LongAndNonAsciiNamesConvertWithTheRightBackupName) {
    struct Case {
        std::string name, backup;
    };
    const std::string longName = std::string(251, 'x') + ".htm";  // 255 bytes, as long as a name may be
    const Case cases[] = {
        {longName, longName.substr(0, 254) + "_"},
        {"pag\xC3\xA9", "pag_"},      // é is two bytes in UTF-8
        {"caf\xE2\x82\xAC", "caf_"},  // € is three
        {"latin\xE9", "latin_"},      // not UTF-8: the last byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backup);
        TempDir dir;
        writeFile(dir / c.name, kLinePage);
        const auto run = cli(dir.path(), {c.name});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(readFile(dir / c.name), kLineConverted);
        EXPECT_EQ(readFile(dir / c.backup), kLinePage);
        EXPECT_EQ(listFolder(dir.path()).size(), 2u);
    }
}

// The filter ends at the first failed write, even with more input coming forever.
TEST(HostileFolder, TheFilterStopsAtTheFirstWriteFailure) {
    struct Case {
        const char* what;
        std::string command;
    };
    const std::string cliPath = quote(AMPERIZE_CLI);
    const Case cases[] = {
        {"closed pipe", "yes 'caf\xE9' | (trap '' PIPE; " + cliPath + " 2>err; echo $? >code) | head -c 10 >/dev/null"},
        {"full disk", "yes 'caf\xE9' | " + cliPath + " >/dev/full 2>err; echo $? >code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string command = "cd " + quote(dir.path().string()) + " && timeout 30 sh -c " + quote(c.command);
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(readFile(dir / "code"), "1\n");
        EXPECT_NE(readFile(dir / "err").find("amperize-cli: Stream write error: "), std::string::npos)
            << readFile(dir / "err");
    }
}
