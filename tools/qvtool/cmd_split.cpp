// qvtool split FILE BYTES: cuts FILE into pieces FILE.001, FILE.002, ... of BYTES bytes and
// prints their paths. Existing pieces are not replaced.
#include <charconv>
#include <cstdio>

#include "base/paths.h"
#include "engine/archive/volumes.h"
#include "tools/qvtool/commands.h"

namespace qvtool {
namespace {

qv::Status run_split(const Args& args) {
    const ParsedArgs parsed = QV_TRY(parse_args(args, {}, {}));
    QV_ENSURE(parsed.positional.size() == 2, qv::ArchiveError::invalid_argument("用法: qvtool split FILE BYTES"));
    const std::string& text = parsed.positional[1];
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    QV_ENSURE(ec == std::errc() && end == text.data() + text.size(),
              qv::ArchiveError::invalid_argument("分片大小无效: " + text));
    const std::filesystem::path file = parsed.positional[0];
    qv::NullProgress progress;
    const qv::CancelFlag never{false};
    const auto result = QV_TRY(qv::split_existing_file(file, file, {.size_bytes = bytes}, progress, never));
    for (const auto& part : result.parts) std::printf("%s\n", qv::path_to_lossy_string(part).c_str());
    return {};
}

}  // namespace

QVTOOL_COMMAND(split, run_split);

}  // namespace qvtool
