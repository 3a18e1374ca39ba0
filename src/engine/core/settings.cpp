/*
 * Converts the stored JSON or legacy INI text into a Settings value and a recent list, and both
 * back into JSON text. The calls without a path work out the two file locations afresh and hand
 * them to the overload that does the work. Both parsers skip what they cannot use and finish in
 * clamp_settings, which the writer applies again. Settings and recent list share one file, so
 * changing either means reading the other and writing both through write_config. save_settings,
 * add_recent and clear_recent hold one mutex over that whole sequence, while write_config and the
 * loaders take none.
 */
#include "engine/core/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <utility>

#include "engine/core/file_helpers.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/user_folders.h"

namespace qv {
namespace {

using nlohmann::json;

constexpr std::string_view JSON_NAME = "quarvel.json";
constexpr std::string_view INI_NAME = "quarvel.ini";

// The result is a view into `text`, so it must not outlive it. For "  ab " the first kept index is
// 2 and the last is 3, giving length 3 - 2 + 1 = 2; text of nothing but blanks gives an empty
// view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// The legacy file's lines. Notepad starts a UTF-8 file with a byte-order mark, which would
// otherwise hide the first section header.
std::vector<std::string_view> ini_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return split_fields(text, '\n');
}

// The whole file as UTF-8 text; nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& file) {
    auto bytes = read_file_retry(file);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The settings file as JSON; nullopt when it is not valid JSON. The parser would skip a leading
// byte-order mark, which the file must not have.
std::optional<json> parse_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        // With exceptions off, a syntax error comes back as a discarded value, which has to be
        // tested before use. The surrounding catch covers what can still be thrown, such as a
        // failed allocation.
        json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (doc.is_discarded()) return std::nullopt;
        return doc;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A JSON number that is a whole number of zero or more; fractions such as 7.0 do not count.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and one above the int64 maximum would not survive being read as int64.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Returns a pointer into `object`, valid only while that document lives unchanged. A value that is
// not an object acts like one without the key, so a file with "compress": 5 simply leaves the
// defaults.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> integer_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value ? non_negative_integer(*value) : std::nullopt;
}

// Missing and wrongly typed flags both read as false, which is also the default of the two flags
// in Settings. A flag whose default is true could not use this helper.
bool flag_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

const std::string* text_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

Settings settings_from_json(const json& doc) {
    Settings s;
    if (!doc.is_object()) return s;
    if (const json* compress = member(doc, "compress")) {
        // A string that names no known format clears the field to nullopt, while a value that is
        // not a string leaves it untouched.
        if (const std::string* format = text_member(*compress, "format")) s.format = parse_config_format(*format);
        if (auto level = integer_member(*compress, "level")) s.level = static_cast<std::uint32_t>(*level);
        if (auto threads = integer_member(*compress, "threads")) s.threads = static_cast<std::uint32_t>(*threads);
        s.solid = flag_member(*compress, "solid");
        s.encrypt_header = flag_member(*compress, "encrypt_header");
        if (auto volume = integer_member(*compress, "volume_mb")) s.volume_mb = *volume;
    }
    if (const json* names = member(doc, "names")) {
        if (const std::string* encoding = text_member(*names, "default_encoding"))
            s.default_encoding = parse_config_encoding(*encoding);
    }
    if (const json* safety = member(doc, "safety")) {
        if (auto entry = integer_member(*safety, "max_entry_gb")) s.max_entry_gb = *entry;
        if (auto total = integer_member(*safety, "max_total_gb")) s.max_total_gb = *total;
        if (auto ratio = integer_member(*safety, "max_ratio")) s.max_ratio = static_cast<std::uint32_t>(*ratio);
    }
    return clamp_settings(s);
}

// Decimal digits with an optional leading '+' that fit the field; anything else leaves it.
template <class T>
void read_ini_number(std::string_view value, T& field) {
    // from_chars does not accept a leading '+', so one is removed here. A second one, as in "++5",
    // then fails the digit test.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
    T parsed{};
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Assigned only after full success: for a 32-bit field "4294967296" is out of range, so the
    // field keeps what it held, be it the default or an earlier line's value.
    if (ec == std::errc() && end == value.data() + value.size()) field = parsed;
}

bool ini_flag(std::string_view value) { return value == "1" || ascii_lower(value) == "true"; }

