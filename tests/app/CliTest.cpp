// amperize-cli driven as a user's shell would: arguments, output, exit status, files.
#include "../Pages.h"
#include "../TestSupport.h"
#include "CliRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

// Drives the built amperize-cli program from outside, so that argument parsing, standard streams,
// exit status and files are tested together. Most tests lay out pages in a TempDir, run cli()
// there and compare the result with the files afterwards. The exit status is 0 for success, 1 when
// a file failed or --check found something to change, and 2 for a usage error or a file that
// --check could not read. The last test starts the program itself, because it needs a terminal as
// standard input.
TEST(Cli, ConvertsEachFileWithItsBackupAndCountsThem) {
    TempDir dir;
    writeFile(dir / "a.htm", kLinePage);
    writeFile(dir / "with space.html", kLinePage);
    writeFile(dir / "-dash.htm", kLinePage);
    const auto run = cli(dir.path(), {"a.htm", "with space.html", "--", "-dash.htm"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "3 of 3 file(s) fixed\n");
    EXPECT_EQ(run.err, "");
    for (const char* name : {"a.htm", "with space.html", "-dash.htm"}) EXPECT_EQ(readFile(dir / name), kLineConverted);
    EXPECT_EQ(readFile(dir / "a.ht_"), kLinePage);
    EXPECT_EQ(readFile(dir / "with space.htm_"), kLinePage);

    writeFile(dir / "b.htm", "x\ny");
    const auto quiet = cli(dir.path(), {"--no-backup", "--keep-line-breaks", "-q", "b.htm"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(readFile(dir / "b.htm"), "x\ny");
    EXPECT_FALSE(fs::exists(dir / "b.ht_"));
}

TEST(Cli, ReportsEachFailureAndGoesOn) {
    TempDir dir;
    writeFile(dir / "one.htm", kLinePage);
    // The last character of the extension becomes an underscore in a backup's name, and here it
    // already is one.
    writeFile(dir / "page.ht_", kLinePage);  // its backup would be itself
    writeFile(dir / "two.htm", kLinePage);
    writeFile(dir / "two.htx", kLinePage);  // shares two.ht_ with two.htm
    fs::create_directory(dir / "folder");
    // Opening a pipe that has no writer would normally block, so this name also shows that the run
    // does not hang.
    mkfifo((dir / "pipe.htm").c_str(), 0666);
    const auto run =
        cli(dir.path(), {"one.htm", "missing.htm", "page.ht_", "folder", "pipe.htm", "two.htm", "two.htx"});
    EXPECT_EQ(run.code, 1);
    // Seven names are given and five of them fail, which leaves one.htm and two.htm.
    EXPECT_EQ(run.out, "2 of 7 file(s) fixed\n");
    for (const char* name : {"missing.htm", "page.ht_", "folder", "pipe.htm", "two.htx"})
        EXPECT_NE(run.err.find("Some error ocurred when converting file " + std::string(name) + ": "),
                  std::string::npos)
            << name << "\n"
            << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos);
    EXPECT_EQ(readFile(dir / "one.htm"), kLineConverted);
    EXPECT_EQ(readFile(dir / "two.htm"), kLineConverted);
    EXPECT_EQ(readFile(dir / "page.ht_"), kLinePage);
    EXPECT_EQ(readFile(dir / "two.htx"), kLinePage);
    // two.htm comes first and its original is kept here. Converting two.htx as well would have
    // overwritten that backup, so it is refused.
    EXPECT_EQ(readFile(dir / "two.ht_"), kLinePage);
    // The exact list also shows that no temporary file stays behind after a failure.
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"folder", "one.ht_", "one.htm", "page.ht_", "pipe.htm",
                                                                "two.ht_", "two.htm", "two.htx"}));
}

