// amperize-cli: the command-line face of the conversion core.
#include "core/Conversion.h"
#include "core/FileError.h"
#include "core/FileIo.h"
#include "core/Filter.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace amperize;

#ifndef AMPERIZE_VERSION
#define AMPERIZE_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Set by SIGINT or SIGTERM; the conversion stops at its next block, leaving
// the file it was on as it was.
volatile std::sig_atomic_t interruptedBy = 0;

extern "C" void onInterrupt(int signal) { interruptedBy = signal; }

struct Item {
    PageName page;
    std::string error;    // set when the argument itself cannot be converted
    std::string skipped;  // set when it is left alone on purpose
};

bool isHtmlName(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".html" || ext == ".htm";
}

// Turns the arguments into the files to convert, in order. Under a folder,
// no symbolic link is followed: links to pages or to folders are skipped.
std::vector<Item> expand(const std::vector<std::string>& args, bool recursive) {
    std::vector<Item> items;
    for (const auto& arg : args) {
        const fs::path path(arg);
        if (!isFolder(path)) {
            items.push_back({PageName(path), {}, {}});
            continue;
        }
        if (!recursive) {
            items.push_back({PageName(path), "Is a folder (use --recursive to convert the pages in it)", {}});
            continue;
        }
        TreeVisitor visitor;
        visitor.file = [&](const fs::path& file) {
            if (isHtmlName(file)) items.push_back({PageName(file, path), {}, {}});
        };
        visitor.skip = [&](const fs::path& file, const std::string& reason) {
            if (isHtmlName(file) || isFolder(file)) items.push_back({PageName(file, path), {}, reason});
        };
        visitor.error = [&](const fs::path& where, const std::string& message) {
            items.push_back({PageName(where, path), message, {}});
        };
        walkTree(path, visitor);
    }
    return items;
}

// A one-line progress display on a terminal's stderr, redrawn a few times a second.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() { clear(); }

    void show(std::size_t index, std::size_t count, const fs::path& file, std::uint64_t done, std::uint64_t total) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const int percent = total ? static_cast<int>(done * 100 / total) : 100;
        std::string name = file.filename().string();
        if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
        std::fprintf(stderr, "\r[%zu/%zu] %s %3d%%\033[K", index + 1, count, name.c_str(), percent);
        shown_ = true;
    }
    void clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

void reportFailure(ProgressLine& progress, const fs::path& file, const std::string& reason) {
    progress.clear();
    std::cerr << "amperize-cli: " << failureMessage(file) << ": " << reason << '\n';
}

void reportSkipped(ProgressLine* progress, const Item& item) {
    if (progress) progress->clear();
    std::cerr << "amperize-cli: " << item.page.path.string() << ": skipped: " << item.skipped << '\n';
}

void reportNotes(ProgressLine& progress, const fs::path& file, const ConvertResult& result) {
    if (result.notes.empty() && result.samePageAs.empty()) return;
    progress.clear();
    for (const auto& note : result.notes) std::cerr << "amperize-cli: " << note << '\n';
    if (!result.samePageAs.empty())
        std::cerr << "amperize-cli: " << file.string() << ": the same page as " << result.samePageAs.string()
                  << ", already converted\n";
}

int runFilter(const ConvertOptions& options, bool check) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const auto result =
        filterStream(stdin, check ? nullptr : stdout, options.encoding, check ? LineBreaks::Keep : options.lineBreaks);
    if (!result.ok) {
        std::fflush(stdout);
        if (check && result.refused) std::cout << "-: refused: " << result.reason << '\n';
        else std::cerr << "amperize-cli: " << (result.writeFailed ? "" : "standard input: ") << result.reason << '\n';
        return check ? kExitUsage : kExitFailed;
    }
    if (check) {
        std::cout << "-: " << result.replaced << " (" << encodingName(result.decision.encoding) << ", "
                  << result.decision.how << ")\n";
        return result.replaced > 0 ? kExitFailed : 0;
    }
    return 0;
}

int runCheck(const std::vector<Item>& items, const EncodingChoice& encoding) {
    bool anyToReplace = false;
    bool readError = false;
    for (const auto& item : items) {
        const fs::path& path = item.page.path;
        if (!item.skipped.empty()) {
            reportSkipped(nullptr, item);
            continue;
        }
        if (!item.error.empty()) {
            std::cerr << "amperize-cli: " << path.string() << ": " << item.error << '\n';
            readError = true;
            continue;
        }
        const auto result = countReplaceable(item.page, encoding);
        if (result.refused) {
            std::cout << path.string() << ": refused: " << result.reason << '\n';
            readError = true;
        } else if (!result.ok) {
            std::cerr << "amperize-cli: " << path.string() << ": " << result.reason << '\n';
            readError = true;
        } else {
            std::cout << path.string() << ": " << result.replaced << " (" << encodingName(result.encoding) << ", "
                      << result.how << ")\n";
        }
        if (result.ok && result.replaced > 0) {
            anyToReplace = true;
        }
    }
    return readError ? kExitUsage : anyToReplace ? kExitFailed : 0;
}

