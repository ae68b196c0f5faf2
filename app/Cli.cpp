// The command line: options, the files they name, and each mode over them.
#include "app/Cli.h"

#include "core/Conversion.h"
#include "core/FileError.h"
#include "core/FileIo.h"
#include "core/Filter.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <shlwapi.h>
#else
#include <fnmatch.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Turns the command line into a list of pages and runs one mode over it: convert, check, diff,
// restore, or a filter between the console's streams. run() parses the options into a Settings,
// expand() makes the Items in argument order, and the chosen run function walks them and returns
// the exit status. An argument that cannot be used stays in the list as an Item with a message, so
// it is reported in its turn and does not stop the others. Converting is the one mode with delayed
// results: a page may stay pending until its group is put in place, so runConvert queues entries
// to keep the reports in order.
extern char** environ;
#endif

namespace amperize::cli {
namespace {

// In check and diff modes this status also means that a page would change, so real trouble there
// is returned as kExitUsage instead.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// At most one of error and skipped is set. With both empty the page is to be worked on; an error
// counts against the exit status, a skip does not.
struct Item {
    PageName page;
    std::string error;    // set when the argument itself cannot be converted
    std::string skipped;  // set when it is left alone on purpose
};

struct Settings {
    ConvertOptions options;
    bool check = false, diff = false, restore = false;
    bool recursive = false, quiet = false, verbose = false;
    std::vector<std::string> include, exclude;
};

// Fills in the reason alone and leaves the other fields at their defaults, so the callers rely on
// ok starting out false.
ConvertResult failure(const std::string& reason) {
    ConvertResult result;
    result.reason = reason;
    return result;
}

// Writes by length and not through a format, so a percent sign in a file name or message comes out
// as it is.
void print(std::FILE* to, const std::string& text) { std::fwrite(text.data(), 1, text.size(), to); }

// Whether a name matches a shell pattern; on Windows, names (and so patterns)
// are matched as the system compares them, without regard to case.
bool matches(const std::string& pattern, const std::string& name, bool anyCase) {
#ifdef _WIN32
    (void)anyCase;
    // PathMatchSpecW takes the name first and the pattern second, the reverse of fnmatch.
    return ::PathMatchSpecW(pathOfUtf8(name).c_str(), pathOfUtf8(pattern).c_str()) != 0;
#else
    // fnmatch returns 0 for a match. Without FNM_PERIOD a leading dot is nothing special, so
    // "*.html" also takes ".draft.html".
    return fnmatch(pattern.c_str(), name.c_str(), anyCase ? FNM_CASEFOLD : 0) == 0;
#endif
}

bool isHtmlName(const std::string& name) { return matches("*.html", name, true) || matches("*.htm", name, true); }

// Whether a file found under a folder is one to take: --include (by default
// *.html and *.htm in any case) and not --exclude, matched on its name.
bool wanted(const Settings& s, const fs::path& file) {
    // The folders above the file are not part of what is matched, so a pattern cannot pick out
    // pages by where they lie.
    const std::string name = displayPath(file.filename());
    const auto fits = [&](const std::string& glob) { return matches(glob, name, false); };
    // Exclusion is tested first and wins: with --include "*.html" --exclude "a*", the file a.html
    // is left out.
    if (std::any_of(s.exclude.begin(), s.exclude.end(), fits)) return false;
    // Giving --include replaces the default patterns and does not add to them: with --include
    // "*.php" alone, index.html is no longer taken.
    return s.include.empty() ? isHtmlName(name) : std::any_of(s.include.begin(), s.include.end(), fits);
}

// Turns the arguments into the files to work on, in order. Under a folder no
// symbolic link is followed: links to pages or to folders are skipped.
std::vector<Item> expand(const std::vector<std::string>& args, const Settings& s) {
    std::vector<Item> items;
    for (const auto& arg : args) {
        const fs::path path = pathOfUtf8(arg);
        // A path that is not a folder is taken whatever its name; the patterns apply under folders
        // only. A missing file also passes here, and its failure comes up when a mode tries to
        // read it.
        if (!isFolder(path)) {
            items.push_back({PageName(path), {}, {}});
            continue;
        }
        if (!s.recursive) {
            // Kept as an error and not dropped, so the run goes on with the other arguments but
            // ends with a failing status.
            items.push_back({PageName(path), "Is a folder (use --recursive to convert the pages in it)", {}});
            continue;
        }
        // The three callbacks append to the same list as the walk goes on, so pages, skips and
        // errors stay in the order they were met.
        TreeVisitor visitor;
        visitor.file = [&](const fs::path& file) {
            if (wanted(s, file)) items.push_back({PageName(file, path), {}, {}});
        };
        visitor.skip = [&](const fs::path& file, const std::string& reason) {
            // A skipped entry is mentioned when it would have been taken or is a folder; a link to
            // notes.txt passes in silence under the default patterns.
            if (wanted(s, file) || isFolder(file)) items.push_back({PageName(file, path), {}, reason});
        };
        visitor.error = [&](const fs::path& where, const std::string& message) {
            // Errors are not filtered by name: something that could not be read may have hidden
            // wanted pages, so the run must not end as a success.
            items.push_back({PageName(where, path), message, {}});
        };
        walkTree(path, visitor);
    }
    return items;
}

// Names one a line, or separated by NUL bytes, from a file or standard input.
bool readNames(const std::string& from, bool nul, const Console& c, std::vector<std::string>& names) {
#ifdef _WIN32
    std::FILE* in = from == "-" ? c.in : ::_wfopen(pathOfUtf8(from).c_str(), L"rb");
#else
    std::FILE* in = from == "-" ? c.in : std::fopen(from.c_str(), "rb");
#endif
    if (!in) {
        print(c.err, "amperize-cli: --files-from: Cannot open file " + from + ": " + lastSystemError() + "\n");
        return false;
    }
    std::string name;
    // The character is held in an int so that EOF stays distinct from a byte of value 0xFF, which
    // can occur in a name.
    for (int ch; (ch = std::fgetc(in)) != EOF;) {
        // With NUL as the separator a newline is an ordinary character, so names that contain line
        // breaks come through whole.
        if (ch == (nul ? '\0' : '\n')) {
            // Empty names are dropped, so blank lines in the list do no harm.
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name += static_cast<char>(ch);
        }
    }
    // The last name may lack its separator: "a.html\nb.html" gives two names.
    if (!name.empty()) names.push_back(name);
    // The loop ends alike at the end of the file and at a read error; the stream has to be asked
    // which it was before it is closed.
    const bool failed = std::ferror(in);
    // Standard input belongs to the caller and stays open.
    if (in != c.in) std::fclose(in);
    if (failed) print(c.err, "amperize-cli: --files-from: Cannot read " + from + "\n");
    return !failed;
}

// A one-line progress display on a terminal's stderr, redrawn a few times a second.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* to, bool enabled) : to_(to), enabled_(enabled) {}
    ~ProgressLine() { clear(); }

