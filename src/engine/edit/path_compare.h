// Whether two paths name the same file by their text alone: compared part by part, '\' and '/'
// both separating, repeated separators and "." parts after the first ignored; letters keep their
// case, and neither ".." nor links are resolved.
#pragma once

#include <filesystem>

namespace qv::edit {

bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qv::edit
