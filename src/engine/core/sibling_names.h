// The free-name search behind `security::unique_rename`, for callers that know where to start.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::security {

inline constexpr int LAST_NUMBERED_SIBLING = 9999;

struct FreeSibling {
    std::filesystem::path path;
    int n = 0;  // the "(n)" taken; past 9999 the timed name, and n 10000
};

// unique_rename's search from n = `first` on, for a caller that knows every name before it is
// taken.
FreeSibling unique_rename_from(const std::filesystem::path& path, int first);
// The name past the numbered ones: "stem-MILLIS.ext" beside `path`.
std::filesystem::path timed_sibling(const std::filesystem::path& path, std::int64_t millis);

}  // namespace qv::security
