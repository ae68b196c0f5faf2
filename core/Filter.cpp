// The filter: read ahead until the encoding is decided, then stream.
#include "core/Filter.h"

#include "core/FileError.h"

#include <memory>

namespace amperize {
namespace {

constexpr std::size_t kBlock = 256 << 10;
constexpr std::size_t kInMemory = 4 << 20;  // read-ahead kept in memory; past it, a temporary file

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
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