    void show(std::size_t index, std::size_t count, const fs::path& file, std::uint64_t done, std::uint64_t total) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // Calls that come within 100 ms of the last drawing return at once, so a caller may report
        // after each block without flooding the terminal.
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        // An empty file has a total of 0 and counts as 100 percent, which also avoids a division
        // by zero. Otherwise 512 of 2048 gives 25.
        const int percent = total ? static_cast<int>(done * 100 / total) : 100;
        std::string name = displayPath(file.filename());
        // Names over 40 bytes keep their end: of 50 bytes the last 37 remain, and with the three
        // dots the result is 40 again.
        if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
        // The carriage return goes back to the start of the line, and the closing escape code
        // wipes what a longer earlier text left behind. The index counts from 0, hence the + 1.
        std::fprintf(to_, "\r[%zu/%zu] %s %3d%%\033[K", index + 1, count, name.c_str(), percent);
        shown_ = true;
    }
    void clear() {
        // Escape codes are written only if a line was drawn, so a stderr that goes to a file never
        // receives them.
        if (shown_) std::fputs("\r\033[K", to_);
        shown_ = false;
    }

private:
    std::FILE* to_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// What happened to each file: the messages on stderr, the -v lines on stdout.
class Report {
public:
    // Keeps a reference to the console, which must outlive the report. The progress line needs a
    // terminal that is not "dumb" and is left out with --quiet; the messages on stderr are printed
    // even then.
    Report(const Console& c, const Settings& s)
        : c_(c), verbose_(s.verbose), progress_(c.err, c.errIsTerminal && !s.quiet && c.term != "dumb") {}

