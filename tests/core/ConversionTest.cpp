// File conversion: backups, the atomic save and every way it can fail.
#include "core/Conversion.h"

#include "../Pages.h"
#include "../TestSupport.h"
#include "core/FileError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

using namespace amperize;
using namespace testing_support;

namespace {

ConvertResult convertOne(const fs::path& file, bool backup = true) {
    ConversionRun backups;
    ConvertOptions options;
    options.backup = backup;
    return convertFile(file, options, backups);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(Conversion, BackupNameReplacesTheLastCharacter) {
    EXPECT_EQ(backupName("/web/index.html"), fs::path("/web/index.htm_"));
    EXPECT_EQ(backupName("page.htm"), fs::path("page.ht_"));
}

TEST(Conversion, ConvertsInPlaceAndBacksUpTheOldBytes) {
    TempDir dir;
    writeFile(dir / "index.html", kPage);
    fs::permissions(dir / "index.html", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto oldTime = fs::last_write_time(dir / "index.html") - std::chrono::hours(24);
    fs::last_write_time(dir / "index.html", oldTime);

    const auto result = convertOne(dir / "index.html");
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.replaced, 3u);
    EXPECT_EQ(readFile(dir / "index.html"), kConverted);
    EXPECT_EQ(readFile(dir / "index.htm_"), kPage);
#ifndef _WIN32  // mode bits are POSIX's
    EXPECT_EQ(fs::status(dir / "index.html").permissions(), fs::status(dir / "index.htm_").permissions());
    EXPECT_EQ(fs::status(dir / "index.html").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    EXPECT_EQ(fs::last_write_time(dir / "index.htm_"), oldTime);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"index.htm_", "index.html"}));
}

TEST(Conversion, WithoutBackupWritesNoOtherFile) {
    TempDir dir;
    writeFile(dir / "a.htm", kPage);
    ASSERT_TRUE(convertOne(dir / "a.htm", false).ok);
    EXPECT_EQ(readFile(dir / "a.htm"), kConverted);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"a.htm"});
}

TEST(Conversion, EmptyFileStaysEmpty) {
    TempDir dir;
    writeFile(dir / "e.htm", "");
    ASSERT_TRUE(convertOne(dir / "e.htm").ok);
    EXPECT_EQ(readFile(dir / "e.htm"), "");
    EXPECT_EQ(readFile(dir / "e.ht_"), "");
}

TEST(Conversion, LoadedTextAndStreamGiveTheSameBytes) {
    TempDir dir;
    std::mt19937 rng(7);
    std::string input;
    for (int i = 0; i < 200000; ++i) input += static_cast<char>(rng() % 4 ? 'a' + rng() % 26 : rng() % 256);
    writeFile(dir / "s.htm", input);
    writeFile(dir / "t.htm", input);

    // Random bytes look binary: both ways are told to convert them as Windows-1252 all the same.
    ConvertOptions options;
    options.encoding.forced = Encoding::Windows1252;
    options.encoding.force = true;
    ConversionRun run;
    ASSERT_TRUE(convertFile(dir / "s.htm", options, run).ok);
    WorkingText text;
    text.LoadFromFile(dir / "t.htm");
    ConversionRun backups;
    std::size_t lastDone = 0, steps = 0;
    const auto result =
        convertLoadedText(text, dir / "t.htm", options, backups, [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(total, text.Count());
            lastDone = done;
            ++steps;
            return true;
        });
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_FALSE(text.Modified());
    EXPECT_EQ(steps, text.Count());
    EXPECT_EQ(lastDone, text.Count());
    EXPECT_EQ(readFile(dir / "t.htm"), readFile(dir / "s.htm"));
    EXPECT_EQ(readFile(dir / "t.ht_"), input);
    EXPECT_EQ(readFile(dir / "s.ht_"), input);
}

TEST(Conversion, RefusesABackupNamedLikeTheFileItself) {
    TempDir dir;
    writeFile(dir / "page.ht_", kPage);
    const auto result = convertOne(dir / "page.ht_");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.reason.find("the backup name is the file's own name"), std::string::npos);
    EXPECT_EQ(readFile(dir / "page.ht_"), kPage);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"page.ht_"});
    // Without a backup asked for there is nothing to refuse.
    EXPECT_TRUE(convertOne(dir / "page.ht_", false).ok);
}

