// The command line run in process: unchanged pages, backup styles, restore,
// verbose, diff, include and exclude, names from a file, the progress line.
#include "../Pages.h"
#include "../TestSupport.h"
#include "app/Cli.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace testing_support;

namespace {

// Runs the command line inside the test process through amperize::cli::run, with temporary files
// as its three streams and a Console whose other fields a test may set. Each test lays out pages
// in its own TempDir, calls runIn there and compares the exit code, the output and the files left
// behind. runIn moves the whole process into that folder for the length of the run, so two runs
// must not overlap in one process.
struct Result {
    int code = -1;
    std::string out, err;
};

// Reads a stream from its start, since run leaves the position after what it wrote. It also closes
// f, so the caller must not use the stream again.
std::string drain(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, got);
    std::fclose(f);
    return text;
}

// Runs the command line in folder with these arguments and standard input.
Result runIn(const fs::path& folder, std::vector<std::string> args, const std::string& input = "",
             amperize::cli::Console console = {}) {
    // File names in the arguments are relative and come back in messages as given, so the process
    // works from folder and returns to the old one at the end.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    // These streams replace whatever the caller put in console. Its remaining fields, such as term
    // or interrupted, pass through unchanged.
    console.in = std::tmpfile();
    console.out = std::tmpfile();
    console.err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), console.in);
    // Without this the run would start reading at the end of the input and find nothing.
    std::rewind(console.in);
    // The program name takes the first place, as in argv, so tests list only the real arguments.
    args.insert(args.begin(), "amperize-cli");
    Result r;
    r.code = amperize::cli::run(args, console);
    std::fclose(console.in);
    r.out = drain(console.out);
    r.err = drain(console.err);
    fs::current_path(before);
    return r;
}

// Seconds and nanoseconds go into one number, so that a rewrite within the same second can still
// show. If stat fails, the zeroed struct gives 0.
std::int64_t mtimeOf(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// A second run over a site must not replace the original in the backups.
TEST(CliLib, AnUnchangedPageIsLeftAlone) {
    TempDir dir;
    writeFile(dir / "page.htm", kLinePage);
    ASSERT_EQ(runIn(dir.path(), {"page.htm"}).code, 0);
    // Both times are taken after the first run, because the second one must touch neither the page
    // nor its backup.
    const auto converted = mtimeOf(dir / "page.htm");
    const auto backedUp = mtimeOf(dir / "page.ht_");
    const auto again = runIn(dir.path(), {"-v", "page.htm"});
    EXPECT_EQ(again.code, 0);
    // An unchanged page still counts as fixed in the total.
    EXPECT_EQ(again.out, "page.htm: unchanged\n1 of 1 file(s) fixed\n");
    // Had the second run made a backup again, this file would now hold the converted page and the
    // original would be lost.
    EXPECT_EQ(readFile(dir / "page.ht_"), kLinePage);
    EXPECT_EQ(mtimeOf(dir / "page.htm"), converted);
    EXPECT_EQ(mtimeOf(dir / "page.ht_"), backedUp);

    // Nothing to change needs no write access either.
    writeFile(dir / "clean.htm", "<p>plain</p>\r\n");
    // The list below also shows that an unchanged page gets no backup: there is no clean.ht_.
    chmod((dir / "clean.htm").c_str(), 0444);
    EXPECT_EQ(runIn(dir.path(), {"clean.htm"}).code, 0);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"clean.htm", "page.ht_", "page.htm"}));
}

