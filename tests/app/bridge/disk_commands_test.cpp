// Files on disk and dialogs driven by JSON messages: path details, the desktop's default program
// and file manager as the recording host answers them, the clipboard and the file dialogs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/bridge/recording_host.h"

namespace qv::test {
namespace {

using json = nlohmann::json;
using bridge::FileDialogFilter;
using bridge::FileDialogKind;

class DiskCommands : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;
};

TEST_F(DiskCommands, PathInfoGivesTheFirstFreeSiblingOfAnExistingPath) {
    write_file(dir / "a.zip", "x");
    write_file(dir / "a (1).zip", "x");
    struct Row {
        json args;
        bool exists;
        std::string unique;
    };
    const std::string missing = (dir / "missing.zip").string();
    const Row rows[] = {
        {{{"path", (dir / "a.zip").string()}}, true, (dir / "a (2).zip").string()},
        {{{"path", missing}}, false, missing},
        {{{"path", ""}}, false, ""},
        {json::object(), false, ""},
    };
    for (const Row& row : rows) {
        const json done = host.run("path_info", row.args);
        ASSERT_EQ(done["ok"], true) << done.dump();
        EXPECT_EQ(done["result"], (json{{"exists", row.exists}, {"unique", row.unique}})) << row.args.dump();
    }
}

TEST_F(DiskCommands, PathStatsFollowsLinksAndLeavesOutNonStrings) {
    write_file(dir / "file.bin", std::string(1234, 'x'));
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    write_file(dir / "old.txt", "old");
    // 1960: before 1970, so no time is given.
    const struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.txt").c_str(), times, 0), 0);
    const struct timespec when[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file.bin").c_str(), when, 0), 0);

    const json done =
        host.run("path_stats", {{"paths",
                                 {(dir / "missing").string(), 7, (dir / "file.bin").string(), (dir / "folder").string(),
                                  nullptr, (dir / "link").string(), (dir / "old.txt").string()}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    const json& stats = done["result"]["stats"];
    ASSERT_EQ(stats.size(), 5u) << stats.dump();
    EXPECT_EQ(stats[0], (json{{"isDir", false}, {"mtime", nullptr}, {"size", nullptr}}));
    EXPECT_EQ(stats[1], (json{{"isDir", false}, {"mtime", 1700000000}, {"size", 1234}}));
    EXPECT_EQ(stats[2]["isDir"], true);
    struct stat folder {};
    ASSERT_EQ(::stat((dir / "folder").c_str(), &folder), 0);
    EXPECT_EQ(stats[2]["size"], static_cast<std::uint64_t>(folder.st_size));
    EXPECT_TRUE(stats[2]["mtime"].is_number_integer());
    EXPECT_EQ(stats[3]["isDir"], true);
    EXPECT_EQ(stats[4], (json{{"isDir", false}, {"mtime", nullptr}, {"size", 3}}));

    EXPECT_EQ(host.run("path_stats", {{"paths", "not a list"}})["result"]["stats"], json::array());
}

TEST_F(DiskCommands, OpenAndRevealHandPathsToTheDesktop) {
    for (const char* cmd : {"open_path", "reveal_path"}) {
        for (const json& args : {json::object(), json{{"path", ""}}, json{{"path", 3}}}) {
            const json done = host.run(cmd, args);
            EXPECT_EQ(done["code"], 1);
            EXPECT_EQ(done["message"], "参数错误: 缺少 path") << cmd;
        }
    }
    write_file(dir / "a.zip", "x");
    const std::string url = "https://example.org/product";
    EXPECT_EQ(host.run("open_path", {{"path", url}})["result"], (json{{"opened", true}}));
    EXPECT_EQ(host.run("reveal_path", {{"path", dir.path().string()}})["result"], (json{{"ok", true}}));
    EXPECT_EQ(host.run("reveal_path", {{"path", (dir / "a.zip").string()}})["result"], (json{{"ok", true}}));
    // A folder is opened itself; a file is shown in the file manager.
    EXPECT_EQ(host.opened, (std::vector<std::string>{url, dir.path().string()}));
    EXPECT_EQ(host.revealed, (std::vector<fs::path>{dir / "a.zip"}));

    host.open_answer = std::unexpected(ArchiveError::invalid_argument("系统未能打开该路径（可能缺少关联程序）"));
    const json refused = host.run("open_path", {{"path", (dir / "a.zip").string()}});
    EXPECT_EQ(refused["code"], 1);
    EXPECT_EQ(refused["message"], "参数错误: 系统未能打开该路径（可能缺少关联程序）");
    host.reveal_answer = std::unexpected(ArchiveError::io_text("no file manager"));
    const json unrevealed = host.run("reveal_path", {{"path", (dir / "a.zip").string()}});
    EXPECT_EQ(unrevealed["ok"], false);
    EXPECT_EQ(unrevealed["session_closed"], false);
}

TEST_F(DiskCommands, WithoutADesktopShellOpenFailsWithItsText) {
    bridge::set_host_link(nullptr);
    // The windowless host drops events, so only the desktop's own default answer is looked at.
    bridge::HostLink& bare = bridge::host_link();
    const auto opened = bare.open_with_default("/nowhere");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "参数错误: 系统未能打开该路径（可能缺少关联程序）");
    EXPECT_TRUE(bare.pick(bridge::FileDialogRequest{}).empty());
    EXPECT_TRUE(bare.clipboard_files().empty());
    bridge::set_host_link(&host);
}

TEST_F(DiskCommands, DialogRequestsAndTheirAnswers) {
    const std::vector<std::string> archives = {"zip", "7z",  "rar", "tar", "gz",   "bz2", "xz", "zst",
                                               "tgz", "txz", "tbz2", "tbz", "tzst", "cab", "iso"};
    struct Row {
        std::string cmd;
        json args;
        FileDialogKind kind;
        std::vector<FileDialogFilter> filters;
        std::string file_name;
    };
    const Row rows[] = {
        {"pick_open", json::object(), FileDialogKind::OpenFile, {{"压缩包", archives}}, ""},
        {"pick_files", json::object(), FileDialogKind::OpenFiles, {}, ""},
        {"pick_dir", json::object(), FileDialogKind::Folder, {}, ""},
        {"pick_save", json::object(), FileDialogKind::Save, {{"归档", {"zip"}}}, "archive.zip"},
        {"pick_save", {{"format", "EXE"}, {"name", "setup"}}, FileDialogKind::Save, {{"可执行文件", {"EXE"}}}, "setup"},
        {"pick_save", {{"format", "tar.gz"}}, FileDialogKind::Save, {{"归档", {"tar.gz"}}}, "archive.tar.gz"},
        {"pick_save", {{"format", "exes"}, {"name", 4}}, FileDialogKind::Save, {{"归档", {"exes"}}}, "archive.exes"},
    };
    for (const Row& row : rows) {
        host.dialogs.clear();
        host.pick_answer = {};
        const json cancelled = host.run(row.cmd, row.args);
        ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
        const json& result = cancelled["result"];
        if (row.cmd == "pick_files")
            EXPECT_EQ(result, (json{{"paths", json::array()}}));
        else
            EXPECT_EQ(result, (json{{"path", nullptr}})) << row.cmd;
        ASSERT_EQ(host.dialogs.size(), 1u);
        EXPECT_EQ(host.dialogs[0].kind, row.kind) << row.cmd << row.args.dump();
        EXPECT_EQ(host.dialogs[0].filters, row.filters) << row.cmd << row.args.dump();
        EXPECT_EQ(host.dialogs[0].file_name, row.file_name) << row.cmd << row.args.dump();

        host.pick_answer = {dir / "one 中.zip", dir / "two.zip"};
        const json picked = host.run(row.cmd, row.args)["result"];
        if (row.cmd == "pick_files")
            EXPECT_EQ(picked["paths"], (json{(dir / "one 中.zip").string(), (dir / "two.zip").string()}));
        else
            EXPECT_EQ(picked["path"], (dir / "one 中.zip").string());
    }
}

TEST_F(DiskCommands, ClipboardFilesListsThePaths) {
    EXPECT_EQ(host.run("clipboard_files")["result"], (json{{"paths", json::array()}}));
    host.clipboard = {dir / "a b.txt", dir / "中文.txt"};
    EXPECT_EQ(host.run("clipboard_files")["result"]["paths"],
              (json{(dir / "a b.txt").string(), (dir / "中文.txt").string()}));
}

}  // namespace
}  // namespace qv::test
