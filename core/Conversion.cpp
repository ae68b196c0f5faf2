// Backups, file conversion and counting, on top of the kernel and the atomic save.
#include "core/Conversion.h"

#include "core/FileError.h"
#include "core/FileIo.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace amperize {
namespace {

// Small enough that the output buffer (up to eight times the block) stays in
// cache and memory stays bounded; big enough that system calls do not matter.
constexpr std::size_t kBlockSize = 256 << 10;

// Input and output buffers for streamed conversions, one pair for each thread
// and kept: a run over many small pages would otherwise map and unmap them,
// and fault their pages in, for every page.
struct Buffers {
    std::unique_ptr<char[]> in{new char[kBlockSize]};
    std::unique_ptr<char[]> out{new char[StreamConverter::maxOutput(kBlockSize)]};
};

Buffers& buffersOfThisThread() {
    static thread_local Buffers buffers;
    return buffers;
}

std::pair<std::uint64_t, std::uint64_t> identity(const FileStamp& stamp) { return {stamp.device, stamp.inode}; }

}  // namespace

fs::path backupName(const fs::path& file) {
    auto name = file.native();
    if (name.empty()) return file;
    std::size_t last = name.size() - 1;
#ifdef _WIN32
    // A character beyond the first 65,536 is a surrogate pair.
    if (last > 0 && (name[last] & 0xFC00) == 0xDC00 && (name[last - 1] & 0xFC00) == 0xD800) --last;
#else
    PageScanner utf8;
    utf8.feed(file.filename().native());
    if (utf8.validUtf8())
        while (last > 0 && (static_cast<unsigned char>(name[last]) & 0xC0) == 0x80) --last;
#endif
    name.resize(last);
    name += '_';
    return fs::path(std::move(name));
}

// A grouped run puts its pages in place once this many wait, or this much
// content: few enough open files, and little enough to flush at once that a
// failure costs little.
constexpr std::size_t kGroupPages = 64;
constexpr std::uint64_t kGroupBytes = 32 << 20;

struct ConversionRun::Waiting {
    std::unique_ptr<PageFile> page;
    std::unique_ptr<Replacement> content;
    std::unique_ptr<Replacement> backup;
    ConvertResult result;
    std::pair<std::uint64_t, std::uint64_t> before, after;  // the page's identity, and its new file's
    std::string backupPlace;
    bool backupPlaced = false;
};

// Decides encodings on a thread of its own, a few pages ahead of the
// conversion. Each decision is kept with the bytes it was made for, so the
// conversion uses it only for exactly those bytes, whatever happened between.
struct ConversionRun::Lookahead {
    static constexpr std::size_t kAhead = 16;  // pages decided and not yet converted, at most

    struct Entry {
        bool started = false, done = false;
        std::string bytes;
        std::optional<PreparedDecision> prepared;
    };

    std::vector<PageName> pages;
    EncodingChoice choice;
    std::vector<Entry> entries;
    std::map<fs::path, std::vector<std::size_t>> positions;  // of each path in pages
    std::size_t next = 0;                                    // the next page a worker takes up
    std::size_t taken = 0;                                   // the pages before this one are converted or passed over
    bool stop = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> workers;

    Lookahead(std::vector<PageName> list, EncodingChoice how)
        : pages(std::move(list)), choice(std::move(how)), entries(pages.size()) {
        for (std::size_t i = 0; i < pages.size(); ++i) positions[pages[i].path].push_back(i);
        // Deciding is most of the work for a small page: one thread for each processor.
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
    }

    ~Lookahead() {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (auto& worker : workers) worker.join();
    }

