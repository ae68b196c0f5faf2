// Backups, file conversion and counting, on top of the kernel and the atomic save.
#include "core/Conversion.h"

#include "core/FileError.h"
#include "core/FileIo.h"

#include <algorithm>
#include <memory>
#include <system_error>

namespace amperize {
namespace {

// Small enough that the output buffer (up to eight times the block) stays in
// cache and memory stays bounded; big enough that system calls do not matter.
constexpr std::size_t kBlockSize = 256 << 10;

// Input and output buffers for one streamed conversion.
struct Buffers {
    std::unique_ptr<char[]> in{new char[kBlockSize]};
    std::unique_ptr<char[]> out{new char[StreamConverter::maxOutput(kBlockSize)]};
};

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

bool ConversionRun::admit(const PageFile& page, ConvertResult& result) {
    if (folders_.insert(page.folderIdentity()).second)
        for (const auto& left : page.leftoverTemporaries())
            result.notes.push_back(left.string() +
                                   ": a temporary file left by an interrupted run; kept, as it may hold a page's "
                                   "only copy of its new content");
    const auto seen = pages_.find(identity(page.stamp()));
    if (seen == pages_.end()) return true;
    result.samePageAs = seen->second;
    return false;
}

void ConversionRun::makeBackup(PageFile& page) {
    const fs::path backup = backupName(page.path());
    const std::string prefix = "Cannot make backup " + backup.string() + ": ";
    if (backup == page.path()) throw FileError(prefix + "the backup name is the file's own name");
    const auto there = lookAt(backup);
    if (there && backups_.count(identity(*there)))
        throw FileError(prefix + "it already holds the backup of another file of this run");
    try {
        backups_.insert(identity(writeBackup(page, backup)));
    } catch (const FileError& e) {
        throw FileError(prefix + e.what());
    }
}

void ConversionRun::converted(const PageFile& page, const FileStamp& now) {
    pages_.emplace(identity(now), page.path());
}

std::string failureMessage(const fs::path& file) { return "Some error ocurred when converting file " + file.string(); }

namespace {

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
    try {
        PageFile in(file.path, file.confinedTo);
        if (!run.admit(in, result)) {
            result.ok = true;
            return result;
        }
        Buffers buffers;
        const auto decision = decide(in, options.encoding, buffers.in.get());
        result.encoding = decision.encoding;
        result.how = decision.how;
        Replacement out(in);
        if (options.backup) run.makeBackup(in);

        StreamConverter converter(result.encoding, options.lineBreaks);
        std::uint64_t done = 0;
        while (const std::size_t got = in.read(buffers.in.get(), kBlockSize)) {
            const std::size_t size = converter.feed(std::string_view(buffers.in.get(), got), buffers.out.get());
            out.write(std::string_view(buffers.out.get(), size));
            done += got;
            if (progress) progress(done, std::max<std::uint64_t>(done, in.size()));
        }
        out.write(std::string_view(buffers.out.get(), converter.finish(buffers.out.get())));
        out.commit();
        run.converted(in, out.result());
        result.replaced = converter.replaced();
        result.ok = true;
    } catch (const Refused& e) {
        result.refused = true;
        result.reason = e.what();
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

ConvertResult convertLoadedText(WorkingText& text, const fs::path& file, const ConvertOptions& options,
                                ConversionRun& run, const Progress& progress) {
    ConvertResult result;
    try {
        const auto decision = decideEncoding(text.Detected(), options.encoding);
        result.encoding = decision.encoding;
        result.how = decision.how;
        PageFile page(file);
        if (text.LoadedStamp() && page.stamp() != *text.LoadedStamp()) throw FileError(kChangedReason);
        if (!run.admit(page, result)) {
            result.ok = true;
            return result;
        }
        Replacement out(page);
        if (options.backup) run.makeBackup(page);
        result.replaced = convertLines(text, result.encoding, [&](std::size_t done, std::size_t total) {
            if (progress) progress(done, total);
        });
        out.write(text.Text());
        out.commit();
        run.converted(page, out.result());
        text.Modified(false);
        result.ok = true;
    } catch (const Refused& e) {
        result.refused = true;
        result.reason = e.what();
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

ConvertResult countReplaceable(const PageName& file, const EncodingChoice& encoding) {
    ConvertResult result;
    try {
        PageFile in(file.path, file.confinedTo);
        Buffers buffers;
        const auto decision = decide(in, encoding, buffers.in.get());
        result.encoding = decision.encoding;
        result.how = decision.how;
        StreamConverter converter(result.encoding, LineBreaks::Keep);
        while (const std::size_t got = in.read(buffers.in.get(), kBlockSize))
            converter.feed(std::string_view(buffers.in.get(), got), buffers.out.get());
        converter.finish(buffers.out.get());
        result.replaced = converter.replaced();
        result.ok = true;
    } catch (const Refused& e) {
        result.refused = true;
        result.reason = e.what();
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

}  // namespace amperize
