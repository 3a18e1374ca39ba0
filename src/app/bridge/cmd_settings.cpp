// settings_get, settings_save, recent_get, recent_clear, pw_get, pw_set, pw_clear and set_theme.
// Nothing is cached: every command reads or writes the files anew.
#include <array>
#include <utility>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/inspect.h"
#include "app/bridge/pw_store.h"
#include "app/update/prefs.h"
#include "engine/core/settings.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

// The page's settings object over the defaults: a member it leaves out goes back to its default.
Settings settings_from_page(const json& cfg) {
    Settings settings;
    // Anything but an object, null included, gives the plain defaults. The lookups below can then
    // count on an object.
    if (!cfg.is_object()) return settings;
    // The type is checked before `get`, which would throw on a number or null; such a value leaves
    // the default format standing.
    if (const auto it = cfg.find("format"); it != cfg.end() && it->is_string())
        settings.format = parse_format_name(it->get<std::string>());
    // `settings` still holds the default at this point, so it serves as its own fallback; the
    // members below work the same way.
    settings.level = get_u32(cfg, "level").value_or(settings.level);
    settings.threads = get_u32(cfg, "threads").value_or(settings.threads);
    settings.solid = get_bool(cfg, "solid").value_or(settings.solid);
    settings.encrypt_header = get_bool(cfg, "encrypt_header").value_or(settings.encrypt_header);
    settings.volume_mb = get_u64(cfg, "volume_mb").value_or(settings.volume_mb);
    // A missing or non-string value keeps the default, while a string that parse_encoding_name
    // does not know becomes Auto.
    if (const auto it = cfg.find("default_encoding"); it != cfg.end() && it->is_string())
        settings.default_encoding = parse_encoding_name(it->get<std::string>());
    settings.max_entry_gb = get_u64(cfg, "max_entry_gb").value_or(settings.max_entry_gb);
    settings.max_total_gb = get_u64(cfg, "max_total_gb").value_or(settings.max_total_gb);
    settings.max_ratio = get_u32(cfg, "max_ratio").value_or(settings.max_ratio);
    // Clamping comes last so that it covers the page's values as well as the defaults.
    return clamp_settings(settings);
}

// The success reply is built by the caller before the outcome is looked at, and is dropped when
// `done` holds an error.
void answer(Command& c, const Status& done, json result) {
    if (!done) {
        reply_error(c.id, done.error());
        return;
    }
    reply_ok(c.id, std::move(result));
}

}  // namespace

// `auto_check` comes from the updater's preferences, the rest from the settings files. The member
// names are those cmd_settings_save reads, so a new setting has to be added in both places.
void cmd_settings_get(Command& c) {
    const Settings s = load_settings(host_link().settings_files());
    reply_ok(c.id, json{{"auto_check", update::auto_check_enabled()},
                        {"format", config_format_name(s.format)},
                        {"level", s.level},
                        {"threads", s.threads},
                        {"solid", s.solid},
                        {"encrypt_header", s.encrypt_header},
                        {"volume_mb", s.volume_mb},
                        {"default_encoding", config_encoding_name(s.default_encoding)},
                        {"max_entry_gb", s.max_entry_gb},
                        {"max_total_gb", s.max_total_gb},
                        {"max_ratio", s.max_ratio}});
}

void cmd_settings_save(Command& c) {
    // A message without `cfg` gives null here, so the defaults are what gets saved.
    const json cfg = c.msg.contains("cfg") ? c.msg["cfg"] : json();
    // Stored apart from the other settings and before them: it stays changed even if the save
    // below fails. When the member is missing the switch is left as it was, not reset.
    if (const auto auto_check = cfg.is_object() ? get_bool(cfg, "auto_check") : std::nullopt)
        update::set_auto_check(*auto_check);
    // A failed write is answered as such: the page must not believe the settings were kept.
    answer(c, save_settings(host_link().settings_files(), settings_from_page(cfg)), json{{"saved", true}});
}

void cmd_recent_get(Command& c) { reply_ok(c.id, json{{"recent", load_recent(host_link().settings_files())}}); }

void cmd_recent_clear(Command& c) {
    answer(c, clear_recent(host_link().settings_files()), json{{"cleared", true}});
}

// Having no saved password is a success with null, not an error.
void cmd_pw_get(Command& c) {
    const auto password = get_saved_password(get_str(c.msg, "path"));
    reply_ok(c.id, json{{"password", password ? json(*password) : json(nullptr)}});
}

// A missing or empty password is passed on as nullopt, the same call cmd_pw_clear makes to clear a
// single path.
void cmd_pw_set(Command& c) {
    answer(c, set_saved_password(get_str(c.msg, "path"), get_nonempty_str(c.msg, "password")),
           json{{"saved", true}});
}

// With a path only that archive's password is cleared. A missing or empty path clears all saved
// passwords, so a page that means one archive must send its path.
void cmd_pw_clear(Command& c) {
    const auto path = get_nonempty_str(c.msg, "path");
    answer(c, path ? set_saved_password(*path, std::nullopt) : clear_saved_passwords(), json{{"cleared", true}});
}

// A missing or non-string mode falls back to "system"; any other text is handed to the host as it
// came.
void cmd_set_theme(Command& c) {
    const auto it = c.msg.find("mode");
    host_link().apply_theme(it != c.msg.end() && it->is_string() ? it->get<std::string>() : std::string("system"));
    reply_ok(c.id, json{{"ok", true}});
}

}  // namespace qv::bridge
