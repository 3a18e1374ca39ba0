// The user's settings and the list of recently opened archives, kept in "quarvel.json" in the
// program folder. There is no settings object in memory: every reader reads the file and every
// change rewrites it whole. A legacy "quarvel.ini" is read when the JSON file is missing and is
// then migrated into a new JSON file once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/encoding.h"
#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"

namespace qv {

inline constexpr std::size_t RECENT_LIMIT = 8;

struct Settings {
    std::optional<ArchiveFormat> format;  // nullopt: not set; anything but 7z and tar.* is saved as zip
    std::uint32_t level = 6;              // 1 to 9
    std::uint32_t threads = 0;            // 0: as many as the machine has
    bool solid = false;
    bool encrypt_header = false;
    std::uint64_t volume_mb = 0;  // 0: no volumes
    TextEncoding default_encoding = TextEncoding::Auto;  // fallback code page for names
    std::uint64_t max_entry_gb = 8;                       // at least 1
    std::uint64_t max_total_gb = 64;                      // at least 1
    std::uint32_t max_ratio = 10000;                      // at least 2

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The corrections that reading and writing apply: level 0 -> 1 and above 9 -> 9, the two GiB
// caps 0 -> 1, max_ratio below 2 -> 2.
Settings clamp_settings(Settings settings);

// The two files; both normally sit in one folder.
struct SettingsFiles {
    std::filesystem::path json;  // "quarvel.json", read and written
    std::filesystem::path ini;   // "quarvel.ini", only ever read

    static SettingsFiles in(const std::filesystem::path& folder);
};

// The program folder of an executable: its folder, or that folder's parent when the folder is
// named exactly "tools"; "." when there is no folder to take.
std::filesystem::path app_dir(const std::filesystem::path& executable);
// The program folder of the running executable.
std::filesystem::path app_dir();
// Where the program keeps its settings: the program folder, or $XDG_CONFIG_HOME/Quarvel when the
// program folder cannot be written (the legacy INI file is still looked for in the program folder).
SettingsFiles settings_files();
std::filesystem::path config_path();       // settings_files().json
std::filesystem::path legacy_ini_path();   // settings_files().ini

// "zip", "7z" ... as read from the file: trimmed, any case; nullopt for anything unknown.
std::optional<ArchiveFormat> parse_config_format(std::string_view text);
// "gbk", "big5", "shift-jis", "euc-kr" and their spellings; everything else is Auto.
TextEncoding parse_config_encoding(std::string_view text);
// The names written to the file.
std::string_view config_format_name(std::optional<ArchiveFormat> format);
std::string_view config_encoding_name(TextEncoding encoding);

// Reads a settings file: JSON when its name ends in ".json", else the legacy INI text. Never
// fails: a missing or malformed file gives the defaults, a malformed value its default.
Settings read_settings_file(const std::filesystem::path& file);

// The stored settings. When only the legacy INI file exists, its settings and recent list are
// written to the JSON file at once (a failed write is tried again next time).
Settings load_settings(const SettingsFiles& files);
Settings load_settings();

// The extraction limits the settings ask for (after the clamps): per entry and total in GiB, and
// the ratio. Every extraction of the program applies them, also into temporary folders.
ExtractLimits settings_limits(const Settings& settings);

// The recent list, most recent first, at most eight paths; empty when nothing can be read.
std::vector<std::string> load_recent(const SettingsFiles& files);
std::vector<std::string> load_recent();

// Rewrites the settings file from `settings` (or, when `keep` is off, from the stored settings)
// and `recent`. The file is replaced in one step, so a crash leaves the old or the new content.
Status write_config(const SettingsFiles& files, const Settings& settings,
                    const std::vector<std::string>& recent, bool keep);

// Saves new settings, keeping the stored recent list.
Status save_settings(const SettingsFiles& files, const Settings& settings);
Status save_settings(const Settings& settings);

// Puts an archive's path first in the recent list (once; compared exactly) and keeps eight.
Status add_recent(const SettingsFiles& files, std::string_view archive_path);
Status add_recent(std::string_view archive_path);

Status clear_recent(const SettingsFiles& files);
Status clear_recent();

}  // namespace qv
