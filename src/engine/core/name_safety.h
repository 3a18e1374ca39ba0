// The guard between an archive's entry names and declared sizes and the disk: safe path parts,
// joining them under the destination, the overwrite policy, free sibling names and the
// extraction limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

enum class OverwritePolicy : std::uint8_t { Overwrite = 0, Skip = 1, Rename = 2 };

// The page's policy argument: "rename", "skip", anything else overwrites.
OverwritePolicy overwrite_policy_from_text(std::string_view text);

struct ExtractLimits {
    std::optional<std::uint64_t> max_entry;
    std::optional<std::uint64_t> max_total;
    std::optional<std::uint64_t> max_ratio;
};

struct ExtractOptions {
    ExtractLimits limits;
    std::filesystem::path dest;
    // Copies handed to another program: a link entry becomes a plain file holding its target.
    bool links_as_files = false;
};

// Non-empty parts without separators, never "." or "..".
using SafeName = std::vector<std::string>;

Result<SafeName> sanitize_entry_name(std::string_view name);
// The name every writer stores for `name`: each '\\' as '/', leading '/' removed.
std::string stored_entry_name(std::string_view name);
// What decides that two names are one entry: extraction would write them to one path. The name's
// parts as the name check reads them ('\\' as '/', empty and "." parts dropped), joined with '/';
// "d\\f", "/d//f/" and "d/./f" are all d/f. A name the check refuses is compared the same way (it
// is never written anywhere). The page keeps the same rule for the names it adds.
std::string entry_key(std::string_view name);
// The checked parts joined with '/': where extraction puts the entry.
std::string joined_name(const SafeName& parts);
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, const SafeName& parts);
// The folder a destination names. A relative one is taken from the current folder, its ".."
// resolved as the system resolves it (through the folders that exist), since safe_join refuses a
// relative base that begins with "." or holds ".."; an absolute or empty one is kept as it is.
Result<std::filesystem::path> absolute_destination(const std::filesystem::path& dest);
// The names (in the order given) whose target under `dest` already exists.
Result<std::vector<std::string>> resolve_output_path(const std::filesystem::path& dest,
                                                     const std::vector<std::string>& names);
// The path to write to, or nothing when the entry is to be skipped.
std::optional<std::filesystem::path> resolve_conflict(const std::filesystem::path& target,
                                                      OverwritePolicy policy);
// Returns the declared size; a refusal leaves `running_total` unchanged.
Result<std::uint64_t> check_limits(const ExtractLimits& limits, std::uint64_t declared, std::uint64_t packed,
                                   std::uint64_t& running_total);

namespace security {
// The first free "stem (n).ext" beside `path`, n from 1 to 9999.
std::filesystem::path unique_rename(const std::filesystem::path& path);
}  // namespace security

}  // namespace qv