    ProgressLine& progress() { return progress_; }
    void failed(const fs::path& file, const std::string& reason) {
        // The progress line ends without a newline, so it has to be wiped first or the message
        // would run on in the same row. The other reporting methods do the same.
        progress_.clear();
        print(c_.err, "amperize-cli: " + failureMessage(file) + ": " + reason + "\n");
        if (verbose_) print(c_.out, displayPath(file) + ": failed: " + reason + "\n");
    }
    void skipped(const Item& item) {
        progress_.clear();
        print(c_.err, "amperize-cli: " + displayPath(item.page.path) + ": skipped: " + item.skipped + "\n");
        if (verbose_) print(c_.out, displayPath(item.page.path) + ": skipped: " + item.skipped + "\n");
    }
    // What was found on the way (leftover temporary files), whatever came of the file.
    void notes(const ConvertResult& result) {
        if (result.notes.empty()) return;
        progress_.clear();
        for (const auto& note : result.notes) print(c_.err, "amperize-cli: " + note + "\n");
    }
    void done(const fs::path& file, const ConvertResult& result) {
        progress_.clear();
        // Two names can lead to one page, such as a path given twice. The second counts as done
        // and is listed as unchanged in the verbose output.
        if (!result.samePageAs.empty())
            print(c_.err, "amperize-cli: " + displayPath(file) + ": the same page as " +
                              displayPath(result.samePageAs) + ", already converted\n");
        if (!verbose_) return;
        if (!result.samePageAs.empty() || result.unchanged) print(c_.out, displayPath(file) + ": unchanged\n");
        else
            print(c_.out, displayPath(file) + ": converted (" + std::to_string(result.replaced) + " characters, " +
                              std::to_string(result.lineBreaks) + " line breaks, " +
                              std::string(encodingName(result.encoding)) + ")\n");
    }

private:
    const Console& c_;
    bool verbose_;
    ProgressLine progress_;
};

// The pointer may be null, in a console that has no way to interrupt; the run then never stops
// early.
bool interrupted(const Console& c) { return c.interrupted && *c.interrupted; }

int finishInterrupted(const Console& c) {
    print(c.err, "amperize-cli: interrupted\n");
    // Follows the shell's convention: SIGINT is 2, which gives 130. Call it only once
    // interrupted() has returned true, since the pointer is not tested here.
    return 128 + *c.interrupted;
}

int runFilter(const Settings& s, const Console& c) {
    // A null output makes this a dry run: the input is read and counted, and no page is written.
    const auto result = filterStream(c.in, s.check ? nullptr : c.out, s.options.encoding, s.options.lineBreaks);
    if (!result.ok) {
        // Output that was already written goes out before the message, so the two appear in order
        // when they share a terminal.
        std::fflush(c.out);
        // Under --check a refusal is a finding about the page and goes to stdout with the counts;
        // read and write errors go to stderr.
        if (s.check && result.refused) print(c.out, "-: refused: " + result.reason + "\n");
        else
            print(c.err,
                  "amperize-cli: " + std::string(result.writeFailed ? "" : "standard input: ") + result.reason + "\n");
        // Under --check a status of 1 would read as "would change", so a failure has to be 2.
        return s.check ? kExitUsage : kExitFailed;
    }
    if (s.check) {
        print(c.out, "-: " + std::to_string(result.replaced) + " (" +
                         std::string(encodingName(result.decision.encoding)) + ", " + result.decision.how + "), " +
                         std::to_string(result.lineBreaks) + " line breaks\n");
        return result.replaced > 0 || result.lineBreaks > 0 ? kExitFailed : 0;
    }
    return 0;
}

int runCheck(const std::vector<Item>& items, const Settings& s, const Console& c) {
    bool anyToChange = false, trouble = false;
    for (const auto& item : items) {
        const fs::path& path = item.page.path;
        if (!item.skipped.empty()) {
            print(c.err, "amperize-cli: " + displayPath(path) + ": skipped: " + item.skipped + "\n");
            continue;
        }
        if (!item.error.empty()) {
            print(c.err, "amperize-cli: " + displayPath(path) + ": " + item.error + "\n");
            trouble = true;
            continue;
        }
        const auto result = countReplaceable(item.page, s.options.encoding, s.options.lineBreaks);
        // Refusal is tested before ok because it has its own output: it belongs to the listing on
        // stdout, while other failures are messages on stderr.
        if (result.refused) {
            print(c.out, displayPath(path) + ": refused: " + result.reason + "\n");
            trouble = true;
        } else if (!result.ok) {
            print(c.err, "amperize-cli: " + displayPath(path) + ": " + result.reason + "\n");
            trouble = true;
        } else {
            print(c.out, displayPath(path) + ": " + std::to_string(result.replaced) + " (" +
                             std::string(encodingName(result.encoding)) + ", " + result.how + "), " +
                             std::to_string(result.lineBreaks) + " line breaks\n");
            anyToChange |= !result.unchanged;
        }
    }
    // Trouble outranks changes: with one unreadable page and three that would change, the status
    // is 2.
    return trouble ? kExitUsage : anyToChange ? kExitFailed : 0;
}

// Runs diff -u between the page and its converted form, writing to out.
int showDifference(const fs::path& path, std::FILE* converted, std::FILE* out) {
#ifdef _WIN32
    (void)path, (void)converted, (void)out;
    return -1;
#else
    // The child writes straight to the descriptor, past this stream's buffer. Without the flush,
    // text still held here would appear after the diff.
    std::fflush(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The converted page is an unnamed temporary file, so diff gets it as descriptor 3 and opens
    // it as /dev/fd/3.
    posix_spawn_file_actions_adddup2(&actions, fileno(converted), 3);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    const std::string name = displayPath(path);
    // Both labels carry the page's own path, so the headers name a file that patch can find and
    // not /dev/fd/3. The "--" keeps a name that starts with "-" from being read as an option.
    std::vector<std::string> args = {"diff", "-u", "--label", name, "--label", name, "--", name, "/dev/fd/3"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done. The array has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "diff", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal can break off the wait with EINTR; waiting again keeps the child from being left
    // behind and its status from being lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // diff returns 0 for equal files, 1 for different ones and more for trouble. A child ended by
    // a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

int runDiff(const std::vector<Item>& items, const Settings& s, const Console& c) {
    bool anyToChange = false, trouble = false;
    for (const auto& item : items) {
        const fs::path& path = item.page.path;
        if (!item.skipped.empty() || !item.error.empty()) {
            print(c.err, "amperize-cli: " + displayPath(path) + ": " +
                             (item.error.empty() ? "skipped: " + item.skipped : item.error) + "\n");
            // An item that gets here is either skipped or in error, so an empty skip reason means
            // an error.
            trouble |= item.skipped.empty();
            continue;
        }
        // The file has no lasting name and vanishes when closed, so nothing is left to clean up
        // after a failure.
        std::FILE* converted = std::tmpfile();
        const auto result = converted ? convertToStream(item.page, s.options, converted)
                                      : failure("Cannot create a temporary file: " + lastSystemError());
        if (!result.ok) {
            print(c.err, "amperize-cli: " + displayPath(path) + ": " + result.reason + "\n");
            trouble = true;
        } else if (!result.unchanged) {
            anyToChange = true;
            // Flushes the converted text to the file and moves its position back to the start,
            // both of which the child needs in order to read the whole page.
            std::rewind(converted);
            // The page is known to change, so 1 is the one good answer: 0 would contradict the
            // conversion, and 2 or -1 means that diff did not do its work.
            if (showDifference(path, converted, c.out) != 1) {
                print(c.err, "amperize-cli: " + displayPath(path) + ": diff failed\n");
                trouble = true;
            }
        }
        if (converted) std::fclose(converted);
    }
    return trouble ? kExitUsage : anyToChange ? kExitFailed : 0;
}

int runRestore(const std::vector<Item>& items, const Settings& s, const Console& c) {
    Report report(c, s);
    std::size_t restored = 0;
    for (const auto& item : items) {
        if (!item.skipped.empty()) {
            report.skipped(item);
            continue;
        }
        // An item in error goes through the same failure path as a restore that did not work, so
        // it is reported and counted alike.
        const auto result = item.error.empty() ? restoreFile(item.page, s.options.backupStyle) : failure(item.error);
        if (!result.ok) {
            report.progress().clear();
            print(c.err, "amperize-cli: Cannot restore " + displayPath(item.page.path) + ": " + result.reason + "\n");
            if (s.verbose) print(c.out, displayPath(item.page.path) + ": failed: " + result.reason + "\n");
            continue;
        }
        ++restored;
        if (s.verbose)
            print(c.out, displayPath(item.page.path) + ": restored from " + displayPath(result.backup) + "\n");
    }
    // Skipped items are left out of the total, failed ones are not: of 5 items with 1 skipped and
    // 1 failed, the line reads "3 of 4" and the status is 1.
    const auto count = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const Item& i) { return i.skipped.empty(); }));
    if (!s.quiet) print(c.out, std::to_string(restored) + " of " + std::to_string(count) + " file(s) restored\n");
    return restored == count ? 0 : kExitFailed;
}

int runConvert(const std::vector<Item>& items, const Settings& s, const Console& c) {
    Report report(c, s);
    std::size_t fixed = 0;
    const auto count = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const Item& item) { return item.skipped.empty(); }));
    // Pages are put in place a group at a time; each file is still reported in
    // its turn, once its result is known.
    struct Entry {
        // Points into the caller's list, which must not change while entries are queued.
        const Item* item;
        // Empty while the page waits for its group to be put in place.
        std::optional<ConvertResult> result;
    };
    // Has to be a deque: waiting holds pointers to these entries, and adding at the back or
    // removing at the front of a deque leaves pointers to the others valid. A vector would move
    // them as it grows.
    std::deque<Entry> entries;
    std::deque<Entry*> waiting;
    // Reports from the front and stops at the first entry without a result. If page 1 is pending
    // and page 2 fails at once, the failure is held back until page 1 is settled.
    const auto reportReady = [&] {
        for (; !entries.empty() && entries.front().result; entries.pop_front()) {
            const Item& item = *entries.front().item;
            const ConvertResult& result = *entries.front().result;
            if (!item.skipped.empty()) {
                report.skipped(item);
                continue;
            }
            report.notes(result);
            if (result.ok) {
                ++fixed;
                report.done(item.page.path, result);
            } else {
                report.failed(item.page.path, result.reason);
            }
        }
    };
    // The callback gets a result without the page's name, so it goes to the entry that has waited
    // longest. This holds as long as results arrive in the order in which the pages were handed
    // over.
    ConversionRun run([&](ConvertResult result) {
        waiting.front()->result = std::move(result);
        waiting.pop_front();
    });
    // Lists the same pages, in the same order, as the loop below passes to convertFile; skipped
    // and failed items are in neither.
    std::vector<PageName> pages;
    for (const auto& item : items)
        if (item.skipped.empty() && item.error.empty()) pages.push_back(item.page);
    run.lookAhead(std::move(pages), s.options.encoding);
    for (std::size_t i = 0; i < items.size() && !interrupted(c); ++i) {
        const auto& item = items[i];
        Entry& entry = entries.emplace_back(Entry{&item, {}});
        if (!item.skipped.empty() || !item.error.empty()) {
            // For a skipped item the reason is empty and the result serves only to mark the entry
            // as ready; reportReady looks at skipped before it looks at the result.
            entry.result = failure(item.error);
        } else {
            // Queued before the call because results of earlier pages may arrive during it. Those
            // are taken from the front, so this entry is still the last one afterwards.
            waiting.push_back(&entry);
            auto result = convertFile(item.page, s.options, run, [&](std::uint64_t done, std::uint64_t total) {
                // Returning false asks the conversion to stop, so an interrupt takes effect within
                // a large page and not just between pages.
                if (interrupted(c)) return false;
                report.progress().show(i, items.size(), item.page.path, done, total);
                return true;
            });
            if (!result.pending) {
                // The result came back directly and the callback will not deliver it, so the entry
                // leaves the queue; left there, it would take the result of a later page.
                waiting.pop_back();
                entry.result = std::move(result);
            }
        }
        reportReady();
    }
    // Pages already converted are put in place even when interrupted.
    run.finish();
    // Finishing the run can settle the last pending pages, so the queue is emptied once more
    // before the count is printed.
    reportReady();
    report.progress().clear();
    if (!s.quiet) print(c.out, std::to_string(fixed) + " of " + std::to_string(count) + " file(s) fixed\n");
    std::fflush(c.out);
    // An interrupt decides the status even if the pages before it all went well.
    if (interrupted(c)) return finishInterrupted(c);
    // The total was taken from the whole list, so pages that were not reached count as not fixed.
    // An empty list gives "0 of 0" and status 0.
    return fixed == count ? 0 : kExitFailed;
}