TEST(Conversion, NeverOverwritesABackupWrittenEarlierInTheRun) {
    TempDir dir;
    writeFile(dir / "a.htm", "first \xE9");
    writeFile(dir / "a.htx", "second \xE9");
    ConversionRun backups;
    ConvertOptions options;
    ASSERT_TRUE(convertFile(dir / "a.htm", options, backups).ok);
    const auto clash = convertFile(dir / "a.htx", options, backups);
    EXPECT_FALSE(clash.ok);
    EXPECT_NE(clash.reason.find("already holds the backup"), std::string::npos);
    EXPECT_EQ(readFile(dir / "a.htx"), "second \xE9");
    EXPECT_EQ(readFile(dir / "a.ht_"), "first \xE9");

    // The same file again, spelled another way, is not converted twice: that
    // would overwrite its own backup with converted text.
    const auto again = convertFile(dir.path() / "." / "a.htm", options, backups);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.samePageAs, dir / "a.htm");
    EXPECT_EQ(readFile(dir / "a.ht_"), "first \xE9");
    // A new run leaves a converted page, and so its backup, alone; a page
    // changed since is backed up afresh.
    ConversionRun nextRun;
    const auto second = convertFile(dir / "a.htm", options, nextRun);
    EXPECT_TRUE(second.ok && second.unchanged);
    EXPECT_EQ(readFile(dir / "a.ht_"), "first \xE9");
    writeFile(dir / "a.htm", "edited \xE9");
    ConversionRun thirdRun;
    EXPECT_TRUE(convertFile(dir / "a.htm", options, thirdRun).ok);
    EXPECT_EQ(readFile(dir / "a.ht_"), "edited \xE9");
}

TEST(Conversion, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    fs::create_directory(dir / "folder.htm");
    const auto missing = convertOne(dir / "missing.htm");
    EXPECT_TRUE(startsWith(missing.reason, "Cannot open file " + (dir / "missing.htm").string() + ": "));
    const auto folder = convertOne(dir / "folder.htm");
    EXPECT_FALSE(folder.ok);
    EXPECT_NE(folder.reason.find("folder"), std::string::npos) << folder.reason;
// Not on Windows: its file systems have no FIFOs.
#ifndef _WIN32
    // A FIFO with no writer would block a reader for ever; it must be refused unread.
    ASSERT_EQ(mkfifo((dir / "fifo.htm").c_str(), 0666), 0);
    const auto fifo = convertOne(dir / "fifo.htm");
    EXPECT_FALSE(fifo.ok);
    EXPECT_NE(fifo.reason.find("FIFO"), std::string::npos) << fifo.reason;
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"fifo.htm", "folder.htm"}));
#else
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"folder.htm"}));
#endif
}

TEST(Conversion, HandlesPathsLongerThan255Characters) {
    TempDir dir;
    fs::path deep = dir.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    const fs::path file = deep / (std::string(100, 'n') + ".htm");
    ASSERT_GT(file.string().size(), 255u);
    writeFile(file, kPage);
    const auto result = convertOne(file);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(readFile(file), kConverted);
    EXPECT_EQ(readFile(backupName(file)), kPage);
}

// Not on Windows: symbolic links there need a privilege, and mode bits and
// RLIMIT_FSIZE are POSIX's (tests/windows covers Windows' own refusals).
#ifndef _WIN32
TEST(Conversion, ASymbolicLinkStaysALinkAndItsTargetIsConverted) {
    TempDir dir;
    fs::create_directory(dir / "real");
    writeFile(dir / "real" / "page.htm", kPage);
    fs::create_symlink(dir / "real" / "page.htm", dir / "link.htm");
    ASSERT_TRUE(convertOne(dir / "link.htm", false).ok);
    EXPECT_TRUE(fs::is_symlink(dir / "link.htm"));
    EXPECT_EQ(readFile(dir / "real" / "page.htm"), kConverted);
    EXPECT_EQ(listFolder(dir / "real"), std::vector<std::string>{"page.htm"});
}

