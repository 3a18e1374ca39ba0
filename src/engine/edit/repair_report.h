// What every salvage of a damaged archive hands back: the report of what was kept, the record of
// one entry found in the damaged file, the default name of the rebuilt file and the size limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"

namespace qv::edit {

// The ZIP and tar salvages read the whole input into memory: at most 4 GiB.
inline constexpr std::uint64_t REPAIR_INPUT_LIMIT = 1ULL << 32;
// One salvaged ZIP entry, and the decoded output of a single-stream salvage: at most 8 GiB.
inline constexpr std::uint64_t SALVAGE_ENTRY_LIMIT = 1ULL << 33;

struct RepairReport {
    std::filesystem::path out;
    std::vector<std::string> recovered;
    std::vector<std::string> partial;
    std::vector<std::string> skipped;  // "name：reason"
    std::vector<std::string> notes;
};

struct SalvagedEntry {
    std::string name;  // as decoded from the damaged file
    std::vector<std::uint8_t> data;
    std::optional<std::string> skip_reason;
    bool is_dir = false;
    bool partial = false;
};

// "STEM.SUFFIX" beside the input (STEM: the file name before its first '.'), or its first free
// variant when something of that name exists.
std::filesystem::path default_repair_output(const std::filesystem::path& input, std::string_view suffix);

// The work file a rebuilt file is written in, beside `output`, until it is complete:
// ".NAME.quarvel-repair-XXXXXXXXXXXXXXXX.tmp".
Result<WorkFile> staged_repair_file(const std::filesystem::path& output);
// Moves the finished file to `output`, where it is a new file of the user's.
Status commit_repair_file(WorkFile& staged, const std::filesystem::path& output);

// Sorts the entries into the report's lists; folders land in none.
RepairReport assemble_report(std::filesystem::path out, const std::vector<SalvagedEntry>& entries,
                             std::vector<std::string> notes);

// The "name：reason" line of a skipped entry.
std::string skipped_line(std::string_view name, std::string_view reason);

// The input's file name as text (U+FFFD for what is not UTF-8).
std::string file_name_text(const std::filesystem::path& path);

}  // namespace qv::edit