    void work() {
        std::unique_ptr<char[]> buffer(new char[kBlockSize + 1]);
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock,
                         [&] { return stop || (std::max(next, taken) < std::min(pages.size(), taken + kAhead)); });
            if (stop) return;
            const std::size_t at = next = std::max(next, taken);
            ++next;
            entries[at].started = true;
            lock.unlock();
            Entry entry = decide(pages[at], buffer.get());
            lock.lock();
            entry.started = entry.done = true;
            if (at >= taken) entries[at] = std::move(entry);
            changed.notify_all();
        }
    }

    // What the conversion would decide from the page's first block, when that is the whole page.
    Entry decide(const PageName& page, char* buffer) const {
        Entry entry;
        try {
            PageFile in(page.path, page.confinedTo);
            if (in.size() > kBlockSize) return entry;
            const std::size_t got = in.read(buffer, kBlockSize + 1);
            if (got > kBlockSize) return entry;
            entry.bytes.assign(buffer, got);
            PageScanner scanner;
            scanner.feed(entry.bytes);
            PreparedDecision prepared;
            try {
                prepared.decision = decideEncoding(scanner, choice);
            } catch (const Refused& e) {
                prepared.refusal = e.what();
            }
            entry.prepared = std::move(prepared);
        } catch (const FileError&) {
            // The conversion meets the same failure itself and reports it.
        }
        return entry;
    }

    std::optional<PreparedDecision> take(const fs::path& path, std::string_view bytes) {
        std::unique_lock lock(mutex);
        const auto found = positions.find(path);
        if (found == positions.end()) return std::nullopt;
        const auto& where = found->second;
        const auto position = std::lower_bound(where.begin(), where.end(), taken);
        if (position == where.end()) return std::nullopt;
        const std::size_t at = *position;
        // Wait for the page the worker is on; never for one it has not begun.
        changed.wait(lock, [&] { return entries[at].done || !entries[at].started; });
        Entry entry = std::move(entries[at]);
        for (std::size_t i = taken; i <= at; ++i) entries[i] = Entry();
        taken = at + 1;
        lock.unlock();
        changed.notify_all();
        if (!entry.done || !entry.prepared || entry.bytes != bytes) return std::nullopt;
        return entry.prepared;
    }
};

void ConversionRun::lookAhead(std::vector<PageName> pages, EncodingChoice choice) {
    lookahead_.reset();
    if (!pages.empty()) lookahead_ = std::make_unique<Lookahead>(std::move(pages), std::move(choice));
}

std::optional<PreparedDecision> ConversionRun::prepared(const fs::path& path, std::string_view bytes) {
    if (!lookahead_) return std::nullopt;
    return lookahead_->take(path, bytes);
}

ConversionRun::ConversionRun() = default;
ConversionRun::ConversionRun(Finished finished) : finished_(std::move(finished)), waiting_(std::make_unique<Group>()) {}
ConversionRun::ConversionRun(ConversionRun&&) noexcept = default;
ConversionRun& ConversionRun::operator=(ConversionRun&&) noexcept = default;
ConversionRun::~ConversionRun() = default;

bool ConversionRun::admit(const PageFile& page, ConvertResult& result) {
    backup_.reset();
    if (folders_.insert(page.folderIdentity()).second)
        for (const auto& left : page.leftoverTemporaries())
            result.notes.push_back(displayPath(left) +
                                   ": a temporary file left by an interrupted run; kept, as it may hold a page's "
                                   "only copy of its new content");
    // A page waiting in the group is still at its old identity; a converted one at its new.
    if (const auto found = pages_.find(identity(page.stamp())); found != pages_.end()) {
        result.samePageAs = found->second;
        return false;
    }
    if (const auto found = waitingPages_.find(identity(page.stamp())); found != waitingPages_.end()) {
        result.samePageAs = found->second;
        return false;
    }
    return true;
}

namespace {

// The numbers of a file's numbered backups ("page.htm.~3~" -> 3) beside it.
std::vector<unsigned long> backupNumbers(const fs::path& file) {
    std::vector<unsigned long> numbers;
    const std::string prefix = displayPath(file.filename()) + ".~";
    for (const auto& name : namesIn(file.parent_path())) {
        if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name.back() != '~')
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
        if (!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos)
            numbers.push_back(std::stoul(digits));
    }
    return numbers;
}

fs::path numbered(const fs::path& file, unsigned long number) {
    fs::path name = file;
    name += ".~" + std::to_string(number) + "~";
    return name;
}

}  // namespace

fs::path newestNumberedBackup(const fs::path& file) {
    const auto numbers = backupNumbers(file);
    return numbers.empty() ? fs::path() : numbered(file, *std::max_element(numbers.begin(), numbers.end()));
}