TEST(Conversion, AHardLinkKeepsItsLinks) {
    TempDir dir;
    writeFile(dir / "a.htm", kPage);
    fs::create_hard_link(dir / "a.htm", dir / "b.htm");
    ASSERT_TRUE(convertOne(dir / "a.htm", false).ok);
    EXPECT_EQ(fs::hard_link_count(dir / "a.htm"), 2u);
    EXPECT_EQ(readFile(dir / "b.htm"), kConverted);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"a.htm", "b.htm"}));
}

// Permission failures are made real by dropping to an unprivileged user,
// since root's writes are not stopped by permission bits.
TEST(Conversion, ReadOnlyFileOrFolderIsNotConverted) {
    TempDir dir;
    fs::create_directory(dir / "ro");
    writeFile(dir / "ro" / "locked.htm", kPage);
    writeFile(dir / "readonly.htm", kPage);
    giveToNobody(dir / "ro");
    giveToNobody(dir / "ro" / "locked.htm");
    giveToNobody(dir / "readonly.htm");
    fs::permissions(dir / "readonly.htm", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);

    const int code = runUnprivileged([&] {
        const auto file = convertOne(dir / "readonly.htm");
        const auto folder = convertOne(dir / "ro" / "locked.htm", false);
        const bool fileOk =
            !file.ok && startsWith(file.reason, "Cannot create file " + (dir / "readonly.htm").string());
        const bool folderOk =
            !folder.ok && startsWith(folder.reason, "Cannot create file " + (dir / "ro" / "locked.htm").string());
        return (fileOk ? 0 : 1) | (folderOk ? 0 : 2);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(dir / "readonly.htm"), kPage);
    EXPECT_EQ(readFile(dir / "ro" / "locked.htm"), kPage);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"readonly.htm", "ro"}));
    EXPECT_EQ(listFolder(dir / "ro"), std::vector<std::string>{"locked.htm"});
}

TEST(Conversion, AWriteFailureMidwayLeavesTheFileAndNoTemporary) {
    TempDir dir;
    std::string big;
    while (big.size() < 400000) big += kPage;
    writeFile(dir / "big.htm", big);
    giveToNobody(dir / "big.htm");
    // A file-size limit makes the write fail part way, as a full disk would.
    const int code = runUnprivileged([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const auto result = convertOne(dir / "big.htm", false);
        return !result.ok && startsWith(result.reason, "Stream write error: ") ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(dir / "big.htm"), big);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"big.htm"});
}
#endif

// Not on Windows: among the changes made meanwhile are symbolic links, which need a privilege there.
#ifndef _WIN32
// Another process at work on the page while it is converted: the page is left
// as it now is and nothing else is written. The progress callback makes the
// change at a known point of the conversion.
TEST(Conversion, APageChangedDuringTheConversionIsLeftAsItNowIs) {
    struct Case {
        const char* what;
        bool twoNames;
        std::function<void(const TempDir&)> change;
    };
    const Case cases[] = {
        {"data appended", false, [](const TempDir& d) { std::ofstream(d / "page.htm", std::ios::app) << "more"; }},
        {"swapped for a symbolic link", true,
         [](const TempDir& d) {
             fs::rename(d / "page.htm", d / "moved.htm");
             fs::create_symlink(d / "victim.txt", d / "page.htm");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "page.htm", kPage);
        // A file with two names, which a write-back through a swapped name would hit.
        writeFile(dir / "victim.txt", "not a page");
        fs::create_hard_link(dir / "victim.txt", dir / "victim2.txt");
        if (c.twoNames) fs::create_hard_link(dir / "page.htm", dir / "alias.htm");
        ConversionRun run;
        ConvertOptions options;
        options.backup = false;
        bool changed = false;
        const auto result = convertFile(dir / "page.htm", options, run, [&](std::uint64_t, std::uint64_t) {
            if (!changed) c.change(dir);
            changed = true;
            return true;
        });
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, kChangedReason);
        EXPECT_EQ(readFile(dir / "victim.txt"), "not a page");
        EXPECT_EQ(readFile(dir / "page.htm"), c.twoNames ? "not a page" : kPage + "more");
        for (const auto& name : listFolder(dir.path())) EXPECT_EQ(name.find(".amperize-"), std::string::npos);
    }

    // The window converts what it loaded: a page changed since then is left too.
    TempDir dir;
    writeFile(dir / "page.htm", kPage);
    WorkingText text;
    text.LoadFromFile(dir / "page.htm");
    std::ofstream(dir / "page.htm", std::ios::app) << "more";
    ConversionRun run;
    const auto result = convertLoadedText(text, dir / "page.htm", {}, run);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, kChangedReason);
    EXPECT_EQ(readFile(dir / "page.htm"), kPage + "more");
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"page.htm"});
}
#endif