TEST(Cli, ReadOnlyFileFailsForAnUnprivilegedUser) {
    TempDir dir;
    writeFile(dir / "ro.htm", kLinePage);
    writeFile(dir / "rw.htm", kLinePage);
    // When the tests run as root, the child below is another user and could not write even rw.htm
    // unless it owned it.
    giveToNobody(dir / "ro.htm");
    giveToNobody(dir / "rw.htm");
    fs::permissions(dir / "ro.htm", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Permission bits do not stop root, so the run happens in a child process without privileges.
    // A failed EXPECT there would not reach this process, so the child answers through its exit
    // status: 0 for as expected, 1 for not.
    const int code = runUnprivileged([&] {
        const auto run = cli(dir.path(), {"--no-backup", "ro.htm", "rw.htm"});
        const bool ok = run.code == 1 && run.out == "1 of 2 file(s) fixed\n" &&
                        run.err.find("Cannot create file ro.htm: Permission denied") != std::string::npos;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(dir / "ro.htm"), kLinePage);
    EXPECT_EQ(readFile(dir / "rw.htm"), kLineConverted);
}

TEST(Cli, RecursiveWalksPagesInSortedOrder) {
    TempDir dir;
    fs::create_directories(dir / "site" / "sub");
    // The files are made out of order, so the sorted report below does not simply repeat the order
    // of creation. The upper-case .HTM counts as a page, notes.txt does not.
    writeFile(dir / "site" / "b.HTM", kLinePage);
    writeFile(dir / "site" / "a.html", kLinePage);
    writeFile(dir / "site" / "sub" / "c.htm", kLinePage);
    writeFile(dir / "site" / "notes.txt", kLinePage);
    const auto run = cli(dir.path(), {"--check", "-r", "site"});
    EXPECT_EQ(run.code, 1);
    // The 2 stands for ö and é in kLinePage, and the one line break is its lone LF.
    EXPECT_EQ(run.out,
              "site/a.html: 2 (windows-1252, detected), 1 line breaks\n"
              "site/b.HTM: 2 (windows-1252, detected), 1 line breaks\n"
              "site/sub/c.htm: 2 (windows-1252, detected), 1 line breaks\n");

    // Without -r a folder is a failure of that name, not a usage error, and the message points to
    // the option.
    const auto noFlag = cli(dir.path(), {"site"});
    EXPECT_EQ(noFlag.code, 1);
    EXPECT_NE(noFlag.err.find("--recursive"), std::string::npos);

    const auto convert = cli(dir.path(), {"-r", "--no-backup", "site"});
    EXPECT_EQ(convert.code, 0) << convert.err;
    EXPECT_EQ(convert.out, "3 of 3 file(s) fixed\n");
    EXPECT_EQ(readFile(dir / "site" / "sub" / "c.htm"), kLineConverted);
    EXPECT_EQ(readFile(dir / "site" / "notes.txt"), kLinePage);
}

TEST(Cli, CheckWritesNothingAndSaysWhatItFound) {
    TempDir dir;
    writeFile(dir / "dirty.htm", kLinePage);
    // The entity is already written out and the break is CR LF, so nothing is left to change.
    writeFile(dir / "clean.htm", "<p>&eacute;</p>\r\n");
    writeFile(dir / "breaks.htm", "<p>&eacute;</p>\n");  // only a line break to change
    EXPECT_EQ(cli(dir.path(), {"--check", "clean.htm"}).code, 0);
    const auto dirty = cli(dir.path(), {"--check", "clean.htm", "dirty.htm"});
    EXPECT_EQ(dirty.code, 1);
    EXPECT_EQ(
        dirty.out,
        "clean.htm: 0 (windows-1252, detected), 0 line breaks\ndirty.htm: 2 (windows-1252, detected), 1 line breaks\n");
    const auto breaks = cli(dir.path(), {"--check", "breaks.htm"});
    EXPECT_EQ(breaks.code, 1);
    EXPECT_EQ(breaks.out, "breaks.htm: 0 (windows-1252, detected), 1 line breaks\n");
    // With the breaks kept, the lone LF no longer counts as a change and the status drops from 1
    // to 0.
    EXPECT_EQ(cli(dir.path(), {"--check", "--keep-line-breaks", "breaks.htm"}).code, 0);
    // A file that cannot be read gives 2 here, since 1 already means that changes were found.
    EXPECT_EQ(cli(dir.path(), {"--check", "missing.htm"}).code, 2);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"breaks.htm", "clean.htm", "dirty.htm"}));
    EXPECT_EQ(readFile(dir / "dirty.htm"), kLinePage);
}