fs::path ConversionRun::makeBackup(PageFile& page, BackupStyle style) {
    if (style == BackupStyle::Existing)
        style = newestNumberedBackup(page.path()).empty() ? BackupStyle::Simple : BackupStyle::Numbered;
    fs::path backup;
    if (style == BackupStyle::Numbered) {
        const auto numbers = backupNumbers(page.path());
        backup = numbered(page.path(), numbers.empty() ? 1 : *std::max_element(numbers.begin(), numbers.end()) + 1);
    } else {
        backup = backupName(page.path());
        const std::string prefix = "Cannot make backup " + displayPath(backup) + ": ";
        if (backup == page.path()) throw FileError(prefix + "the backup name is the file's own name");
        const auto there = lookAt(backup);
        if (there && backups_.count(identity(*there)))
            throw FileError(prefix + "it already holds the backup of another file of this run");
    }
    const bool replace = style != BackupStyle::Numbered;
    try {
        if (!waits(page)) {
            backups_.insert(identity(writeBackup(page, backup, replace)));
            return backup;
        }
        auto copy = copyForBackup(page, backup, replace);
        if (waitingBackups_.count(copy->destination()))
            throw FileError("it already holds the backup of another file of this run");
        backup_ = std::move(copy);
    } catch (const FileError& e) {
        throw FileError("Cannot make backup " + displayPath(backup) + ": " + e.what());
    }
    return backup;
}

void ConversionRun::converted(const PageFile& page, const FileStamp& now) {
    pages_.emplace(identity(now), page.path());
}

void ConversionRun::keep(std::unique_ptr<PageFile> page, std::unique_ptr<Replacement> content, ConvertResult& result) {
    result.pending = true;
    Waiting w{std::move(page), std::move(content), std::move(backup_), result, {}, {}, {}, false};
    w.before = identity(w.page->stamp());
    w.after = identity(w.content->identity());
    waitingPages_.emplace(w.before, result.file);
    waitingPages_.emplace(w.after, result.file);
    if (w.backup) waitingBackups_.insert(w.backupPlace = w.backup->destination());
    waitingBytes_ += w.content->size() + (w.backup ? w.backup->size() : 0);
    waiting_->push_back(std::move(w));
    if (waiting_->size() >= kGroupPages || waitingBytes_ >= kGroupBytes) handOver();
}

void ConversionRun::finish() {
    backup_.reset();
    if (waiting_ && !waiting_->empty()) handOver();
    collect();
}

namespace {

// Puts a group in place: all content flushed at once, every backup in place
// and its folder flushed before any page is replaced, then the pages and their
// folders. Touches nothing but the group, on a thread of its own.
template <class Group>
void putInPlace(Group& group) {
    std::vector<Replacement*> all, backups, pages;
    for (auto& w : group) {
        if (w.backup) all.push_back(w.backup.get());
        all.push_back(w.content.get());
    }
    Replacement::flushTogether(all);
    for (auto& w : group) {
        if (!w.backup) continue;
        try {
            w.backup->commit(Replacement::FolderSync::Later);
            w.backupPlaced = true;
            backups.push_back(w.backup.get());
        } catch (const FileError& e) {
            w.result.reason =
                "Cannot make backup " + displayPath(w.result.backup) + ": " + backupFailure(w.result.backup, e.what());
            w.result.backup.clear();
            w.content.reset();  // the page is left as it was
        }
    }
    Replacement::syncFolders(backups);
    for (auto& w : group) {
        if (!w.content) continue;
        try {
            w.content->commit(Replacement::FolderSync::Later);
            pages.push_back(w.content.get());
            w.result.ok = true;
        } catch (const FileError& e) {
            w.result.reason = e.what();
        }
    }
    Replacement::syncFolders(pages);
}

}  // namespace

void ConversionRun::handOver() {
    collect();
    committing_ = std::move(waiting_);
    waiting_ = std::make_unique<Group>();
    waitingBytes_ = 0;
    committer_ = std::jthread([group = committing_] { putInPlace(*group); });
}

void ConversionRun::collect() {
    if (committer_.joinable()) committer_.join();
    if (!committing_) return;
    for (auto& w : *committing_) {
        waitingPages_.erase(w.before);
        waitingPages_.erase(w.after);
        waitingBackups_.erase(w.backupPlace);
        if (w.backupPlaced) backups_.insert(identity(w.backup->result()));
        if (w.result.ok) converted(*w.page, w.content->result());
        w.result.pending = false;
        finished_(std::move(w.result));
    }
    committing_.reset();
}

std::string failureMessage(const fs::path& file) {
    return "Some error ocurred when converting file " + displayPath(file);
}

namespace {

// Runs work, turning a failure into the result's reason (and a refusal into refused).
template <class Work>
void guard(ConvertResult& result, Work&& work) {
    try {
        work();
    } catch (const Refused& e) {
        result.refused = true;
        result.reason = e.what();
    } catch (const FileError& e) {
        result.reason = e.what();
    }
}

// The first pass over a file, as far as the decision needs; then back to the start.
EncodingDecision decide(PageFile& in, const EncodingChoice& choice, char* buffer) {
    PageScanner scanner;
    while (!scanner.settled())
        if (const std::size_t got = in.read(buffer, kBlockSize)) scanner.feed(std::string_view(buffer, got));
        else break;
    in.rewind();
    return decideEncoding(scanner, choice);
}

}  // namespace

