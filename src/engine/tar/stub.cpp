// Placeholder until the tar reader lands; remove this file when it does.
#include "engine/tar/backend.h"

namespace qv::tar {
namespace {
ArchiveError not_yet() { return ArchiveError::unsupported("tar 读取尚未实现"); }
}  // namespace
Result<TarArchive> open_tar_family(const std::filesystem::path&, ArchiveFormat, const CancelFlag&) { return fail(not_yet()); }
Result<std::span<const std::uint8_t>> load_tape(TarArchive&) { return fail(not_yet()); }
Status tar_extract_entry(std::span<const std::uint8_t>, const TarEntry&, const std::filesystem::path&, Progress&, const CancelFlag&) { return fail(not_yet()); }
}  // namespace qv::tar