int runConvert(const std::vector<Item>& items, const ConvertOptions& options, bool quiet) {
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    ConversionRun run;
    ProgressLine progress(isatty(fileno(stderr)) != 0);
    std::size_t fixed = 0;
    const auto count = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const Item& item) { return item.skipped.empty(); }));
    for (std::size_t i = 0; i < items.size() && !interruptedBy; ++i) {
        const auto& item = items[i];
        const fs::path& path = item.page.path;
        if (!item.skipped.empty()) {
            reportSkipped(&progress, item);
            continue;
        }
        if (!item.error.empty()) {
            reportFailure(progress, path, item.error);
            continue;
        }
        const auto result = convertFile(item.page, options, run, [&](std::uint64_t done, std::uint64_t total) {
            if (interruptedBy) throw FileError("Interrupted; the file was left as it was");
            progress.show(i, items.size(), path, done, total);
        });
        reportNotes(progress, path, result);
        if (result.ok) ++fixed;
        else reportFailure(progress, path, result.reason);
    }
    progress.clear();
    if (!quiet) std::cout << fixed << " of " << count << " file(s) fixed" << std::endl;
    if (interruptedBy) {
        std::cerr << "amperize-cli: interrupted\n";
        return 128 + interruptedBy;
    }
    return fixed == count ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Rewrites HTML files in place so that accented letters and other special characters\n"
        "(stored as Windows-1252 or UTF-8) become HTML named entities (é becomes &eacute;).\n"
        "Each FILE is backed up beside itself first (its name with the last character\n"
        "replaced by \"_\"), then replaced atomically. With no FILE, or FILE \"-\", works as\n"
        "a filter from standard input to standard output, with no backup.",
        "amperize-cli"};
    app.set_version_flag("--version", std::string("amperize-cli ") + AMPERIZE_VERSION);

    std::vector<std::string> files;
    bool noBackup = false, keepLineBreaks = false, check = false, recursive = false, quiet = false;
    app.add_option("FILE", files, "Files to convert in place, in the order given");
    app.add_flag("--no-backup", noBackup, "Do not make a backup of each file first");
    app.add_flag("--keep-line-breaks", keepLineBreaks, "Leave every line break as it is (default: CR LF everywhere)");
    app.add_flag("--check", check,
                 "Write nothing; print \"PATH: K (ENCODING, declared|detected|forced)\" for each file, K "
                 "being the characters to replace, or \"PATH: refused: REASON\". Exit 1 if any file has "
                 "some, 0 if none, 2 when a file could not be read or would be refused");
    app.add_flag("-r,--recursive", recursive,
                 "Convert the .html and .htm files found under each folder argument, in sorted order, "
                 "following no symbolic link (such entries are reported as skipped)");
    app.add_flag("-q,--quiet", quiet, "Do not print the closing count");
    std::string encoding = "auto";
    app.add_option("--encoding", encoding,
                   "auto (default): each file's encoding is decided from its bytes and what it declares "
                   "(see the manual page). Any other value is a WHATWG encoding label (utf-8, latin1, "
                   "cp1252, windows-1251, koi8-r ...) used whatever the file says");
    bool force = false;
    app.add_flag("--force", force, "Convert files that look like binary data (NUL bytes) too");
    app.footer(
        "Exit status: 0 every file fixed, 1 some file failed (or, with --check, has characters\n"
        "to replace), 2 usage error. Use -- before file names that start with \"-\".\n\n"
        "Example: amperize-cli --recursive site/\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    ConvertOptions options;
    options.backup = !noBackup;
    options.lineBreaks = keepLineBreaks ? LineBreaks::Keep : LineBreaks::CrLf;
    options.encoding.force = force;
    if (encoding != "auto") {
        options.encoding.forced = encodingOfLabel(encoding);
        if (!options.encoding.forced) {
            const std::string_view name = encodingNameOfLabel(encoding);
            std::cerr << "amperize-cli: --encoding: "
                      << (name.empty() ? "no such encoding label: " + encoding
                                       : std::string(name) + " is not an encoding Amperize converts")
                      << '\n';
            return kExitUsage;
        }
    }

    const bool filter = files.empty() || (files.size() == 1 && files[0] == "-");
    if (filter) return runFilter(options, check);
    if (std::find(files.begin(), files.end(), "-") != files.end()) {
        std::cerr << "amperize-cli: \"-\" (standard input) cannot be mixed with files\n";
        return kExitUsage;
    }

    const auto items = expand(files, recursive);
    return check ? runCheck(items, options.encoding) : runConvert(items, options, quiet);
}
