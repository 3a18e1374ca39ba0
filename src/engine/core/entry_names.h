// When the names of an archive being written cannot all be extracted: the one rule that a new
// archive, a conversion and every edit keep to. Two names meet where extraction writes them to one
// path (entry_key, engine/core/name_safety.h): two files, a file and a folder, or a name below a
// file cannot all be written out, and are refused when the run gives either of them its name.
// Every name of a new archive and of a conversion is the run's; an edit gives its additions and
// renames their names, and also a kept entry that the new archive stores otherwise than the old
// one did (a 7z's "d\\f", listed as "d/f", is stored as "d/f" beside the d/f it met). An archive
// that already holds such a pair keeps it through an edit, and stays editable. Folders of one name
// are one folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// One name of the archive being written.
struct NamedEntry {
    std::string key;  // entry_key of the name the archive will store
    bool is_dir = false;
    // The run gives the entry this name: every name of a new archive or a conversion, an edit's
    // additions and renames, and a kept entry the new archive stores otherwise than the old one.
    bool made = true;
};

struct ClashingNames {
    enum class Kind : std::uint8_t { TwoFiles, FileAndFolder, BelowFile };
    Kind kind;
    std::size_t first;   // the earlier one; for BelowFile, the file above
    std::size_t second;  // the later one; for BelowFile, the name below it
    std::string name;    // the name to tell: the shared one, or for BelowFile the one the archive already holds
};

// The first clash, in the order of `names`: names of one key before names below a file.
std::optional<ClashingNames> find_clashing_names(std::span<const NamedEntry> names);

// "包内已存在同名条目：{}".
ArchiveError name_already_taken(std::string_view name);

}  // namespace qv
