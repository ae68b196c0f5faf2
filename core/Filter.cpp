// The filter: read ahead until the encoding is decided, then stream.
#include "core/Filter.h"

#include "core/FileError.h"
#include "core/FileIo.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace amperize {
namespace {

constexpr std::size_t kBlock = 256 << 10;
constexpr std::size_t kInMemory = 4 << 20;  // read-ahead kept in memory; past it, a temporary file

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads a regular file on a thread of its own, one block ahead of the
// conversion, so that copying it in overlaps converting it. (Only a regular
// file: a read from a terminal or a pipe may wait for ever, and the run must
// be able to stop without it.)
class ReadAhead {
public:
    explicit ReadAhead(std::FILE* in) : in_(in), thread_([this] { work(); }) {}
    ~ReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The next block, empty at the end of the input; valid until the next call.
    std::string_view next() {
        std::unique_lock lock(mutex_);
        if (given_) {  // the block handed out last is free again
            given_ = false;
            ready_[current_] = false;
            current_ ^= 1;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return ready_[current_]; });
        given_ = true;
        return {buffers_[current_].get(), sizes_[current_]};
    }
    // Why reading failed; empty at a plain end.
    const std::string& error() const { return error_; }

private:
    void work() {
        for (int k = 0;; k ^= 1) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !ready_[k]; });
                if (stop_) return;
            }
            const std::size_t got = std::fread(buffers_[k].get(), 1, kBlock, in_);
            const bool end = got == 0;
            {
                const std::lock_guard lock(mutex_);
                sizes_[k] = got;
                ready_[k] = true;
                if (end && std::ferror(in_)) error_ = lastSystemError();  // errno is this thread's
            }
            changed_.notify_all();
            if (end) return;
        }
    }

    std::FILE* in_;
    std::unique_ptr<char[]> buffers_[2] = {std::unique_ptr<char[]>(new char[kBlock]),
                                           std::unique_ptr<char[]>(new char[kBlock])};
    std::size_t sizes_[2] = {0, 0};
    bool ready_[2] = {false, false};
    int current_ = 0;
    bool given_ = false;
    bool stop_ = false;
    std::string error_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace

FilterResult filterStream(std::FILE* in, std::FILE* out, const EncodingChoice& choice, LineBreaks lineBreaks) {
    FilterResult result;
    std::unique_ptr<char[]> block(new char[kBlock]);
    std::unique_ptr<char[]> converted(new char[StreamConverter::maxOutput(kBlock)]);

    // Read ahead.
    PageScanner scanner;
    std::string ahead;
    std::unique_ptr<std::FILE, CloseFile> spool;
    // At a terminal one end-of-file (Ctrl+D) ends the input: never read past it.
    while (!scanner.settled() && !std::feof(in)) {
        const std::size_t got = std::fread(block.get(), 1, kBlock, in);
        if (got == 0) break;
        scanner.feed(std::string_view(block.get(), got));
        if (!spool && ahead.size() + got > kInMemory) {
            spool.reset(std::tmpfile());
            if (!spool || std::fwrite(ahead.data(), 1, ahead.size(), spool.get()) != ahead.size()) {
                result.reason = "Cannot keep what was read ahead in a temporary file: " + lastSystemError();
                return result;
            }
            std::string().swap(ahead);
        }
        if (!spool) ahead.append(block.get(), got);
        else if (std::fwrite(block.get(), 1, got, spool.get()) != got) {
            result.reason = "Cannot keep what was read ahead in a temporary file: " + lastSystemError();
            return result;
        }
    }
    if (std::ferror(in)) {
        result.reason = "Cannot read standard input: " + lastSystemError();
        return result;
    }
    try {
        result.decision = decideEncoding(scanner, choice);
    } catch (const FileError& e) {
        result.refused = true;
        result.reason = e.what();
        return result;
    }

    // Convert what was read ahead, then the rest as it comes.
    StreamConverter converter(result.decision.encoding, lineBreaks);
    const auto emit = [&](std::size_t size) {
        if (out && std::fwrite(converted.get(), 1, size, out) != size) {
            result.writeFailed = true;
            result.reason = "Stream write error: " + lastSystemError();
        }
        return !result.writeFailed;
    };
    for (std::size_t at = 0; at < ahead.size(); at += kBlock)
        if (!emit(converter.feed(std::string_view(ahead).substr(at, kBlock), converted.get()))) return result;
    if (spool) {
        std::rewind(spool.get());
        while (const std::size_t got = std::fread(block.get(), 1, kBlock, spool.get()))
            if (!emit(converter.feed(std::string_view(block.get(), got), converted.get()))) return result;
    }
    if (!std::feof(in) && isRegularFile(in)) {
        ReadAhead reader(in);
        for (std::string_view got = reader.next(); !got.empty(); got = reader.next())
            if (!emit(converter.feed(got, converted.get()))) return result;
        if (!reader.error().empty()) {
            result.reason = "Cannot read standard input: " + reader.error();
            return result;
        }
    }
    while (!std::feof(in)) {
        const std::size_t got = std::fread(block.get(), 1, kBlock, in);
        if (got == 0) break;
        if (!emit(converter.feed(std::string_view(block.get(), got), converted.get()))) return result;
    }
    if (std::ferror(in)) {
        result.reason = "Cannot read standard input: " + lastSystemError();
        return result;
    }
    if (!emit(converter.finish(converted.get()))) return result;
    if (out && (std::fflush(out) != 0 || std::ferror(out))) {
        result.writeFailed = true;
        result.reason = "Stream write error: " + lastSystemError();
        return result;
    }
    result.replaced = converter.replaced();
    result.lineBreaks = converter.rewrittenBreaks();
    result.ok = true;
    return result;
}

}  // namespace amperize
