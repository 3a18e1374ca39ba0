// The 7z writer of create_archive.
#include "engine/core/create_writers.h"
#include "engine/core/paths.h"
#include "engine/sevenz/writer.h"

namespace qv::create_detail {

// Turns the items and options into one write request, entries in item order, and passes it to the
// 7z back end with the staged path, progress and cancel flag. The back end is called once, after
// the whole list is built.
Status write_sevenz(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                    const CreateOptions& options, Progress& progress, const CancelFlag& cancel) {
    sevenz::SevenZWriteOptions write{.password = options.password, .level = options.level,
                                     .threads = options.threads, .dict_size = 0, .solid = options.solid,
                                     .encrypt_header = options.encrypt_header};
    write.entries.reserve(items.size());
    for (const InputItem& item : items) {
        std::uint64_t size = 0;
        // Folders keep size 0. A file whose metadata cannot be read ends the call here, before the
        // back end starts.
        if (!item.is_dir) size = QV_TRY(metadata_retry(long_path(item.path))).size;
        write.entries.push_back({.name = item.name, .path = item.path, .attributes = item.attributes, .size = size,
                                 .mtime = item.mtime, .is_dir = item.is_dir});
    }
    QV_TRY(sevenz::sevenz_write(write, staged, progress, cancel));
    return {};
}

}  // namespace qv::create_detail
