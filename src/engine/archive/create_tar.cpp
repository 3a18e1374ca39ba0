// create_archive's writers for the tar family and single compressed files.
#include "engine/archive/create_writers.h"
#include "engine/tar/backend.h"

#include <map>
#include <utility>

namespace qv::create_detail {

namespace {
// tar.gz and gz both use gzip, and so on: the outer stream of each writable tar-family format.
tar::StreamKind outer_stream(ArchiveFormat format) {
    using enum ArchiveFormat;
    switch (format) {
    case TarGz: case Gz: return tar::StreamKind::Gzip;
    case TarBz2: case Bz2: return tar::StreamKind::Bzip2;
    case TarXz: case Xz: return tar::StreamKind::Xz;
    case TarZst: case Zst: return tar::StreamKind::Zstd;
    default: return tar::StreamKind::None;
    }
}
// The permission bits to store, when the walk knew them.
std::optional<std::uint32_t> stored_mode(const InputItem& item) {
    if (item.unix_mode == 0) return std::nullopt;
    return item.unix_mode & 07777;
}

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
}  // namespace

Status write_tar(const std::filesystem::path& staged, const std::vector<InputItem>& items, const CreateOptions& options,
                 Progress& progress, const CancelFlag& cancel) {
    tar::TarTape tape;
    // A file with several names is stored once; its later names become hard links to the first.
    std::map<FileIdentity, std::string> first_names;
    for (const InputItem& item : items) {
        if (cancelled(cancel)) return fail(ArchiveError::cancelled());
        if (item.is_dir) {
            QV_TRY(tar::tape_add_dir(tape, item.name, item.mtime, stored_mode(item)));
        } else if (item.is_link) {
            QV_TRY(tar::tape_add_link(tape, item.name, item.link_target, '2', stored_mode(item).value_or(0777), item.mtime));
        } else if (item.link_count > 1) {
            const auto [known, inserted] = first_names.try_emplace({item.device, item.inode}, item.name);
            if (inserted) QV_TRY(tar::tape_add_file(tape, item.name, item.path, progress, cancel, stored_mode(item)));
            else QV_TRY(tar::tape_add_link(tape, item.name, known->second, '1', stored_mode(item), item.mtime));
        } else {
            QV_TRY(tar::tape_add_file(tape, item.name, item.path, progress, cancel, stored_mode(item)));
        }
    }
    QV_TRY(tar::finish_tape(std::move(tape), staged, outer_stream(options.format), options.threads, progress, cancel));
    return {};
}

Status write_single_stream(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                           const CreateOptions& options, Progress& progress, const CancelFlag& cancel) {
    QV_TRY(tar::compress_single_stream(items.at(0).path, staged, outer_stream(options.format), options.threads, progress, cancel));
    return {};
}

}  // namespace qv::create_detail
