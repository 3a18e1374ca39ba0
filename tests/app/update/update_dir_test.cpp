// The update folder, its private files and the preference of the automatic check.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/prefs.h"
#include "app/update/update_dir.h"
#include "app/update/update_env.h"

namespace qv::test {
namespace {

// Uses lstat, so a symbolic link would report its own mode and not that of the file it points to.
// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits. If lstat
// fails, the test is marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UpdateDir, FollowsDataHomeAndIsPrivate) {
    ScratchUpdateDir scratch;
    EXPECT_EQ(update::update_dir(), scratch.folder());
    EXPECT_FALSE(fs::exists(scratch.folder()));
    fs::create_directories(scratch.folder());
    // The folder exists beforehand and is open to everyone, so the 0700 below shows that
    // ensure_update_dir tightens an existing folder and not just one it creates.
    fs::permissions(scratch.folder(), fs::perms::all);
    auto made = update::ensure_update_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, scratch.folder());
    EXPECT_EQ(mode_of(scratch.folder()), 0700u);
    // The leading space becomes an underscore and a "v" goes in front: " v1.3.0" gives "_v1.3.0",
    // then "v_v1.3.0".
    EXPECT_EQ(update::version_dir(" v1.3.0"), scratch.folder() / "v_v1.3.0");
}

TEST(UpdateDir, RefusesAFileInItsPlace) {
    ScratchUpdateDir scratch;
    // Only the parent is made, which leaves the folder's own name free for a regular file.
    fs::create_directories(scratch.folder().parent_path());
    write_file(scratch.folder(), "x");
    auto made = update::ensure_update_dir();
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("无法创建更新目录：")) << made.error();
}

TEST(UpdateDir, SanitizeVersionTable) {
    const std::pair<const char*, const char*> rows[] = {
        {"1.3.0", "1.3.0"},
        {"v1.3.0-rc.1", "v1.3.0-rc.1"},
        {" 1.3/../x", "_1.3_.._x"},
        {"1.3+build", "1.3_build"},
        {"版本2", "__2"},
        {"", ""},
    };
    // Dots survive but slashes do not, so " 1.3/../x" stays a single path component. Replacement
    // goes by character, not by byte: the two Chinese characters take three UTF-8 bytes each, yet
    // give one underscore each.
    for (auto [in, out] : rows) EXPECT_EQ(update::sanitize_version(in), out) << in;
}

TEST(UpdateDir, PrivateFilesReplaceWholeAndNeverFollowLinks) {
    ScratchUpdateDir scratch;
    auto folder = update::ensure_update_dir();
    ASSERT_TRUE(folder);
    const fs::path target = *folder / "prefs.json";
    ASSERT_TRUE(update::write_update_file(target, "one"));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(update::read_update_file(target), "one");

    // A link planted under the name is replaced, and what it pointed at stays untouched.
    const fs::path victim = *folder / "victim";
    write_file(victim, "keep");
    // create_symlink throws if the name is taken, so the file written above has to go first.
    fs::remove(target);
    fs::create_symlink(victim, target);
    // The link leads to a readable file, so an empty result means the link itself was refused.
    EXPECT_EQ(update::read_update_file(target), std::nullopt);
    ASSERT_TRUE(update::write_update_file(target, "two"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(read_file(victim), "keep");
    int leftovers = 0;
    for (const auto& item : fs::directory_iterator(*folder)) leftovers += item.path().extension() == ".tmp";
    EXPECT_EQ(leftovers, 0);
}

TEST(UpdatePrefs, AutoCheckTable) {
    ScratchUpdateDir scratch;
    EXPECT_TRUE(update::auto_check_enabled());  // no file at all
    // Only a JSON false under the key turns the check off. A string, a number, a non-object,
    // broken JSON or an empty file all leave it on.
    const std::pair<const char*, bool> rows[] = {
        {R"({"autoCheck":false})", false}, {R"({"autoCheck":true})", true},
        {R"({"autoCheck":"false"})", true}, {R"({"autoCheck":0})", true},
        {R"([false])", true},              {"not json", true},
        {R"({})", true},                   {"", true},
    };
    // Nothing has created the folder yet, as reading the preference above does not need it, and
    // the rows write into it directly.
    fs::create_directories(scratch.folder());
    for (auto [text, enabled] : rows) {
        write_file(scratch.folder() / "prefs.json", text);
        EXPECT_EQ(update::auto_check_enabled(), enabled) << text;
    }
    update::set_auto_check(false);
    EXPECT_EQ(read_file(scratch.folder() / "prefs.json"), R"({"autoCheck":false})");
    EXPECT_FALSE(update::auto_check_enabled());
    update::set_auto_check(true);
    EXPECT_TRUE(update::auto_check_enabled());
    EXPECT_EQ(mode_of(scratch.folder() / "prefs.json"), 0600u);
}

TEST(UpdatePrefs, SetAutoCheckMakesTheFolder) {
    ScratchUpdateDir scratch;
    // The very first call in a fresh data home, so the setter has to create the private folder
    // before it can store the value.
    update::set_auto_check(false);
    EXPECT_EQ(mode_of(scratch.folder()), 0700u);
    EXPECT_FALSE(update::auto_check_enabled());
}

}  // namespace
}  // namespace qv::test