TEST(Cli, FiltersStandardInputToStandardOutput) {
    TempDir dir;
    // The length is needed because the first byte is NUL, at which a plain literal would end.
    const std::string binary = std::string("\0\xFF\xE9\r\x80\n", 6);
    // No name at all and a single "-" must both select standard input.
    for (const auto& args : {std::vector<std::string>{"--force", "--encoding=cp1252"},
                             std::vector<std::string>{"--force", "--encoding=cp1252", "-"}}) {
        const auto run = cli(dir.path(), args, kLinePage + binary);
        EXPECT_EQ(run.code, 0);
        // The lone CR becomes CR LF, while NUL and \x80 pass unchanged. The 20 bytes are 1 for
        // NUL, 6 for &yuml;, 8 for &eacute;, 2 for CR LF, 1 for \x80 and 2 for the last CR LF.
        EXPECT_EQ(run.out, kLineConverted + std::string("\0&yuml;&eacute;\r\n\x80\r\n", 20));
    }
    // Without --force, bytes that look binary are refused before anything is written.
    const auto refused = cli(dir.path(), {}, kLinePage + binary);
    EXPECT_EQ(refused.code, 1);
    // The valid page in front of the binary bytes must not come out either, or a pipeline would
    // receive half a result.
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("standard input: It holds NUL bytes: not a text file"), std::string::npos);
    EXPECT_EQ(cli(dir.path(), {"--keep-line-breaks"}, "\xE9\n").out, "&eacute;\n");
    // --check on standard input says what would change, line breaks included, as for a file.
    const auto breaks = cli(dir.path(), {"--check"}, "plain\n");
    EXPECT_EQ(breaks.code, 1);
    EXPECT_EQ(breaks.out, "-: 0 (windows-1252, detected), 1 line breaks\n");
    EXPECT_EQ(cli(dir.path(), {"--check"}, "plain\r\n").code, 0);
    EXPECT_TRUE(listFolder(dir.path()).empty());
}

