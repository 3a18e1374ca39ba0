/*
 * Names, stages and publishes the file a salvage rebuilds, and sorts its entry records into a
 * report. The staged file must be complete before the commit, which sets its mode and then moves
 * it to the output path.
 */
#include "engine/edit/repair_report.h"

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace qv::edit {

std::string file_name_text(const std::filesystem::path& path) {
    return utf8_lossy(path.filename().native());
}

std::filesystem::path default_repair_output(const std::filesystem::path& input, std::string_view suffix) {
    std::string name = file_name_text(input);
    if (name.empty()) name = "archive";
    // Cut at the first dot, so "data.tar.gz" gives "data"; without a dot, find returns npos and
    // the whole name is kept.
    const std::string stem = name.substr(0, name.find('.'));
    const std::filesystem::path candidate = input.parent_path() / fmt::format("{}.{}", stem, suffix);
    if (platform::metadata(candidate, false)) return security::unique_rename(candidate);
    return candidate;
}

Result<WorkFile> staged_repair_file(const std::filesystem::path& output) {
    return make_work_file_beside(output, work::REPAIR_OUTPUT);
}

Status commit_repair_file(WorkFile& staged, const std::filesystem::path& output) {
    // Set before the move, so the file has its final mode once it appears under the output name:
    // umask 022 gives 0644, 077 gives 0600.
    QV_TRY(staged.set_mode(0644 & ~platform::process_umask()));
    return staged.commit(output);
}

std::string skipped_line(std::string_view name, std::string_view reason) {
    return fmt::format("{}：{}", name, reason);
}

RepairReport assemble_report(std::filesystem::path out, const std::vector<SalvagedEntry>& entries,
                             std::vector<std::string> notes) {
    RepairReport report;
    report.out = std::move(out);
    for (const SalvagedEntry& entry : entries) {
        // The order decides: a skip reason outranks partial, so an entry lands in at most one
        // list, and a folder is left out only when neither is set.
        if (entry.skip_reason) report.skipped.push_back(skipped_line(entry.name, *entry.skip_reason));
        else if (entry.partial) report.partial.push_back(entry.name);
        else if (!entry.is_dir) report.recovered.push_back(entry.name);
    }
    report.notes = std::move(notes);
    return report;
}

}  // namespace qv::edit
