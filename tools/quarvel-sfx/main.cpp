// quarvel-sfx [DEST]: the start of a self-extracting archive. The ZIP appended to this very file
// is found through its end record and extracted into DEST, or, without one, into a folder named
// after the executable beside it. Every name passes the engine's checks, and the extraction
// limits of the settings apply.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "base/paths.h"
#include "engine/core/settings.h"
#include "engine/core/work_files.h"
#include "engine/edit/convert.h"
#include "platform/user_folders.h"

namespace {

// The start's tidying of what dead runs left has the extraction's time and this much more.
constexpr std::chrono::milliseconds PURGE_AFTER_EXTRACTION{1000};

// "setup.sfx" -> "setup"; a name without an extension gets "-files", so the folder never takes
// the executable's own name.
std::filesystem::path default_destination(const std::filesystem::path& exe) {
    std::string name = exe.stem().string();
    if (name.empty() || name == exe.filename().string()) name = exe.filename().string() + "-files";
    return exe.parent_path() / name;
}

qv::Status run(int argc, char** argv) {
    const auto exe = qv::platform::executable_path();
    QV_ENSURE(exe.has_value(), qv::ArchiveError::io_text("cannot find the running executable"));
    QV_ENSURE(argc <= 2, qv::ArchiveError::invalid_argument("用法: quarvel-sfx [DEST]"));
    const std::filesystem::path dest = argc == 2 ? std::filesystem::path(argv[1]) : default_destination(*exe);
    const qv::CancelFlag never{false};
    qv::OpenArchive archive = QV_TRY(qv::open_archive(*exe, std::nullopt, never));
    QV_ENSURE(qv::archive_format(archive) == qv::ArchiveFormat::Zip,
              qv::ArchiveError::corrupt("no ZIP archive is attached to this program"));
    const qv::ExtractOptions options{
        .limits = qv::settings_limits(qv::load_settings()), .dest = dest};
    qv::NullProgress progress;
    QV_TRY(qv::extract_all(archive, dest, options, qv::OverwritePolicy::Overwrite, progress, never));
    std::printf("%s\n", qv::path_to_lossy_string(dest).c_str());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // What killed runs of any of the programs left in the temporary folder goes meanwhile.
    qv::on_put_back([](const qv::PutBack& put_back) {
        std::fprintf(stderr, "%s\n", qv::put_back_text(put_back).c_str());
    });
    qv::purge_in_background([] { qv::purge_dead_work(); });
    if (auto done = run(argc, argv); !done) {
        std::fprintf(stderr, "%s\n", done.error().display().c_str());
        return qv::end_after_purge(1, PURGE_AFTER_EXTRACTION);
    }
    return qv::end_after_purge(0, PURGE_AFTER_EXTRACTION);
}
