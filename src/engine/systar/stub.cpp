// Placeholder until the system-tar back end lands; remove this file when it does.
#include "engine/systar/backend.h"

namespace qv::systar {
namespace {
// One shared source for the error, so all four calls below report the same Unsupported message.
ArchiveError not_yet() { return ArchiveError::unsupported("bsdtar 后端尚未实现"); }
}  // namespace
// Parameters stay unnamed here and in the next three functions because none is used: no file is
// opened or written, and the counter passed by reference keeps its value.
Result<BsdtarArchive> bsdtar_open(const std::filesystem::path&, ArchiveFormat, const CancelFlag&) { return fail(not_yet()); }
Status bsdtar_extract(BsdtarArchive&, const std::filesystem::path&, const ExtractOptions&, OverwritePolicy, Progress&, const CancelFlag&) { return fail(not_yet()); }
Status bsdtar_extract_entry(BsdtarArchive&, std::uint64_t, const std::filesystem::path&, const ExtractOptions&, OverwritePolicy, std::uint64_t&, Progress&, const CancelFlag&) { return fail(not_yet()); }
Result<std::vector<std::uint8_t>> bsdtar_read_entry(BsdtarArchive&, std::uint64_t, std::uint64_t, const CancelFlag&) { return fail(not_yet()); }
}  // namespace qv::systar
