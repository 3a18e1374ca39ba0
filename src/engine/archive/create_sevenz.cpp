// The 7z writer of create_archive.
#include "engine/archive/create_writers.h"
#include "base/paths.h"
#include "engine/sevenz/archive.h"
#include "engine/sevenz/writer.h"

namespace qv::create_detail {
namespace {

// Windows attributes with the Unix extension: the mode in the high half, as 7-Zip on Linux keeps it.
std::optional<std::uint32_t> stored_attributes(const InputItem& item) {
    // A zero mode means none is known, so the Windows attributes pass through unchanged, absent
    // ones included.
    if (item.unix_mode == 0) return item.attributes;
    // The folder bit 0x10 or the archive bit 0x20 is added even when the item has no Windows
    // attributes. A file with mode 0x81A4 and none gives 0x81A40020, plus the extension flag that
    // tells readers to look at the high half.
    const std::uint32_t windows = item.attributes.value_or(0) | (item.is_dir ? 0x10u : 0x20u);
    return windows | sevenz::UNIX_EXTENSION | (item.unix_mode << 16);
}

}  // namespace

Status write_sevenz(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                    const CreateOptions& options, Progress& progress, const CancelFlag& cancel) {
    sevenz::SevenZWriteOptions write{.password = options.password, .level = options.level,
                                     .threads = options.threads, .dict_size = 0, .solid = options.solid,
                                     .encrypt_header = options.encrypt_header};
    write.entries.reserve(items.size());
    for (const InputItem& item : items) {
        std::uint64_t size = 0;
        // A link's data is its target text, so its size is that text's byte length; a folder keeps
        // 0, and a file's size is read from disk now.
        if (item.is_link) size = item.link_target.size();
        else if (!item.is_dir) size = QV_TRY(metadata_retry(long_path(item.path))).size;
        write.entries.push_back({.name = item.name, .path = item.path, .attributes = stored_attributes(item),
                                 .size = size, .mtime = item.mtime, .is_dir = item.is_dir,
                                 .link_target = item.is_link ? std::optional(item.link_target) : std::nullopt});
    }
    QV_TRY(sevenz::sevenz_write(write, staged, progress, cancel));
    return {};
}

}  // namespace qv::create_detail
