#include "Conversion.h"

#include "FileError.h"
#include "FileIo.h"

#include <algorithm>
#include <system_error>

namespace amperize {
namespace {

constexpr std::size_t kBlockSize = 1 << 20;

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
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
    if (backup == file || sameFile(backup, file))
        throw FileError(prefix + "the backup name is the file's own name");
    for (const auto& earlier : written_)
        if (sameFile(backup, earlier))
            throw FileError(prefix + "it already holds the backup of another file of this run");

    try {
        InputFile in(file);
        AtomicFile out(backup);
        std::string buffer(kBlockSize, '\0');
        while (const std::size_t got = in.read(buffer.data(), buffer.size()))
            out.write(std::string_view(buffer.data(), got));
        out.commit();
    } catch (const FileError& e) {
        throw FileError(prefix + e.what());
    }
    std::error_code ec;
    fs::permissions(backup, fs::status(file, ec).permissions(), ec);
    if (!ec) fs::last_write_time(backup, fs::last_write_time(file, ec), ec);
    written_.push_back(backup);
}

std::string failureMessage(const fs::path& file) {
    return "Some error ocurred when converting file " + file.string();
}

ConvertResult convertFile(const fs::path& file, const ConvertOptions& options,
                          BackupRegistry& backups, const Progress& progress) {
    ConvertResult result;
    try {
        InputFile in(file);
        AtomicFile out(file);
        if (options.backup) backups.makeBackup(file);

        StreamConverter converter(options.encoding, options.lineBreaks);
        std::string buffer(kBlockSize, '\0');
        std::string converted;
        converted.reserve(kBlockSize * 2);
        std::uint64_t done = 0;
        while (const std::size_t got = in.read(buffer.data(), buffer.size())) {
            converted.clear();
            converter.feed(std::string_view(buffer.data(), got), converted);
            out.write(converted);
            done += got;
            if (progress) progress(done, std::max<std::uint64_t>(done, in.size()));
        }
        converted.clear();
        converter.finish(converted);
        out.write(converted);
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
        AtomicFile::checkWritable(file);
        if (options.backup) backups.makeBackup(file);
        result.replaced = convertLines(text, options.encoding, [&](std::size_t done, std::size_t total) {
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

std::size_t countReplaceable(const fs::path& file, Encoding encoding) {
    InputFile in(file);
    StreamConverter converter(encoding, LineBreaks::Keep);
    std::string buffer(kBlockSize, '\0');
    std::string scratch;
    while (const std::size_t got = in.read(buffer.data(), buffer.size())) {
        scratch.clear();
        converter.feed(std::string_view(buffer.data(), got), scratch);
    }
    converter.finish(scratch);
    return converter.replaced();
}

}  // namespace amperize
