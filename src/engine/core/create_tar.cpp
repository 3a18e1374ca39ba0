// create_archive's writers for the tar family and single compressed files.
#include "engine/core/create_writers.h"
#include "engine/tar/backend.h"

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
}  // namespace

Status write_tar(const std::filesystem::path& staged, const std::vector<InputItem>& items, const CreateOptions& options,
                 Progress& progress, const CancelFlag& cancel) {
    tar::TarTape tape;
    for (const InputItem& item : items) {
        if (cancelled(cancel)) return fail(ArchiveError::cancelled());
        if (item.is_dir) QV_TRY(tar::tape_add_dir(tape, item.name, item.mtime));
        else QV_TRY(tar::tape_add_file(tape, item.name, item.path, progress, cancel));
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