ConvertResult convertFile(const PageName& file, const ConvertOptions& options, ConversionRun& run,
                          const Progress& progress) {
    ConvertResult result;
    result.file = file.path;
    guard(result, [&] {
        auto opened = std::make_unique<PageFile>(file.path, file.confinedTo);
        PageFile& in = *opened;
        if (!run.admit(in, result)) {
            result.ok = true;
            return;
        }
        Buffers& buffers = buffersOfThisThread();

        // One pass where one can decide. The first block decides when it settles
        // the question or is the whole page. Otherwise the page is converted in
        // the encoding the first block suggests while the scan goes on, and again
        // only if the whole scan decides otherwise (or first scanned, should the
        // first block look like one to refuse).
        PageScanner scanner;
        std::size_t first = in.read(buffers.in.get(), kBlockSize);
        std::optional<EncodingDecision> decision;
        bool scanning = false;
        // Decided ahead, for exactly these bytes.
        if (const auto ahead = first == in.size() ? run.prepared(file.path, std::string_view(buffers.in.get(), first))
                                                  : std::nullopt) {
            if (!ahead->decision) throw Refused(ahead->refusal);
            decision = ahead->decision;
        } else {
            scanner.feed(std::string_view(buffers.in.get(), first));
            scanning = !scanner.settled() && first < in.size();
        }
        if (!decision) {
            try {
                decision = decideEncoding(scanner, options.encoding);
            } catch (const Refused&) {
                if (!scanning) throw;
                in.rewind();
                decision = decide(in, options.encoding, buffers.in.get());
                scanning = false;
                first = in.read(buffers.in.get(), kBlockSize);
            }
        }

        // While the kernel has changed nothing its output is the input itself;
        // the replacement starts at the first change, from a copy of what came
        // before it. A page with nothing to change is never written.
        struct Pass {
            std::unique_ptr<Replacement> out;
            std::size_t replaced = 0, lineBreaks = 0;
        };
        const auto convertAll = [&](Encoding encoding, std::size_t got, bool scan) {
            StreamConverter converter(encoding, options.lineBreaks);
            const auto changed = [&] { return converter.replaced() > 0 || converter.rewrittenBreaks() > 0; };
            Pass pass;
            std::uint64_t read = 0, same = 0;
            const auto emit = [&](std::size_t size) {
                if (!pass.out && !changed()) {
                    same += size;
                    return;
                }
                if (!pass.out) {
                    pass.out = std::make_unique<Replacement>(in);
                    for (std::uint64_t at = 0; at < same;) {
                        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, same - at));
                        const std::size_t copied = in.readAt(at, buffers.in.get(), want);
                        if (copied == 0) throw FileError(kChangedReason);
                        pass.out->write(std::string_view(buffers.in.get(), copied));
                        at += copied;
                    }
                }
                pass.out->write(std::string_view(buffers.out.get(), size));
            };
            for (bool firstBlock = true; got; got = in.read(buffers.in.get(), kBlockSize), firstBlock = false) {
                const std::string_view block(buffers.in.get(), got);
                if (scan && !firstBlock && !scanner.settled()) scanner.feed(block);
                read += got;
                emit(converter.feed(block, buffers.out.get()));
                if (progress && !progress(read, std::max<std::uint64_t>(read, in.size()))) {
                    result.interrupted = true;
                    throw FileError("Interrupted; the file was left as it was");
                }
            }
            emit(converter.finish(buffers.out.get()));
            pass.replaced = converter.replaced();
            pass.lineBreaks = converter.rewrittenBreaks();
            return pass;
        };
        Pass pass = convertAll(decision->encoding, first, scanning);
        if (scanning) {
            const auto whole = decideEncoding(scanner, options.encoding);
            if (whole.encoding != decision->encoding) {
                pass = Pass();
                in.rewind();
                pass = convertAll(whole.encoding, in.read(buffers.in.get(), kBlockSize), false);
            }
            decision = whole;
        }
        result.encoding = decision->encoding;
        result.how = decision->how;
        result.replaced = pass.replaced;
        result.lineBreaks = pass.lineBreaks;
        const auto changed = [&] { return pass.replaced > 0 || pass.lineBreaks > 0; };
        auto& out = pass.out;
        if (!changed()) {  // a CR at the end of a block may have looked like a change
            result.unchanged = true;
            run.converted(in, in.stamp());
        } else {
            if (options.backup) result.backup = run.makeBackup(in, options.backupStyle);
            if (run.waits(in)) return run.keep(std::move(opened), std::move(out), result);
            out->commit();
            run.converted(in, out->result());
        }
        result.ok = true;
    });
    return result;
}