TEST(Cli, DecidesEachFilesEncoding) {
    TempDir dir;
    writeFile(dir / "utf8.htm", "caf\xC3\xA9 \xE2\x82\xAC\n");
    writeFile(dir / "latin.htm", "caf\xE9\n");
    // A UTF-16 byte order mark and one letter. The literal is split because "\xFE" followed
    // directly by "a" would be read as one longer hex escape.
    writeFile(dir / "u16.htm", std::string("\xFF\xFE"
                                           "a\0",
                                           4));
    const auto check = cli(dir.path(), {"--check", "utf8.htm", "latin.htm"});
    EXPECT_EQ(check.out,
              "utf8.htm: 1 (utf-8, detected), 1 line breaks\nlatin.htm: 1 (windows-1252, detected), 1 line breaks\n");

    // Any WHATWG label, in any case; an unknown or multi-byte one is a usage error.
    const auto forced = cli(dir.path(), {"--check", "--encoding=LATIN1", "utf8.htm"});
    // The é of the UTF-8 file is the two bytes C3 A9. Read as windows-1252 they are two
    // characters, so the count rises from 1 to 2.
    EXPECT_EQ(forced.out, "utf8.htm: 2 (windows-1252, forced), 1 line breaks\n");  // Ã and ©
    for (const char* label : {"--encoding=bogus", "--encoding=sjis"}) {
        const auto bad = cli(dir.path(), {label, "latin.htm"});
        EXPECT_EQ(bad.code, 2) << label;
        EXPECT_EQ(bad.err.rfind("amperize-cli: --encoding: ", 0), 0u) << bad.err;
    }
    EXPECT_EQ(readFile(dir / "latin.htm"), "caf\xE9\n");

    const auto run = cli(dir.path(), {"utf8.htm", "latin.htm", "u16.htm"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "2 of 3 file(s) fixed\n");
    EXPECT_NE(run.err.find("u16.htm: It is UTF-16 text"), std::string::npos) << run.err;
    // The euro sign has no entity in the table and keeps its three UTF-8 bytes.
    EXPECT_EQ(readFile(dir / "utf8.htm"), "caf&eacute; \xE2\x82\xAC\r\n");
    EXPECT_EQ(readFile(dir / "latin.htm"), "caf&eacute;\r\n");
    EXPECT_EQ(readFile(dir / "u16.htm"), std::string("\xFF\xFE"
                                                     "a\0",
                                                     4));

    // The UTF-8 byte order mark stays in front and only the ñ after it is replaced.
    EXPECT_EQ(cli(dir.path(), {}, "\xEF\xBB\xBF\xC3\xB1\n").out, "\xEF\xBB\xBF&ntilde;\r\n");
    // The same refusal for the other byte order, this time on standard input.
    const auto refused = cli(dir.path(), {}, std::string("\xFE\xFF\0a", 4));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
}

TEST(Cli, UsageErrorsExitWithTwo) {
    TempDir dir;
    writeFile(dir / "a.htm", kLinePage);
    EXPECT_EQ(cli(dir.path(), {"--no-such-option", "a.htm"}).code, 2);
    // Standard input cannot be mixed with file names, and the page named beside it must stay as it
    // was.
    EXPECT_EQ(cli(dir.path(), {"-", "a.htm"}).code, 2);
    EXPECT_EQ(readFile(dir / "a.htm"), kLinePage);
    const auto version = cli(dir.path(), {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("amperize-cli ", 0), 0u);
    EXPECT_NE(cli(dir.path(), {"--help"}).out.find("--keep-line-breaks"), std::string::npos);
}

TEST(Cli, HelpAndManualPageNameTheSameOptions) {
    TempDir dir;
    const std::string help = cli(dir.path(), {"--help"}).out;
    // The manual page writes each hyphen as a backslash and a hyphen.
    std::string manual;
    // A hyphen after a backslash overwrites the backslash just copied, so "\-\-check" becomes
    // "--check".
    for (const char c : readFile(AMPERIZE_MANPAGE)) {
        if (c == '-' && !manual.empty() && manual.back() == '\\') manual.back() = '-';
        else manual += c;
    }
    const auto options = [](const std::string& text) {
        std::set<std::string> found;
        // The second group is the option. It must follow a space, a comma or the start, so the
        // hyphen inside a word is no match, and "--backup=none" yields "--backup" because the name
        // ends at the equals sign.
        const std::regex option("(^|[ ,])(--?[a-z][a-z-]*)");
        for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert((*it)[2]);
        return found;
    };
    const auto inHelp = options(help);
    // If the pattern found nothing in the help, the first loop below would pass without comparing
    // anything.
    EXPECT_TRUE(inHelp.count("--encoding") && inHelp.count("--recursive") && inHelp.count("-r")) << help;
    // Only the text between the two headings counts, so an option mentioned elsewhere in the page
    // does not pass as described.
    const auto section =
        manual.substr(manual.find(".SH OPTIONS"), manual.find(".SH BACKUPS") - manual.find(".SH OPTIONS"));
    const auto inManual = options(section);
    for (const auto& o : inHelp) EXPECT_TRUE(inManual.count(o)) << o << " is in --help but not in the manual page";
    for (const auto& o : inManual) EXPECT_TRUE(inHelp.count(o)) << o << " is in the manual page but not in --help";
}

// Typing into the filter at a terminal: one Ctrl+D ends it.
TEST(Cli, OneEndOfFileAtATerminalEndsTheFilter) {
    TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out = (dir / "out").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child reads from the terminal but writes to a file, where the test can read the
        // result without the terminal's echo.
        dup2(slave, 0);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(master);
        execl(AMPERIZE_CLI, AMPERIZE_CLI, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child at once, so it cannot go on running
        // the tests as a second copy.
        _exit(99);
    }
    close(slave);
    ASSERT_EQ(write(master, "caf\xC3\xA9\n", 6), 6);
    // Gives the program time to take in the line, so that Ctrl+D arrives as a separate read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // On an empty line the terminal turns Ctrl+D into a read of zero bytes. It does so once, and a
    // program that reads again would wait for more typing.
    ASSERT_EQ(write(master, "\x04", 1), 1);  // Ctrl+D at the start of a line
    int status = 0;
    bool ended = false;
    // Polls with WNOHANG for up to 100 times 100 ms, about ten seconds, because a plain wait would
    // hang the test together with the program.
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        // A program still waiting is killed and then collected, so that no process outlives the
        // test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The master stays open until here. Closing it sooner would hang up the terminal and could end
    // the program for a reason other than Ctrl+D.
    close(master);
    EXPECT_TRUE(ended) << "still waiting for input after one end-of-file";
    EXPECT_EQ(readFile(out), "caf&eacute;\r\n");
}