// Expects a trimmed line. The empty test must come first, since front() on an empty view is
// undefined.
bool is_ini_comment(std::string_view line) {
    return line.empty() || line.front() == '#' || line.front() == ';';
}

Settings settings_from_ini(std::string_view text) {
    Settings s;
    // Stays empty until the first header, so keys above any section match none of the branches
    // below and are ignored. When a section or key repeats, later lines are applied over earlier
    // ones.
    std::string section;
    for (std::string_view raw : ini_lines(text)) {
        const std::string_view line = trim(raw);
        if (is_ini_comment(line)) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = ascii_lower(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        // Splits at the first '=', so a value may itself contain more of them.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = ascii_lower(trim(line.substr(0, eq)));
        const std::string_view value = trim(line.substr(eq + 1));
        if (section == "compress") {
            if (key == "format") s.format = parse_config_format(value);
            else if (key == "level") read_ini_number(value, s.level);
            else if (key == "threads") read_ini_number(value, s.threads);
            else if (key == "solid") s.solid = ini_flag(value);
            else if (key == "encrypt_header") s.encrypt_header = ini_flag(value);
            else if (key == "volume_mb") read_ini_number(value, s.volume_mb);
        } else if (section == "names") {
            if (key == "default_encoding") s.default_encoding = parse_config_encoding(value);
        } else if (section == "safety") {
            if (key == "max_entry_gb") read_ini_number(value, s.max_entry_gb);
            else if (key == "max_total_gb") read_ini_number(value, s.max_total_gb);
            else if (key == "max_ratio") read_ini_number(value, s.max_ratio);
        }
    }
    return clamp_settings(s);
}

// The recent section of the legacy file: values of its key=value lines, without empties and
// repeats.
std::vector<std::string> recent_from_ini(std::string_view text) {
    std::vector<std::string> recent;
    bool in_recent = false;
    for (std::string_view raw : ini_lines(text)) {
        const std::string_view line = trim(raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            in_recent = ascii_lower(line.substr(1, line.size() - 2)) == "recent";
            continue;
        }
        if (!in_recent || is_ini_comment(line)) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The key is ignored, so the order of the lines alone decides the order of the list. The
        // value keeps its case, because paths are compared exactly.
        const std::string value(trim(line.substr(eq + 1)));
        // On a repeat the earlier line wins, which keeps the path at its more recent position.
        if (value.empty() || std::find(recent.begin(), recent.end(), value) != recent.end()) continue;
        recent.push_back(value);
        if (recent.size() == RECENT_LIMIT) break;
    }
    return recent;
}

// Items that are not strings are skipped before the limit is tested, so they do not use up any of
// the eight places. A missing list, or one that is not an array, gives an empty result.
std::vector<std::string> recent_from_json(const json& doc) {
    std::vector<std::string> recent;
    const json* list = member(doc, "recent");
    if (list == nullptr || !list->is_array()) return recent;
    for (const json& item : *list) {
        if (!item.is_string()) continue;
        recent.push_back(item.get<std::string>());
        if (recent.size() == RECENT_LIMIT) break;
    }
    return recent;
}

bool file_exists(const std::filesystem::path& file) { return metadata_retry(file).has_value(); }

// The file's text: keys sorted at every level, two spaces per level, one final line feed.
std::string config_text(const Settings& settings, const std::vector<std::string>& recent) {
    // Clamped again on the way out because a caller can pass a Settings built in code, and the
    // file should hold only values that reading would leave unchanged.
    const Settings s = clamp_settings(settings);
    json compress = json::object();
    compress["encrypt_header"] = s.encrypt_header;
    compress["format"] = config_format_name(s.format);
    compress["level"] = s.level;
    compress["solid"] = s.solid;
    compress["threads"] = s.threads;
    compress["volume_mb"] = s.volume_mb;
    json names = json::object();
    names["default_encoding"] = config_encoding_name(s.default_encoding);
    json safety = json::object();
    safety["max_entry_gb"] = s.max_entry_gb;
    safety["max_ratio"] = s.max_ratio;
    safety["max_total_gb"] = s.max_total_gb;
    json list = json::array();
    for (const std::string& path : recent) list.push_back(path);
    // The default nlohmann object type is an ordered map, so the sorted keys in the output come
    // from the container and not from the order of these assignments.
    json doc = json::object();
    doc["compress"] = std::move(compress);
    doc["names"] = std::move(names);
    doc["recent"] = std::move(list);
    doc["safety"] = std::move(safety);
    doc["version"] = 1;
    // A path that is not UTF-8 is stored with U+FFFD rather than lose the whole file.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

// Leaves `threads` and `volume_mb` alone, because 0 has a meaning of its own there. Applying it
// twice gives the same result as once, so readers and writers can both call it.
Settings clamp_settings(Settings s) {
    s.level = std::clamp<std::uint32_t>(s.level, 1, 9);
    s.max_entry_gb = std::max<std::uint64_t>(s.max_entry_gb, 1);
    s.max_total_gb = std::max<std::uint64_t>(s.max_total_gb, 1);
    s.max_ratio = std::max<std::uint32_t>(s.max_ratio, 2);
    return s;
}

SettingsFiles SettingsFiles::in(const std::filesystem::path& folder) {
    return {folder / JSON_NAME, folder / INI_NAME};
}

std::filesystem::path app_dir(const std::filesystem::path& executable) {
    std::filesystem::path folder = executable.parent_path();
    // "/opt/qv/tools/app" gives "/opt/qv". A relative "tools/app" has nothing above "tools", so
    // the folder becomes empty and the last line turns it into ".".
    if (!folder.empty() && folder.filename() == "tools") folder = folder.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path app_dir() {
    const auto executable = platform::executable_path();
    return executable ? app_dir(*executable) : std::filesystem::path(".");
}

SettingsFiles settings_files() {
    const std::filesystem::path program = app_dir();
    SettingsFiles files = SettingsFiles::in(program);
    // Only the JSON path moves to the user's folder. The INI path stays behind, so a legacy file
    // in a read-only program folder can still be migrated.
    if (!platform::folder_is_writable(program))
        files.json = platform::user_config_home() / "Quarvel" / JSON_NAME;
    return files;
}

std::filesystem::path config_path() { return settings_files().json; }
std::filesystem::path legacy_ini_path() { return settings_files().ini; }

std::optional<ArchiveFormat> parse_config_format(std::string_view text) {
    const std::string name = ascii_lower(trim(text));
    // Several spellings may map to one format. The array size must match the list: a spare slot
    // would hold an empty spelling, and blank text would then match it instead of giving nullopt.
    static constexpr std::array<std::pair<std::string_view, ArchiveFormat>, 9> NAMES = {{
        {"zip", ArchiveFormat::Zip},
        {"7z", ArchiveFormat::SevenZ},
        {"7zip", ArchiveFormat::SevenZ},
        {"tar", ArchiveFormat::Tar},
        {"tgz", ArchiveFormat::TarGz},
        {"tar.gz", ArchiveFormat::TarGz},
        {"tar.bz2", ArchiveFormat::TarBz2},
        {"tar.xz", ArchiveFormat::TarXz},
        {"tar.zst", ArchiveFormat::TarZst},
    }};
    for (const auto& [spelling, format] : NAMES)
        if (name == spelling) return format;
    return std::nullopt;
}

TextEncoding parse_config_encoding(std::string_view text) {
    const std::string name = ascii_lower(trim(text));
    if (name == "gbk" || name == "gb2312" || name == "gb18030") return TextEncoding::Gbk;
    if (name == "big5") return TextEncoding::Big5;
    if (name == "sjis" || name == "shiftjis" || name == "shift-jis") return TextEncoding::ShiftJis;
    if (name == "euckr" || name == "euc-kr") return TextEncoding::EucKr;
    return TextEncoding::Auto;
}

std::string_view config_format_name(std::optional<ArchiveFormat> format) {
    // Only 7z and the tar family are remembered; every other choice is saved as zip.
    if (!format || *format < ArchiveFormat::SevenZ || *format > ArchiveFormat::TarZst) return "zip";
    return format_extension(*format).substr(1);
}

std::string_view config_encoding_name(TextEncoding encoding) {
    // Indexed by the enumerator's value, so this list must follow the order of TextEncoding. A
    // value past the end is written as "auto".
    static constexpr std::array<std::string_view, 7> NAMES = {
        "utf-8", "gbk", "big5", "shift-jis", "euc-kr", "cp437", "auto",
    };
    const auto index = static_cast<std::size_t>(encoding);
    return index < NAMES.size() ? NAMES[index] : "auto";
}

Settings read_settings_file(const std::filesystem::path& file) {
    const auto text = read_text(file);
    if (!text) return {};
    const std::string name = ascii_lower(file.filename().string());
    // The length test demands something before the extension, so a file named just ".json" is read
    // as INI text.
    if (name.size() > 5 && name.ends_with(".json")) {
        const auto doc = parse_json(*text);
        return doc ? settings_from_json(*doc) : Settings{};
    }
    return settings_from_ini(*text);
}

Settings load_settings(const SettingsFiles& files) {
    // Existence decides, not content: a malformed JSON file gives the defaults, and the INI file
    // is not consulted in its place.
    if (file_exists(files.json)) return read_settings_file(files.json);
    const Settings settings = read_settings_file(files.ini);
    if (file_exists(files.ini)) {
        // Once the JSON file exists the INI file is no longer read; if this write fails, the
        // next load migrates again.
        (void)write_config(files, settings, load_recent(files), true);
    }
    return settings;
}

// Picks its source by the same rule as load_settings, so both come from the same file, but it
// never starts a migration itself.
std::vector<std::string> load_recent(const SettingsFiles& files) {
    if (file_exists(files.json)) {
        const auto text = read_text(files.json);
        const auto doc = text ? parse_json(*text) : std::nullopt;
        return doc ? recent_from_json(*doc) : std::vector<std::string>{};
    }
    const auto text = read_text(files.ini);
    return text ? recent_from_ini(*text) : std::vector<std::string>{};
}

Status write_config(const SettingsFiles& files, const Settings& settings,
                    const std::vector<std::string>& recent, bool keep) {
    // With `keep` off the `settings` argument is ignored. load_settings may then migrate a legacy
    // file first, and the write below replaces that result with the caller's `recent`.
    const Settings chosen = keep ? settings : load_settings(files);
    return write_file_replacing(files.json, config_text(chosen, recent));
}

// save_settings, add_recent and clear_recent each read the file and rewrite it whole, from any
// worker thread: one at a time, so none loses another's change.
namespace {
// The mutex is not recursive, so code that holds it must call write_config and never
// save_settings, add_recent or clear_recent.
std::mutex& settings_write_mutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

Status save_settings(const SettingsFiles& files, const Settings& settings) {
    // Taken before load_recent, so that no other locked change can fall between reading the list
    // and writing it back.
    std::lock_guard lock(settings_write_mutex());
    return write_config(files, settings, load_recent(files), true);
}

Status add_recent(const SettingsFiles& files, std::string_view archive_path) {
    std::lock_guard lock(settings_write_mutex());
    std::vector<std::string> recent = load_recent(files);
    // Removing the old occurrence first makes a reopened archive move to the front. With eight
    // paths stored, a new one makes nine and the resize drops the last, while a known one leaves
    // the count at eight.
    std::erase(recent, archive_path);
    recent.insert(recent.begin(), std::string(archive_path));
    if (recent.size() > RECENT_LIMIT) recent.resize(RECENT_LIMIT);
    // The Settings{} is only a placeholder: with `keep` off the stored settings are written.
    return write_config(files, Settings{}, recent, false);
}

Status clear_recent(const SettingsFiles& files) {
    std::lock_guard lock(settings_write_mutex());
    // Writing an empty list also retires a legacy one: once the JSON file exists, load_recent no
    // longer looks at the INI file.
    return write_config(files, Settings{}, {}, false);
}

Settings load_settings() { return load_settings(settings_files()); }
std::vector<std::string> load_recent() { return load_recent(settings_files()); }
Status save_settings(const Settings& settings) { return save_settings(settings_files(), settings); }
Status add_recent(std::string_view archive_path) { return add_recent(settings_files(), archive_path); }
Status clear_recent() { return clear_recent(settings_files()); }

ExtractLimits settings_limits(const Settings& stored) {
    constexpr std::uint64_t GIB = 1ull << 30;
    // Clamps first so that a cap of 0 in a hand-built Settings becomes 1 GiB and not a limit of
    // zero bytes. The default of 8 gives 8 * 2^30 = 8589934592 bytes.
    const Settings s = clamp_settings(stored);
    return {.max_entry = s.max_entry_gb * GIB, .max_total = s.max_total_gb * GIB, .max_ratio = s.max_ratio};
}

}  // namespace qv
