/*
 * Joins a stub program and a ZIP archive into one executable by copying both, unchanged and in
 * that order, into a work file beside the output. make_sfx first runs its checks, on the paths,
 * the archive format, the total size and the identity of the files, and only then creates
 * anything. Both copies share one buffer and one running byte count, which also drives the
 * progress. The output's name is touched only by the final commit, after the work file has been
 * closed and its mode set.
 */
#include "engine/edit/sfx.h"

#include <array>
#include <fmt/format.h>
#include <vector>

#include "engine/archive/archive_ops.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/paths.h"
#include "engine/edit/path_compare.h"
#include "platform/beneath.h"
#include "platform/file.h"
#include "platform/user_folders.h"

namespace qv::edit {
namespace {

constexpr std::string_view SFX_ENTRY = "拼接自解压包";

ArchiveError same_as_source() { return ArchiveError::invalid_argument("输出 EXE 与源压缩包不能是同一文件"); }

bool is_file(const std::filesystem::path& path) {
    auto meta = platform::metadata(path);
    return meta && meta->kind == platform::FileKind::File;
}

// Whether an existing `output` is the very file `other` (by device and inode).
bool same_file(const std::filesystem::path& output, const platform::Metadata& other) {
    // An output without metadata, such as one not created yet, counts as a different file.
    auto meta = platform::metadata(long_path(output));
    return meta && meta->device == other.device && meta->inode == other.inode;
}

// `done` is the caller's and runs on across calls: after a 1 MiB stub, the count for the ZIP
// starts from 1 MiB. A read of zero bytes is the end of the input.
Status copy_into(platform::File& from, platform::File& to, std::vector<std::uint8_t>& buffer, std::uint64_t& done,
                 std::uint64_t total, Progress& progress, const CancelFlag& cancel) {
    for (;;) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::size_t n = QV_TRY(from.read(buffer));
        if (n == 0) return {};
        QV_TRY(to.write_all(std::span(buffer).first(n)));
        done += n;
        progress.report(Stage::Compress, done, total, SFX_ENTRY);
    }
}

}  // namespace

Result<std::filesystem::path> find_sfx_stub(const std::filesystem::path& base) {
    std::filesystem::path exe_dir = ".";
    // Without a known executable path the search falls back to the current directory.
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) exe_dir = exe->parent_path();
    const std::array candidates = {base / "tools" / SFX_STUB_NAME, base / SFX_STUB_NAME,
                                   exe_dir / "tools" / SFX_STUB_NAME, exe_dir / SFX_STUB_NAME};
    for (const auto& candidate : candidates)
        if (is_file(candidate)) return candidate;
    return fail(ArchiveError::invalid_argument(
        fmt::format("未找到自解压模块 {}（应位于主程序 tools 目录）", SFX_STUB_NAME)));
}

Result<std::uint64_t> make_sfx(const std::filesystem::path& source, const std::filesystem::path& output,
                               const std::filesystem::path& stub, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    // Only the two paths are compared here; same_file below catches the same file under another
    // name, such as a hard link.
    QV_ENSURE(!same_path_text(output, source), same_as_source());
    const OpenArchive archive = QV_TRY(open_archive(source, std::nullopt, cancel));
    QV_ENSURE(archive_format(archive) == ArchiveFormat::Zip, ArchiveError::invalid_argument("自解压包仅支持 ZIP 载荷"));

    platform::File stub_file = QV_TRY(open_file_retry(long_path(stub)));
    platform::File source_file = QV_TRY(open_file_retry(long_path(source)));
    const platform::Metadata stub_meta = QV_TRY(platform::metadata(long_path(stub)));
    const platform::Metadata source_meta = QV_TRY(platform::metadata(long_path(source)));
    const std::uint64_t total = stub_meta.size + source_meta.size;
    // The limit itself is refused: at most 4294967295 bytes pass.
    QV_ENSURE(total < SFX_SIZE_LIMIT,
              ArchiveError::invalid_argument("自解压包总大小超过 4GB（stub + zip）；请先分片或减少内容"));
    // The output is written under another name and moved into place, but moving it over the
    // source or the stub would still lose that file.
    QV_ENSURE(!same_file(output, source_meta), same_as_source());
    QV_ENSURE(!same_file(output, stub_meta), ArchiveError::invalid_argument("输出 EXE 与自解压模块不能是同一文件"));

    QV_TRY(ensure_parent_dir(long_path(output)));
    WorkFile staged = QV_TRY(make_work_file_beside(output, work::SFX_OUTPUT));
    platform::File out = QV_TRY(staged.open());

    progress.report(Stage::Compress, 0, total, SFX_ENTRY);
    std::vector<std::uint8_t> buffer(SFX_COPY_BLOCK);
    std::uint64_t done = 0;
    QV_TRY(copy_into(stub_file, out, buffer, done, total, progress, cancel));
    QV_TRY(copy_into(source_file, out, buffer, done, total, progress, cancel));
    // Closing first lets a failed close stop the job before an existing output is replaced.
    QV_TRY(out.close());
    // A umask of 027 turns 0755 into 0750.
    QV_TRY(staged.set_mode(0755 & ~platform::process_umask()));
    QV_TRY(staged.commit(output));
    progress.report(Stage::Done, 1, 1, "");
    return done;
}

}  // namespace qv::edit
