// The parts of the file layer that are the same on every system.
#include "core/FileIo.h"

#include "core/FileError.h"

namespace amperize {

std::string backupFailure(const fs::path& backup, const std::string& what) {
    return reasonOf(what, "Cannot create file " + displayPath(backup) + ": ");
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
