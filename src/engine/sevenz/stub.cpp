// Placeholder until the 7z reader lands; remove this file when it does.
#include "engine/sevenz/backend.h"

namespace qv::sevenz {
namespace {
// The one error that all four functions below return.
ArchiveError not_yet() { return ArchiveError::unsupported("7z 读取尚未实现"); }
}  // namespace
// None of the four touches its arguments: no file is opened or written, no progress is reported
// and the cancel flag is not read, so even a cancelled call gets the unsupported error.
Result<SevenZArchive> sevenz_open(const std::filesystem::path&, std::optional<std::string>, const CancelFlag&) { return fail(not_yet()); }
Result<std::vector<std::uint8_t>> sevenz_read_entry(SevenZArchive&, std::uint64_t, std::uint64_t, const CancelFlag&) { return fail(not_yet()); }
Status sevenz_extract_entry(SevenZArchive&, std::uint64_t, const std::filesystem::path&, const ExtractOptions&, OverwritePolicy, std::uint64_t&, Progress&, const CancelFlag&) { return fail(not_yet()); }
Status sevenz_extract_all(SevenZArchive&, const std::filesystem::path&, const ExtractOptions&, OverwritePolicy, Progress&, const CancelFlag&) { return fail(not_yet()); }
}  // namespace qv::sevenz
