// Placeholder until the ZIP reader lands; remove this file when it does.
#include "engine/zip/backend.h"

namespace qv::zip {
namespace {
ArchiveError not_yet() { return ArchiveError::unsupported("ZIP 读取尚未实现"); }
}  // namespace
Result<ZipArchive> zip_open(const std::filesystem::path&, std::optional<std::string>, const CancelFlag&) { return fail(not_yet()); }
Result<std::vector<std::uint8_t>> zip_read_entry(ZipArchive&, std::uint64_t, std::uint64_t, const CancelFlag&) { return fail(not_yet()); }
Status zip_extract_entry(ZipArchive&, std::uint64_t, const std::filesystem::path&, Progress&, const CancelFlag&) { return fail(not_yet()); }
}  // namespace qv::zip
