// The settings, recent-list and theme commands by JSON: defaults and corrections of a save, the
// names they answer with, the update preference beside them, write failures and racing writers.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "app/bridge/recording_host.h"
#include "app/update/prefs.h"
#include "app/update/update_env.h"
#include "engine/core/settings.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// An unset format is written as "zip" and reads back as zip.
Settings as_stored(Settings settings) {
    if (!settings.format) settings.format = ArchiveFormat::Zip;
    return settings;
}

class SettingsCommands : public ::testing::Test {
protected:
    ScratchUpdateDir data;
    RecordingHost host;
    SettingsFiles files() { return host.settings_files(); }
    // Wraps the object as the command's cfg argument and gives the whole done event, not just its
    // result.
    json save(json cfg) { return host.run("settings_save", {{"cfg", std::move(cfg)}}); }
};

TEST_F(SettingsCommands, SaveStartsFromDefaultsAndCorrects) {
    struct Row {
        json cfg;
        Settings want;
    };
    // Numbers out of range move to the nearest limit: level 0 becomes 1 and 12 becomes 9, and a
    // max_ratio of 1 becomes 2. Unknown names and values of the wrong type leave the default, and
    // so does a cfg that is an array.
    const Row rows[] = {
        {{{"level", 0}}, {.level = 1}},
        {{{"level", 12}, {"max_ratio", 1}, {"max_entry_gb", 0}, {"max_total_gb", 0}},
         {.level = 9, .max_entry_gb = 1, .max_total_gb = 1, .max_ratio = 2}},
        {{{"format", "tgz"}, {"threads", 4}}, {.threads = 4}},
        {{{"format", "tar.zst"}, {"solid", true}, {"encrypt_header", true}, {"volume_mb", 700},
          {"default_encoding", "shift-jis"}, {"max_ratio", 3}},
         {.format = ArchiveFormat::TarZst, .solid = true, .encrypt_header = true, .volume_mb = 700,
          .default_encoding = TextEncoding::ShiftJis, .max_ratio = 3}},
        {{{"level", "5"}, {"solid", 1}, {"format", "ZIP"}, {"default_encoding", "cp437"}}, {}},
        {json::array({1}), {}},
    };
    // The rows share one set of files, so a value left over from the row before would show. Level
    // 9 from the second row, for example, must be gone after the third.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cfg.dump());
        EXPECT_EQ(save(row.cfg)["result"], json({{"saved", true}}));
        EXPECT_EQ(load_settings(files()), as_stored(row.want));
    }
}

TEST_F(SettingsCommands, GetAnswersNamesAndTheUpdatePreference) {
    // The save splits its input: auto_check goes to the update preference, the rest to the
    // settings. The format tgz isn't accepted, so the answer below says zip.
    save({{"format", "tgz"}, {"default_encoding", "gbk"}, {"auto_check", false}});
    EXPECT_FALSE(update::auto_check_enabled());
    EXPECT_EQ(host.run("settings_get")["result"],
              json({{"auto_check", false}, {"format", "zip"}, {"level", 6}, {"threads", 0}, {"solid", false},
                    {"encrypt_header", false}, {"volume_mb", 0}, {"default_encoding", "gbk"},
                    {"max_entry_gb", 8}, {"max_total_gb", 64}, {"max_ratio", 10000}}));
    save({{"format", "7z"}, {"auto_check", true}});
    const json got = host.run("settings_get")["result"];
    EXPECT_EQ(got["format"], "7z");
    // The second save didn't name an encoding, so gbk went back to the default instead of being
    // kept.
    EXPECT_EQ(got["default_encoding"], "auto");
    EXPECT_EQ(got["auto_check"], true);
    save({{"auto_check", "no"}});  // not a boolean: the preference stays
    EXPECT_TRUE(update::auto_check_enabled());
}

TEST_F(SettingsCommands, SaveWithoutCfgResetsAndKeepsRecent) {
    // Added directly, not by a command, to the same files the commands use.
    ASSERT_TRUE(add_recent(files(), "/a/one.zip"));
    ASSERT_TRUE(add_recent(files(), "/a/two.7z"));
    save({{"level", 3}, {"solid", true}});
    EXPECT_EQ(host.run("settings_save")["result"], json({{"saved", true}}));
    EXPECT_EQ(load_settings(files()), as_stored(Settings{}));
    // The newest entry comes first, and the reset of the settings left the list alone.
    EXPECT_EQ(host.run("recent_get")["result"], json({{"recent", {"/a/two.7z", "/a/one.zip"}}}));
    EXPECT_EQ(host.run("recent_clear")["result"], json({{"cleared", true}}));
    EXPECT_EQ(host.run("recent_get")["result"]["recent"], json::array());
}

TEST_F(SettingsCommands, WriteFailuresAreAnswered) {
    // Works as root too: no permission is involved, the folder is simply a file.
    fs::remove_all(host.settings_dir.path());
    // With a file where the folder should be, nothing can be created beneath it.
    write_file(host.settings_dir.path(), "not a folder");
    for (const char* cmd : {"settings_save", "recent_clear"}) {
        SCOPED_TRACE(cmd);
        const json done = host.run(cmd);
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["code"], 1);
    }
    // Reading still answers, although the settings can't be reached.
    EXPECT_EQ(host.run("settings_get")["ok"], true);
}

TEST_F(SettingsCommands, SaveRacingRecentUpdatesLosesNeither) {
    // Both threads change the same settings files. A writer that put back what it had read before
    // the other's change would undo that change.
    std::thread saver([this] {
        for (int i = 0; i < 40; ++i) save({{"level", 1 + i % 9}, {"solid", true}});
    });
    std::thread opener([this] {
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(add_recent(files(), fmt::format("/r/{}.zip", i % 8)));
    });
    saver.join();
    opener.join();
    const Settings settings = load_settings(files());
    EXPECT_TRUE(settings.solid);
    // The last save has i = 39, and 39 % 9 is 3, so the level is 4.
    EXPECT_EQ(settings.level, 1u + 39 % 9);
    // The 40 additions use only 8 different paths, so a repeated path must not take a second
    // place. The last one, 39 % 8 = 7, has to be at the front.
    EXPECT_EQ(load_recent(files()).size(), 8u);
    EXPECT_EQ(load_recent(files()).front(), "/r/7.zip");
}

TEST_F(SettingsCommands, ThemeReachesTheHost) {
    // A mode that is missing or isn't a string reaches the host as "system", and the command still
    // succeeds.
    for (const json& args : {json{{"mode", "dark"}}, json{{"mode", "light"}}, json{{"mode", 5}}, json::object()})
        EXPECT_EQ(host.run("set_theme", args)["result"], json({{"ok", true}}));
    EXPECT_EQ(host.themes, (std::vector<std::string>{"dark", "light", "system", "system"}));
}

}  // namespace
}  // namespace qv::test