// Not on Windows: making a symbolic link there needs a privilege.
#ifndef _WIN32
// A page found under a folder is opened without following any link below that
// folder, so a folder swapped for a link after the walk leads nowhere.
TEST(Conversion, APageFoundUnderAFolderIsNeverReachedThroughALink) {
    TempDir dir;
    fs::create_directories(dir / "site");
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere/page.html", kPage);
    fs::create_directory_symlink(dir / "elsewhere", dir / "site/sub");
    fs::create_symlink(dir / "elsewhere/page.html", dir / "site/link.html");
    ConversionRun run;
    for (const char* name : {"sub/page.html", "link.html"}) {
        SCOPED_TRACE(name);
        const auto result = convertFile(PageName(dir / "site" / name, dir / "site"), {}, run);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.reason.find("Is a symbolic link; not followed"), std::string::npos) << result.reason;
        EXPECT_FALSE(countReplaceable(PageName(dir / "site" / name, dir / "site"), EncodingChoice{}).ok);
    }
    EXPECT_EQ(readFile(dir / "elsewhere/page.html"), kPage);
    EXPECT_EQ(listFolder(dir / "elsewhere"), std::vector<std::string>{"page.html"});
}
#endif

// A progress callback that answers "stop" ends the conversion, leaving the page.
TEST(Conversion, AStopFromTheProgressCallbackLeavesThePage) {
    TempDir dir;
    std::string big;
    while (big.size() < (1 << 20)) big += kPage;
    writeFile(dir / "page.htm", big);
    ConversionRun run;
    const auto result = convertFile(dir / "page.htm", {}, run, [](std::uint64_t, std::uint64_t) { return false; });
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(readFile(dir / "page.htm"), big);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"page.htm"});
}

// Not on Windows: the page's old time is put back with utimensat.
#ifndef _WIN32
// Encodings decided ahead on another thread are used only for the very bytes
// they were decided for. A page rewritten after its decision, to the same size
// and with its old time put back, is decided again: here the Windows-1252 page
// became UTF-8, and converting it as Windows-1252 would garble it.
TEST(Conversion, ADecisionMadeAheadIsUsedOnlyForTheSameBytes) {
    TempDir dir;
    const std::string latin = "<p>caf\xE9 cr\xE8me!!</p>\n";
    const std::string utf8 = "<p>caf\xC3\xA9 cr\xC3\xA8me</p>\n";
    ASSERT_EQ(latin.size(), utf8.size());
    writeFile(dir / "a.htm", kLinePage);
    writeFile(dir / "b.htm", latin);
    struct stat before {};
    ASSERT_EQ(stat((dir / "b.htm").c_str(), &before), 0);

    ConversionRun run([](ConvertResult) {});
    run.lookAhead({dir / "a.htm", dir / "b.htm"}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both decided by then
    writeFile(dir / "b.htm", utf8);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "b.htm").c_str(), times, 0), 0);

    ConvertOptions options;
    options.backup = false;
    for (const char* name : {"a.htm", "b.htm"}) {
        const auto result = convertFile(dir / name, options, run);
        EXPECT_TRUE(result.pending) << name << ": " << result.reason;
    }
    run.finish();
    EXPECT_EQ(readFile(dir / "a.htm"), kLineConverted);
    EXPECT_EQ(readFile(dir / "b.htm"), "<p>caf&eacute; cr&egrave;me</p>\r\n");
}
#endif