// Each case converts two different pages under the same name. Only the second run tells the styles
// apart: a simple backup is replaced, while numbered ones add up.
TEST(CliLib, BackupStyles) {
    struct Case {
        std::vector<std::string> args;
        std::string versionControl;
        std::vector<std::string> files;  // after two runs, each over a changed page
    };
    const Case cases[] = {
        {{}, "", {"p.ht_", "p.htm"}},
        {{"--backup"}, "", {"p.ht_", "p.htm"}},  // existing, and none exist: simple
        {{"--backup=numbered"}, "", {"p.htm", "p.htm.~1~", "p.htm.~2~"}},
        {{"--backup=t"}, "", {"p.htm", "p.htm.~1~", "p.htm.~2~"}},
        {{"--backup=none"}, "", {"p.htm"}},
        {{"--backup=off"}, "", {"p.htm"}},
        {{"--no-backup"}, "numbered", {"p.htm"}},
        {{}, "numbered", {"p.htm", "p.htm.~1~", "p.htm.~2~"}},
        {{"--backup"}, "numbered", {"p.htm", "p.htm.~1~", "p.htm.~2~"}},
        {{"--backup=simple"}, "numbered", {"p.ht_", "p.htm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " VERSION_CONTROL=" + c.versionControl);
        TempDir dir;
        amperize::cli::Console console;
        // The cases show which setting wins: --backup=simple and --no-backup override this value,
        // while a bare --backup or no option at all follows it.
        console.versionControl = c.versionControl;
        auto args = c.args;
        args.push_back("p.htm");
        // The \xE9 gives the run something to convert, without which no backup would be made. The
        // words "one" and "two" tell the backups apart later.
        writeFile(dir / "p.htm", "one \xE9");
        ASSERT_EQ(runIn(dir.path(), args, "", console).code, 0);
        writeFile(dir / "p.htm", "two \xE9");
        ASSERT_EQ(runIn(dir.path(), args, "", console).code, 0);
        EXPECT_EQ(listFolder(dir.path()), c.files);
        // Three names mean the page and two numbered backups, of which ~1~ is the older.
        if (c.files.size() == 3) {
            EXPECT_EQ(readFile(dir / "p.htm.~1~"), "one \xE9");
            EXPECT_EQ(readFile(dir / "p.htm.~2~"), "two \xE9");
        }
    }
    // existing: numbered once numbered backups are there.
    TempDir dir;
    writeFile(dir / "p.htm", "three \xE9");
    // A single numbered backup is enough to switch to numbering, which goes on from the highest
    // number: 4 gives 5, not 1.
    writeFile(dir / "p.htm.~4~", "old");
    ASSERT_EQ(runIn(dir.path(), {"--backup=existing", "p.htm"}).code, 0);
    EXPECT_EQ(readFile(dir / "p.htm.~5~"), "three \xE9");
    const auto bad = runIn(dir.path(), {"--backup=sometimes", "p.htm"});
    EXPECT_EQ(bad.code, 2);
    // rfind with position 0 can match only at the very start, so this checks how the message
    // begins.
    EXPECT_EQ(bad.err.rfind("amperize-cli: invalid argument 'sometimes' for '--backup'", 0), 0u) << bad.err;
}

TEST(CliLib, RestorePutsTheBackupBack) {
    TempDir dir;
    writeFile(dir / "a.htm", kLinePage);
    writeFile(dir / "n.htm", "first \xE9");
    ASSERT_EQ(runIn(dir.path(), {"a.htm"}).code, 0);
    ASSERT_EQ(runIn(dir.path(), {"--backup=numbered", "n.htm"}).code, 0);
    // A new page before the second run leaves "first" in n.htm.~1~ and "second" in n.htm.~2~.
    writeFile(dir / "n.htm", "second \xE9");
    ASSERT_EQ(runIn(dir.path(), {"--backup=numbered", "n.htm"}).code, 0);

    const auto simple = runIn(dir.path(), {"--restore", "-v", "a.htm"});
    EXPECT_EQ(simple.code, 0);
    EXPECT_EQ(simple.out, "a.htm: restored from a.ht_\n1 of 1 file(s) restored\n");
    EXPECT_EQ(readFile(dir / "a.htm"), kLinePage);
    EXPECT_EQ(readFile(dir / "a.ht_"), kLinePage);  // kept

    // With several numbered backups, the one with the highest number is restored.
    EXPECT_EQ(runIn(dir.path(), {"--restore", "--backup=numbered", "n.htm"}).code, 0);
    EXPECT_EQ(readFile(dir / "n.htm"), "second \xE9");

    // The page itself exists, so the failure can come only from the lack of none.ht_.
    writeFile(dir / "none.htm", "x");
    const auto missing = runIn(dir.path(), {"--restore", "none.htm"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("Cannot restore none.htm: It has no backup to restore: none.ht_ does not exist"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.out, "0 of 1 file(s) restored\n");
}

// One page changes, one needs no change and one name is a folder. Only the failure lowers the
// count, to 2 of 3, and turns the exit status to 1.
TEST(CliLib, VerboseSaysWhatHappenedToEachFile) {
    TempDir dir;
    writeFile(dir / "a.htm", "caf\xE9\n");
    writeFile(dir / "b.htm", "plain\r\n");
    fs::create_directory(dir / "c.htm");
    const auto run = runIn(dir.path(), {"-v", "--no-backup", "a.htm", "b.htm", "c.htm"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out,
              "a.htm: converted (1 characters, 1 line breaks, windows-1252)\n"
              "b.htm: unchanged\n"
              "c.htm: failed: Is a folder (use --recursive to convert the pages in it)\n"
              "2 of 3 file(s) fixed\n");
}

TEST(CliLib, DiffChangesNothingAndPatchGivesTheConvertedPage) {
    if (std::system("command -v patch >/dev/null && command -v diff >/dev/null") != 0)
        GTEST_SKIP() << "diff or patch is not installed";
    TempDir dir;
    // The first line needs only a new line break, the second only an entity, and the third must
    // come through the patch without gaining a break.
    const std::string page = "<p>one</p>\n<p>caf\xE9</p>\r\n<p>three</p>";  // no final line break
    writeFile(dir / "page.htm", page);
    writeFile(dir / "clean.htm", "<p>plain</p>\r\n");
    const auto run = runIn(dir.path(), {"--diff", "page.htm", "clean.htm"});
    // As with diff itself, 1 means that differences were found, not that the run failed.
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out.rfind("--- page.htm\n+++ page.htm\n", 0), 0u) << run.out;
    EXPECT_EQ(readFile(dir / "page.htm"), page);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"clean.htm", "page.htm"}));

    writeFile(dir / "page.diff", run.out);
    // Both header lines name page.htm without a folder, so -p0 in this folder finds the file to
    // patch.
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && patch -s -p0 < page.diff").c_str()), 0);
    EXPECT_EQ(readFile(dir / "page.htm"), "<p>one</p>\r\n<p>caf&eacute;</p>\r\n<p>three</p>");
    EXPECT_EQ(runIn(dir.path(), {"--diff", "clean.htm"}).code, 0);
}

TEST(CliLib, IncludeAndExcludeUnderAFolder) {
    TempDir dir;
    fs::create_directories(dir / "site/sub");
    for (const char* name : {"a.html", "b.HTM", "c.php", "sub/d.htm", "sub/skip.htm"})
        writeFile(dir / "site" / name, kLinePage);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // An --include pattern takes the place of the usual page names instead of adding to them, so
    // *.php alone drops a.html. --exclude narrows the usual choice.
    const Case cases[] = {
        {{}, "site/a.html\nsite/b.HTM\nsite/sub/d.htm\nsite/sub/skip.htm\n"},
        {{"--include=*.php"}, "site/c.php\n"},
        {{"--include=*.php", "--include=*.html"}, "site/a.html\nsite/c.php\n"},
        {{"--exclude=skip*"}, "site/a.html\nsite/b.HTM\nsite/sub/d.htm\n"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // --check writes nothing, so every case can use the same folder, and its report has a line
        // for each page visited.
        args.insert(args.end(), {"--check", "-r", "site"});
        const auto run = runIn(dir.path(), args);
        std::string names;
        // Keeps each line up to its first colon: "site/a.html: 2 ..." gives "site/a.html". The
        // next line starts after the line feed.
        for (std::size_t at = 0; at < run.out.size();) {
            const auto end = run.out.find('\n', at);
            names += run.out.substr(at, run.out.find(':', at) - at) + "\n";
            at = end + 1;
        }
        EXPECT_EQ(names, c.out) << testing::PrintToString(c.args);
    }
}

TEST(CliLib, NamesFromAFileOrStandardInput) {
    TempDir dir;
    for (const char* name : {"a.htm", "b c.htm", "d.htm"}) writeFile(dir / name, kLinePage);
    writeFile(dir / "list", "a.htm\nb c.htm\n");
    // The two names in the list add to the one on the command line, which makes three. The space
    // in "b c.htm" must not split that name.
    EXPECT_EQ(runIn(dir.path(), {"--no-backup", "--files-from=list", "d.htm"}).out, "3 of 3 file(s) fixed\n");
    for (const char* name : {"a.htm", "b c.htm", "d.htm"}) writeFile(dir / name, kLinePage);
    // The length is given because a plain literal would end at the first NUL: 6 bytes for a.htm
    // and 8 for b c.htm, each with its NUL, make 14.
    const auto nul = runIn(dir.path(), {"--no-backup", "-0", "--files-from=-"}, std::string("a.htm\0b c.htm\0", 14));
    EXPECT_EQ(nul.out, "2 of 2 file(s) fixed\n");
    EXPECT_EQ(readFile(dir / "b c.htm"), kLineConverted);
    EXPECT_EQ(readFile(dir / "d.htm"), kLinePage);
}

TEST(CliLib, TheProgressLineOnlyOnATerminalThatCanShowIt) {
    TempDir dir;
    std::string big;
    while (big.size() < (3 << 20)) big += kLinePage;
    struct Case {
        bool terminal;
        std::string term;
        std::vector<std::string> extra;
        bool drawn;
    };
    const Case cases[] = {
        {true, "xterm", {}, true},
        {true, "xterm", {"-q"}, false},
        {true, "dumb", {}, false},
        {false, "xterm", {}, false},
    };
    for (const auto& c : cases) {
        // The run before has converted the page, so each case needs it written afresh.
        writeFile(dir / "big.htm", big);
        amperize::cli::Console console;
        console.errIsTerminal = c.terminal;
        console.term = c.term;
        auto args = c.extra;
        args.insert(args.end(), {"--no-backup", "big.htm", "big.htm"});
        const auto run = runIn(dir.path(), args, "", console);
        // An escape character in the error output is the sign that the line was drawn.
        EXPECT_EQ(run.err.find('\033') != std::string::npos, c.drawn) << c.term << testing::PrintToString(c.extra);
    }
}

TEST(CliLib, UsageErrorsSayWhoIsSpeaking) {
    TempDir dir;
    // An unknown option, an unknown encoding, two modes that exclude each other, and -0 without
    // --files-from.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--encoding=nope", "x.htm"}, {"--check", "--diff", "x.htm"}, {"-0", "x.htm"}}) {
        const auto run = runIn(dir.path(), args);
        EXPECT_EQ(run.code, 2) << testing::PrintToString(args);
        EXPECT_EQ(run.err.rfind("amperize-cli: ", 0), 0u) << run.err;
    }
}

// Ctrl+C: the run stops through the progress callback's answer, leaving the page.
TEST(CliLib, AnInterruptionLeavesThePageItWasOn) {
    TempDir dir;
    writeFile(dir / "page.htm", kLinePage);
    // The flag is set before the run starts, so no real signal has to be timed. The type is the
    // one a signal handler may write to.
    volatile std::sig_atomic_t signal = SIGINT;
    amperize::cli::Console console;
    console.interrupted = &signal;
    const auto run = runIn(dir.path(), {"page.htm"}, "", console);
    // The shell's convention for a process ended by a signal: 128 + 2 = 130.
    EXPECT_EQ(run.code, 128 + SIGINT);
    EXPECT_EQ(readFile(dir / "page.htm"), kLinePage);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"page.htm"});
}
