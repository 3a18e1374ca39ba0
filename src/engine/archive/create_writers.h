// The format writers of create_archive, one function per family. Each writes the whole archive
// to `staged` (a file in the staging folder) from the walked items.
#pragma once

#include <filesystem>
#include <vector>

#include "engine/archive/create.h"

namespace qv::create_detail {

using Writer = Status (*)(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                          const CreateOptions& options, Progress& progress, const CancelFlag& cancel);

Status write_zip(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                 const CreateOptions& options, Progress& progress, const CancelFlag& cancel);
// 7z (create_sevenz.cpp).
Status write_sevenz(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                    const CreateOptions& options, Progress& progress, const CancelFlag& cancel);
// tar, tar.gz, tar.bz2, tar.xz, tar.zst (create_tar.cpp).
Status write_tar(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                 const CreateOptions& options, Progress& progress, const CancelFlag& cancel);
// gz, bz2, xz, zst of exactly one file (create_tar.cpp); create_archive has checked the items.
Status write_single_stream(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                           const CreateOptions& options, Progress& progress, const CancelFlag& cancel);

// The error of a writable format whose writer has not been built into this engine yet.
ArchiveError writer_not_available(ArchiveFormat format);

}  // namespace qv::create_detail
