// qvtool repair FILE: salvages FILE into a new file beside it and prints the report, one line per
// item: "out", then "recovered", "partial", "skipped" and "note" lines, each TAB and its text.
#include <cstdio>

#include "base/paths.h"
#include "engine/edit/repair.h"
#include "tools/qvtool/commands.h"

namespace qvtool {
namespace {

void print_lines(const char* key, const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::printf("%s\t%s\n", key, line.c_str());
}

qv::Status run_repair(const Args& args) {
    const ParsedArgs parsed = QV_TRY(parse_args(args, {}, {}));
    QV_ENSURE(parsed.positional.size() == 1, qv::ArchiveError::invalid_argument("用法: qvtool repair FILE"));
    qv::NullProgress progress;
    const qv::CancelFlag never{false};
    const qv::edit::RepairReport report =
        QV_TRY(qv::edit::repair_archive(parsed.positional[0], std::nullopt, progress, never));
    std::printf("out\t%s\n", qv::path_to_lossy_string(report.out).c_str());
    print_lines("recovered", report.recovered);
    print_lines("partial", report.partial);
    print_lines("skipped", report.skipped);
    print_lines("note", report.notes);
    return {};
}

}  // namespace

QVTOOL_COMMAND(repair, run_repair);

}  // namespace qvtool
