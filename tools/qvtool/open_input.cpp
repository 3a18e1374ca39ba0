/*
 * Runs join_volumes, then open_archive on the path it yields, and returns both results together; a
 * failure in either step ends the call through QV_TRY.
 */
#include "tools/qvtool/open_input.h"

#include "engine/archive/archive_ops.h"

namespace qvtool {

qv::Result<OpenedInput> open_input(const std::filesystem::path& path, std::optional<std::string> password) {
    qv::JoinedPath joined = QV_TRY(qv::join_volumes(path));
    static const qv::CancelFlag never{false};
    qv::OpenArchive archive = QV_TRY(qv::open_archive(joined.path, std::move(password), never));
    return OpenedInput{std::move(joined), std::move(archive)};
}

}  // namespace qvtool
