// The updater's folder and the names it shares: the update folder itself, the folder of one
// version, and the small private files (preferences, schedule record, markers) kept in it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::update {

// Every updater operation fails with one text the page shows as it stands.
template <class T>
using TextResult = std::expected<T, std::string>;

// "Quarvel/update" in the user's data folder ($XDG_DATA_HOME, else ~/.local/share). Not created.
std::filesystem::path update_dir();
// update_dir() made with its missing parents and closed to other users (0700; an existing folder
// of ours is narrowed). Failure "无法创建更新目录：{}".
TextResult<std::filesystem::path> ensure_update_dir();

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
std::uint64_t unix_millis();

// Every ASCII letter, digit, "-" and "." kept, every other character (a non-ASCII one counting
// once) made "_", so the text is safe in a file name.
std::string sanitize_version(std::string_view version);
// The update folder joined with "v" + sanitize_version(version).
std::filesystem::path version_dir(std::string_view version);

// The system's text for an I/O error, "<text> (os error <code>)" as messages quote it.
std::string io_error_text(const ArchiveError& error);

// Reads a small file of the update folder; none when it is missing, unreadable or a link.
std::optional<std::string> read_update_file(const std::filesystem::path& path);
// Replaces a file of the update folder with `text`: written 0600 under a temporary name beside it
// and renamed over it, so a reader never sees half a file and a planted link is never followed.
TextResult<void> write_update_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qv::update

// QV_TRY takes the value out of a TextResult as it does out of a Result.
namespace qv::detail {
template <class T>
T take(std::expected<T, std::string>&& r) { return std::move(*r); }
inline void take(std::expected<void, std::string>&&) {}
}  // namespace qv::detail
