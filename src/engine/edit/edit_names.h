// How the edits compare and clean entry names: trimmed names, "lies under", the normalized target
// of a rename or an added item, and the check that a new name is one the engine can read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/core/name_safety.h"

namespace qv::edit {

// The name with every trailing '/' removed.
std::string_view trimmed_name(std::string_view name);
// The entries' names as they are compared (entry_key, engine/core/name_safety.h), by index.
std::vector<std::string> entry_keys(const std::vector<Entry>& entries);
// p lies under q: q is shorter, p begins with q, and the byte after q in p is '/'.
bool lies_under(std::string_view p, std::string_view q);
// Leading and trailing Unicode white space removed.
std::string_view trim_white(std::string_view text);
// White space removed, each '\\' read as '/', then every leading and trailing '/' removed.
std::string normalize_target(std::string_view text);
// The part after the last '/', or the whole text.
std::string_view last_segment(std::string_view text);
// The last segment is neither empty nor "." nor "..".
bool valid_target(std::string_view normalized);

// Refuses, with "非法名称：{}", a new entry name that the engine's own name check would refuse
// or that holds an empty, "." or ".." segment: such a name could be written but not read again
// by the next edit.
Status check_new_name(std::string_view name);
ArchiveError illegal_name(std::string_view name);
// "不能把文件夹移到它自己或它的子文件夹里": a folder renamed to a name below its own.
ArchiveError folder_into_itself();
// Refuses, with "非法名称：{}", a caller-given name that the extractor would refuse (one with a
// ".." component, or naming nothing): such a name must not be written into an archive.
Status check_stored_name(std::string_view name);

}  // namespace qv::edit
