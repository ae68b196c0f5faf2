// The parts of the file layer that are the same on every system.
#include "core/FileIo.h"

#include "core/FileError.h"

namespace amperize {

std::string displayPath(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path pathOfUtf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string backupFailure(const fs::path& backup, const std::string& what) {
    const std::string prefix = "Cannot create file " + displayPath(backup) + ": ";
    return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
}

FileStamp writeBackup(PageFile& page, const fs::path& backup, bool replace) {
    auto out = copyForBackup(page, backup, replace);
    try {
        out->commit();
    } catch (const FileError& e) {
        throw FileError(backupFailure(backup, e.what()));
    }
    return out->result();
}

LoadedFile readWholeFile(const fs::path& path) {
    PageFile in(path);
    LoadedFile loaded;
    loaded.stamp = in.stamp();
    std::string& bytes = loaded.bytes;
    // One byte more than its size: a file that grew since shows at once.
    bytes.resize(static_cast<std::size_t>(in.size()) + 1);
    std::size_t have = in.read(bytes.data(), bytes.size());
    for (;;) {
        if (have < bytes.size()) {
            bytes.resize(have);
            return loaded;
        }
        bytes.resize(have + (1 << 16));
        have += in.read(bytes.data() + have, bytes.size() - have);
    }
}

FileStamp writeWholeFile(const fs::path& path, std::string_view bytes) {
    Replacement out(path);
    out.write(bytes);
    out.commit();
    return out.result();
}

}  // namespace amperize