// The backup style a CONTROL word names, as GNU tools read it; false if none.
bool backupControl(const std::string& word, bool& backup, BackupStyle& style) {
    if (word == "none" || word == "off") backup = false;
    else if (word == "simple" || word == "never") style = BackupStyle::Simple;
    else if (word == "numbered" || word == "t") style = BackupStyle::Numbered;
    else if (word == "existing" || word == "nil") style = BackupStyle::Existing;
    else return false;
    // Reached for known words only; an unknown one has returned false by now and left both
    // settings as they were.
    return true;
}

}  // namespace

int run(const std::vector<std::string>& args, const Console& c) {
    CLI::App app{
        "Rewrites HTML files in place so that accented letters and other special characters\n"
        "become HTML named entities (\xC3\xA9 becomes &eacute;), in each page's own encoding.\n"
        "Each FILE is backed up beside itself first (its name with the last character\n"
        "replaced by \"_\"), then replaced atomically; a page with nothing to change is left\n"
        "alone. With no FILE, or FILE \"-\", works as a filter from standard input to standard\n"
        "output, with no backup.",
        "amperize-cli"};
    app.allow_windows_style_options(false);  // "/path" is a file, not an option
    app.set_version_flag("--version", std::string("amperize-cli ") + AMPERIZE_VERSION);

    Settings s;
    std::vector<std::string> files, filesFrom;
    bool noBackup = false, keepLineBreaks = false, nul = false, force = false;
    std::string encoding = "auto";
    app.add_option("FILE", files, "Files to convert in place, in the order given");
    app.add_flag("--no-backup", noBackup, "Make no backup (the same as --backup=none)");
    // Read by hand below: its CONTROL is optional and only ever after "=", as in GNU tools.
    bool backupListed = false;
    // Declared so that the help lists it. Before a "--" the loop below takes the option out of the
    // arguments, so the parser does not see it there.
    app.add_flag("--backup", backupListed,
                 "--backup[=CONTROL]: backup style: simple (default: the last character replaced by \"_\"), "
                 "numbered (FILE.~N~), existing (numbered where numbered backups exist, else simple), none or "
                 "off. Without CONTROL, VERSION_CONTROL or existing");
    app.add_flag("--keep-line-breaks", keepLineBreaks, "Leave every line break as it is (default: CR LF everywhere)");
    app.add_flag("--check", s.check,
                 "Write nothing; print \"PATH: K (ENCODING, declared|detected|forced), L line breaks\" for each "
                 "file, K being the characters and L the line breaks to change, or \"PATH: refused: REASON\". "
                 "Exit 1 if any file would change, 0 if none, 2 when a file could not be read or would be refused");
    app.add_flag("--diff", s.diff,
                 "Write nothing; print a unified diff of what would change (patch -p0 applies it). "
                 "Exit 1 if anything would change");
    app.add_flag("--restore", s.restore,
                 "Put each FILE's backup back in its place (with --backup=numbered, the newest numbered "
                 "one), keeping the backup");
    app.add_flag("-r,--recursive", s.recursive,
                 "Convert the pages found under each folder argument, in sorted order, following no symbolic "
                 "link (such entries are reported as skipped)");
    // Without extra arguments the option takes one value at a time: in --include "*.php" site/ the
    // folder stays a FILE and does not become a second pattern.
    app.add_option("--include", s.include,
                   "With -r, take the files whose names match GLOB (repeatable; default *.html and *.htm in any case)")
        ->allow_extra_args(false);
    app.add_option("--exclude", s.exclude, "With -r, leave out the files whose names match GLOB (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--files-from", filesFrom, "Also take the files named in FILE, one a line (- for standard input)")
        ->allow_extra_args(false);
    app.add_flag("-0,--null", nul, "With --files-from, names end with a NUL byte (as find -print0 writes)");
    app.add_flag("-q,--quiet", s.quiet, "Print neither the progress line nor the closing count");
    app.add_flag("-v,--verbose", s.verbose, "Print one line for each file: converted, unchanged, skipped or failed");
    app.add_option("--encoding", encoding,
                   "auto (default): each file's encoding is decided from its bytes and what it declares "
                   "(see the manual page). Any other value is a WHATWG encoding label (utf-8, latin1, "
                   "cp1252, windows-1251, koi8-r ...) used whatever the file says");
    app.add_flag("--force", force, "Convert files that look like binary data (NUL bytes) too");
    app.footer(
        "Exit status: 0 every file fixed, 1 some file failed (or, with --check and --diff, would change),\n"
        "2 usage error. Use -- before file names that start with \"-\".\n\n"
        "Example: amperize-cli --recursive site/\n");

    std::vector<std::string> argv;
    // No value means that the option was not given, which differs from the empty word of a bare
    // --backup. If it is repeated, the last one wins.
    std::optional<std::string> backupControlWord;  // "" for a bare --backup
    bool options = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // From here on "--backup" is a file name. The "--" itself is still passed on, since the
        // parser needs it for the same purpose.
        if (arg == "--") options = false;
        if (options && arg == "--backup") backupControlWord = "";
        else if (options && arg.rfind("--backup=", 0) == 0) backupControlWord = arg.substr(9);
        else argv.push_back(arg);
    }
    // CLI11 takes a vector of arguments from its back, so they have to be handed over in reverse.
    std::reverse(argv.begin(), argv.end());
    try {
        app.parse(argv);
    } catch (const CLI::Success& e) {  // --help, --version
        // The text is caught in string streams so that it goes to the console's output and not to
        // the library's default. CLI::Success derives from CLI::ParseError, so it has to be caught
        // first.
        std::ostringstream out, err;
        app.exit(e, out, err);
        print(c.out, out.str());
        return 0;
    } catch (const CLI::ParseError& e) {
        print(c.err, std::string("amperize-cli: ") + e.what() + "\nTry 'amperize-cli --help' for more information.\n");
        return kExitUsage;
    }
    // Returns the status as well as printing, so that a check can report and leave in one
    // statement.
    const auto usage = [&](const std::string& message) {
        print(c.err, "amperize-cli: " + message + "\nTry 'amperize-cli --help' for more information.\n");
        return kExitUsage;
    };

    ConvertOptions& o = s.options;
    o.lineBreaks = keepLineBreaks ? LineBreaks::Keep : LineBreaks::CrLf;
    // The variable is read even without --backup, so a word it does not know stops the run in any
    // mode.
    if (!c.versionControl.empty() && !backupControl(c.versionControl, o.backup, o.backupStyle))
        return usage("invalid VERSION_CONTROL '" + c.versionControl + "'");
    if (backupControlWord) {
        // The word after "=" comes first, then VERSION_CONTROL, then "existing". A "--backup="
        // with nothing after it counts as a bare --backup.
        const std::string word = !backupControlWord->empty() ? *backupControlWord
                                 : c.versionControl.empty()  ? "existing"
                                                             : c.versionControl;
        if (!backupControl(word, o.backup, o.backupStyle))
            return usage("invalid argument '" + word + "' for '--backup' (simple, numbered, existing, none)");
    }
    // Applied last, so --no-backup wins wherever it stands among the arguments.
    if (noBackup) o.backup = false;
    o.encoding.force = force;
    if (encoding != "auto") {
        o.encoding.forced = encodingOfLabel(encoding);
        if (!o.encoding.forced) {
            // Tells two mistakes apart: a label that names no encoding at all, and one whose
            // encoding is known but not converted here.
            const std::string_view name = encodingNameOfLabel(encoding);
            return usage("--encoding: " + (name.empty() ? "no such encoding label: " + encoding
                                                        : std::string(name) + " is not an encoding Amperize converts"));
        }
    }
    if (int(s.check) + int(s.diff) + int(s.restore) > 1)
        return usage("--check, --diff and --restore exclude each other");
    if (nul && filesFrom.empty()) return usage("--null goes with --files-from");

    for (const auto& from : filesFrom) {
        std::vector<std::string> names;
        // readNames has already printed the reason. Leaving here means that no page is touched
        // when a list could be read only in part.
        if (!readNames(from, nul, c, names)) return kExitUsage;
        files.insert(files.end(), names.begin(), names.end());
    }
    // A --files-from that yields no names is not a filter: a script with an empty list gets "0 of
    // 0" and does not hang waiting for standard input.
    const bool filter = filesFrom.empty() && (files.empty() || (files.size() == 1 && files[0] == "-"));
    if (filter) {
        if (s.diff || s.restore) return usage("--diff and --restore need files");
        return runFilter(s, c);
    }
    // Also catches a "-" that came from a --files-from list.
    if (std::find(files.begin(), files.end(), "-") != files.end())
        return usage("\"-\" (standard input) cannot be mixed with files");

    // The list is complete before the first page is converted, so files that the run itself
    // creates, such as backups, are not picked up by the walk.
    const auto items = expand(files, s);
    if (s.check) return runCheck(items, s, c);
#ifdef _WIN32
    if (s.diff) return usage("--diff runs GNU diff, which this Windows build does not");
#endif
    if (s.diff) return runDiff(items, s, c);
    if (s.restore) return runRestore(items, s, c);
    return runConvert(items, s, c);
}

}  // namespace amperize::cli
