// Backups, file conversion and counting, on top of the kernel and the atomic save.
#include "Conversion.h"

#include "FileError.h"
#include "FileIo.h"

#include <algorithm>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

// What makes two paths the same file, however they are spelled; empty when
// the path does not exist.
std::string fileIdentity(const fs::path& path) {
#ifdef _WIN32
    std::error_code ec;
    const auto canonical = fs::canonical(path, ec);
    return ec ? std::string() : canonical.string();
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

}  // namespace

fs::path backupName(const fs::path& file) {
    auto name = file.native();
    if (!name.empty()) name.back() = '_';
    return fs::path(std::move(name));
}

void BackupRegistry::makeBackup(const fs::path& file) {
    const fs::path backup = backupName(file);
    const std::string prefix = "Cannot make backup " + backup.string() + ": ";
    const std::string backupId = fileIdentity(backup);
    if (backup == file || (!backupId.empty() && backupId == fileIdentity(file)))
        throw FileError(prefix + "the backup name is the file's own name");
    if (!backupId.empty() && written_.count(backupId))
        throw FileError(prefix + "it already holds the backup of another file of this run");

    try {
        InputFile in(file);
        AtomicFile out(backup);
        std::unique_ptr<char[]> buffer(new char[kBlockSize]);
        while (const std::size_t got = in.read(buffer.get(), kBlockSize))
            out.write(std::string_view(buffer.get(), got));
        out.commit();
    } catch (const FileError& e) {
        throw FileError(prefix + e.what());
    }
    std::error_code ec;
    fs::permissions(backup, fs::status(file, ec).permissions(), ec);
    if (!ec) fs::last_write_time(backup, fs::last_write_time(file, ec), ec);
    written_.insert(fileIdentity(backup));
}

std::string failureMessage(const fs::path& file) {
    return "Some error ocurred when converting file " + file.string();
}

namespace {

// The first pass over a file: what its bytes show about the encoding.
Encoding decideEncoding(InputFile& in, EncodingChoice choice, char* buffer) {
    EncodingDetector detector;
    while (!detector.settled())
        if (const std::size_t got = in.read(buffer, kBlockSize)) detector.feed(std::string_view(buffer, got));
        else break;
    in.rewind();
    return chooseEncoding(detector, choice);
}

}  // namespace

ConvertResult convertFile(const fs::path& file, const ConvertOptions& options,
                          BackupRegistry& backups, const Progress& progress) {
    ConvertResult result;
    try {
        InputFile in(file);
        Buffers buffers;
        result.encoding = decideEncoding(in, options.encoding, buffers.in.get());
        AtomicFile out(file);
        if (options.backup) backups.makeBackup(file);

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
        result.replaced = converter.replaced();
        result.ok = true;
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

ConvertResult convertLoadedText(WorkingText& text, const fs::path& file,
                                const ConvertOptions& options, BackupRegistry& backups,
                                const Progress& progress) {
    ConvertResult result;
    try {
        result.encoding = chooseEncoding(text.Detected(), options.encoding);
        AtomicFile::checkWritable(file);
        if (options.backup) backups.makeBackup(file);
        result.replaced = convertLines(text, result.encoding, [&](std::size_t done, std::size_t total) {
            if (progress) progress(done, total);
        });
        text.SaveToFile(file);
        text.Modified(false);
        result.ok = true;
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

ConvertResult countReplaceable(const fs::path& file, EncodingChoice encoding) {
    ConvertResult result;
    try {
        InputFile in(file);
        Buffers buffers;
        result.encoding = decideEncoding(in, encoding, buffers.in.get());
        StreamConverter converter(result.encoding, LineBreaks::Keep);
        while (const std::size_t got = in.read(buffers.in.get(), kBlockSize))
            converter.feed(std::string_view(buffers.in.get(), got), buffers.out.get());
        converter.finish(buffers.out.get());
        result.replaced = converter.replaced();
        result.ok = true;
    } catch (const FileError& e) {
        result.reason = e.what();
    }
    return result;
}

}  // namespace amperize