ConvertResult convertLoadedText(WorkingText& text, const fs::path& file, const ConvertOptions& options,
                                ConversionRun& run, const Progress& progress) {
    ConvertResult result;
    result.file = file;
    guard(result, [&] {
        const auto decision = text.Decide(options.encoding);
        result.encoding = decision.encoding;
        result.how = decision.how;
        auto opened = std::make_unique<PageFile>(file);
        PageFile& page = *opened;
        if (text.LoadedStamp() && page.stamp() != *text.LoadedStamp()) throw FileError(kChangedReason);
        if (!run.admit(page, result)) {
            result.ok = true;
            return;
        }
        bool stopped = false;
        result.replaced = convertLines(text, result.encoding, [&](std::size_t done, std::size_t total) {
            if (progress && !stopped && !progress(done, total)) stopped = true;
        });
        if (stopped) {
            result.interrupted = true;
            throw FileError("Interrupted; the file was left as it was");
        }
        const std::string bytes = text.Text();
        // The conversion only lengthens a text: the same length is the same text.
        if (bytes.size() == page.size()) {
            result.unchanged = true;
            run.converted(page, page.stamp());
        } else {
            auto out = std::make_unique<Replacement>(page);
            if (options.backup) result.backup = run.makeBackup(page, options.backupStyle);
            out->write(bytes);
            text.Modified(false);
            if (run.waits(page)) return run.keep(std::move(opened), std::move(out), result);
            out->commit();
            run.converted(page, out->result());
        }
        text.Modified(false);
        result.ok = true;
    });
    return result;
}

ConvertResult countReplaceable(const PageName& file, const EncodingChoice& encoding, LineBreaks lineBreaks) {
    ConvertOptions options;
    options.encoding = encoding;
    options.lineBreaks = lineBreaks;
    return convertToStream(file, options, nullptr);
}

ConvertResult convertToStream(const PageName& file, const ConvertOptions& options, std::FILE* out) {
    ConvertResult result;
    guard(result, [&] {
        PageFile in(file.path, file.confinedTo);
        Buffers& buffers = buffersOfThisThread();
        const auto decision = decide(in, options.encoding, buffers.in.get());
        result.encoding = decision.encoding;
        result.how = decision.how;
        StreamConverter converter(result.encoding, options.lineBreaks);
        const auto emit = [&](std::size_t size) {
            if (out && std::fwrite(buffers.out.get(), 1, size, out) != size) throwWriteError(lastSystemError());
        };
        while (const std::size_t got = in.read(buffers.in.get(), kBlockSize))
            emit(converter.feed(std::string_view(buffers.in.get(), got), buffers.out.get()));
        emit(converter.finish(buffers.out.get()));
        if (out && std::fflush(out) != 0) throwWriteError(lastSystemError());
        result.replaced = converter.replaced();
        result.lineBreaks = converter.rewrittenBreaks();
        result.unchanged = result.replaced == 0 && result.lineBreaks == 0;
        result.ok = true;
    });
    return result;
}

ConvertResult restoreFile(const PageName& file, BackupStyle style) {
    ConvertResult result;
    fs::path backup = style == BackupStyle::Simple ? fs::path() : newestNumberedBackup(file.path);
    if (backup.empty()) {
        if (style == BackupStyle::Numbered) {
            result.reason = "It has no numbered backup (" + displayPath(file.path) + ".~N~) to restore";
            return result;
        }
        backup = backupName(file.path);
    }
    try {
        if (!lookAt(backup)) throw FileError("It has no backup to restore: " + displayPath(backup) + " does not exist");
        PageFile from(backup, file.confinedTo);
        std::unique_ptr<PageFile> page;
        if (lookAt(file.path)) page = std::make_unique<PageFile>(file.path, file.confinedTo);
        auto out = page ? std::make_unique<Replacement>(*page) : std::make_unique<Replacement>(file.path);
        std::unique_ptr<char[]> buffer(new char[kBlockSize]);
        while (const std::size_t got = from.read(buffer.get(), kBlockSize))
            out->write(std::string_view(buffer.get(), got));
        out->commit();
        result.backup = backup;
        result.ok = true;
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

}  // namespace amperize
