// Runs one writing operation and kills itself with SIGKILL at the Nth point it passes: every
// progress report and every retried file operation (create, open, replace ...) counts as a point.
// With N beyond the last point the operation runs to its end; the exit status tells which. With
// "stop:N" it stops itself there (SIGSTOP) instead, alive, for a test to look at what it holds.
//   crash_child N create OUTPUT INPUT FORMAT [VOLUME_BYTES]
//   crash_child N edit ARCHIVE NEWFILE [PASSWORD]   (deletes entry 0, adds NEWFILE)
//   crash_child N split FILE BASE BYTES
//   crash_child N extract ARCHIVE DEST [POLICY [each]]   (POLICY: overwrite, skip or rename; with
//                                                      "each", entry by entry as a selection)
//   crash_child N convert ARCHIVE OUTPUT [PASSWORD]      (OUTPUT's extension: zip or 7z)
// Exit status: 0 done, 1 the operation failed, 2 usage; killed: no status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "engine/archive/extract.h"
#include "engine/archive/volumes.h"
#include "engine/core/settings.h"
#include "engine/edit/convert.h"
#include "engine/edit/edit_plan.h"
#include "platform/file.h"

namespace {

long kill_at = 0;
long stop_at = 0;
long points = 0;

void pass_point() {
    ++points;
    if (points == kill_at) std::raise(SIGKILL);
    if (points == stop_at) std::raise(SIGSTOP);
}

class KillingProgress final : public qv::Progress {
public:
    void report(qv::Stage, std::uint64_t, std::uint64_t, std::string_view) override { pass_point(); }
};

qv::ArchiveFormat parse_format(std::string_view name) {
    if (name == "7z") return qv::ArchiveFormat::SevenZ;
    if (name == "tar.gz") return qv::ArchiveFormat::TarGz;
    return qv::ArchiveFormat::Zip;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string_view at = argv[1];
    if (at.starts_with("stop:")) stop_at = std::atol(argv[1] + 5);
    else kill_at = std::atol(argv[1]);
    const std::string_view op = argv[2];
    qv::platform::set_fault_injector([](std::string_view, const std::filesystem::path&) {
        pass_point();
        return 0;
    });
    KillingProgress progress;
    qv::CancelFlag cancel{false};
    qv::Status status;
    if (op == "create" && (argc == 6 || argc == 7)) {
        qv::CreateOptions options;
        options.format = parse_format(argv[5]);
        options.threads = 1;
        if (argc == 7) options.volume_size = std::stoull(argv[6]);
        status = qv::create_archive(argv[3], {qv::InputSpec{argv[4], std::nullopt}}, options, progress, cancel);
    } else if (op == "edit" && (argc == 5 || argc == 6)) {
        std::vector<qv::edit::EditOp> ops;
        ops.push_back({qv::edit::EditOp::Delete{{0}}});
        ops.push_back({qv::edit::EditOp::AddFile{argv[4], "added.bin"}});
        const std::optional<std::string> password = argc == 6 ? std::optional<std::string>(argv[5]) : std::nullopt;
        status = qv::edit::apply_ops(argv[3], ops, password, qv::settings_limits(qv::Settings{}), progress, cancel,
                                     qv::edit::CommentChange::keep());
    } else if (op == "split" && argc == 6) {
        qv::SplitOptions options;
        options.size_bytes = std::stoull(argv[5]);
        auto split = qv::split_existing_file(argv[3], argv[4], options, progress, cancel);
        if (!split) status = qv::fail(split.error());
    } else if (op == "convert" && (argc == 5 || argc == 6)) {
        qv::CreateOptions options;
        options.format = parse_format(std::filesystem::path(argv[4]).extension().string().substr(1));
        options.threads = 1;
        const std::optional<std::string> password = argc == 6 ? std::optional<std::string>(argv[5]) : std::nullopt;
        status = qv::edit::convert_archive(argv[3], argv[4], options, password, qv::settings_limits(qv::Settings{}),
                                           progress, cancel);
    } else if (op == "extract" && argc >= 5 && argc <= 7) {
        const std::string_view named = argc >= 6 ? argv[5] : "overwrite";
        const qv::OverwritePolicy policy = named == "skip"     ? qv::OverwritePolicy::Skip
                                           : named == "rename" ? qv::OverwritePolicy::Rename
                                                               : qv::OverwritePolicy::Overwrite;
        auto archive = qv::open_archive(argv[3], std::nullopt, cancel);
        if (!archive) {
            status = qv::fail(archive.error());
        } else {
            qv::ExtractOptions options;
            options.dest = argv[4];
            if (argc == 7 && std::string_view(argv[6]) == "each") {
                std::vector<std::uint64_t> every(qv::list_entries(*archive).size());
                for (std::uint64_t i = 0; i < every.size(); ++i) every[i] = i;
                std::uint64_t total = 0;
                status = qv::extract_entries(*archive, every, argv[4], options, policy, total, progress, cancel);
            } else {
                status = qv::extract_all(*archive, argv[4], options, policy, progress, cancel);
            }
        }
    } else {
        return 2;
    }
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().display().c_str());
        return 1;
    }
    std::printf("points %ld\n", points);
    return 0;
}
