// The edit commands driven by JSON messages on archives made at test time by python's zipfile,
// 7zz and GNU tar: the argument readers and their texts, every command on ZIP, saves of 7z and
// tar.gz, the session around an edit (cancelled, refused, reopen failing), text encodings, two
// files that would end under one name, names that would lie below a file, read-only archives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/bridge/commands.h"
#include "app/bridge/recording_host.h"
#include "app/bridge/session.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// Names in order of a done event's entry list.
std::vector<std::string> names_of(const json& done) {
    std::vector<std::string> names;
    for (const json& entry : done["result"]["entries"]) names.push_back(entry["name"]);
    return names;
}

class EditCommands : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;

    // a.txt, b.txt, docs/ and docs/c.txt, written by zip.
    fs::path make_zip() {
        const fs::path zip = dir / "edit.zip";
        fs::create_directories(dir / "fixture/docs");
        write_file(dir / "fixture/a.txt", std::string(250, 'a'));
        write_file(dir / "fixture/b.txt", "bravo");
        write_file(dir / "fixture/docs/c.txt", "charlie");
        const auto made = run_command({"zip", "-q", "-r", zip.string(), "a.txt", "b.txt", "docs"}, dir / "fixture");
        EXPECT_EQ(made.status, 0) << made.output;
        return zip;
    }
    std::string entry_bytes(const fs::path& zip, const std::string& name) {
        return run_command({"unzip", "-p", zip.string(), name}).output;
    }
    std::string zip_comment(const fs::path& zip) {
        std::string text = run_command({"unzip", "-zq", zip.string()}).output;
        if (text.ends_with('\n')) text.pop_back();
        return text;
    }
    json open(const fs::path& path) {
        const json done = host.run("open", {{"path", path.string()}});
        EXPECT_EQ(done["ok"], true) << done.dump();
        return done;
    }
    void expect_message(const json& done, const std::string& message) {
        EXPECT_EQ(done["ok"], false) << done.dump();
        EXPECT_EQ(done["code"], 1) << done.dump();
        EXPECT_EQ(done["message"], message);
        EXPECT_EQ(done["session_closed"], false);
    }
};

TEST_F(EditCommands, ArgumentErrorsAnswerTheirTextsBeforeAnythingIsTouched) {
    const fs::path zip = make_zip();
    open(zip);
    const std::string before = read_file(zip);
    const std::string p = "参数错误: ";
    struct Row {
        std::string cmd;
        json args;
        std::string message;
    };
    const Row rows[] = {
        {"apply_ops", json::object(), "apply_ops：缺少 ops 字段或类型错误（应为数组）"},
        {"apply_ops", {{"ops", "x"}}, "apply_ops：缺少 ops 字段或类型错误（应为数组）"},
        {"apply_ops", {{"ops", json::array()}}, "没有待应用的操作"},
        // The comment is read before any op.
        {"apply_ops", {{"ops", {"bad"}}, {"comment", 5}}, "apply_ops：comment 字段类型错误（应为字符串或 null）"},
        {"apply_ops", {{"ops", {"bad"}}}, "apply_ops：操作缺少 op 字段或类型错误"},
        {"apply_ops", {{"ops", {{{"op", 3}}}}}, "apply_ops：操作缺少 op 字段或类型错误"},
        {"apply_ops", {{"ops", {{{"op", "delete"}}}}}, "apply_ops：delete 操作缺少 indices 字段或类型错误（应为数组）"},
        {"apply_ops",
         {{"ops", {{{"op", "delete"}, {"indices", {2, "x"}}}}}},
         "apply_ops：delete 操作 indices 含非法值（应为非负整数）"},
        {"apply_ops",
         {{"ops", {{{"op", "rename"}, {"index", 1.0}, {"path", "x"}}}}},
         "apply_ops：rename 操作缺少 index 字段或类型错误（应为非负整数）"},
        {"apply_ops",
         {{"ops", {{{"op", "rename"}, {"index", -1}, {"path", "x"}}}}},
         "apply_ops：rename 操作缺少 index 字段或类型错误（应为非负整数）"},
        {"apply_ops",
         {{"ops", {{{"op", "rename"}, {"index", 1}}}}},
         "apply_ops：rename 操作缺少 path 字段或类型错误（应为字符串）"},
        {"apply_ops",
         {{"ops", {{{"op", "add_dir"}}}}},
         "apply_ops：add_dir 操作缺少 path 字段或类型错误（应为字符串）"},
        {"apply_ops",
         {{"ops", {{{"op", "add_file"}, {"target", "t"}}}}},
         "apply_ops：add_file 操作缺少 src 字段或类型错误（应为字符串）"},
        {"apply_ops",
         {{"ops", {{{"op", "add_file"}, {"src", "s"}}}}},
         "apply_ops：add_file 操作缺少 target 字段或类型错误（应为字符串）"},
        // A faulty op after a good one still stops everything.
        {"apply_ops",
         {{"ops", {{{"op", "delete"}, {"indices", {0}}}, {{"op", "Delete"}}}}},
         "apply_ops：未知操作类型 \"Delete\""},
        {"apply_ops",
         {{"ops", {{{"op", "a\"b\\c\td\u0001\n"}}}}},
         "apply_ops：未知操作类型 \"a\\\"b\\\\c\\td\\u{1}\\n\""},
        {"apply_ops", {{"ops", {{{"op", "x\u200By\u2028\r"}}}}}, "apply_ops：未知操作类型 \"x\\u{200b}y\\u{2028}\\r\""},
        {"add", json::object(), "没有要添加的文件"},
        {"add", {{"paths", {1, 2}}}, "没有要添加的文件"},
        {"delete", {{"indices", json::array()}}, "未选择条目"},
        {"delete", {{"indices", "0"}}, "未选择条目"},
        {"rename_batch", {{"renames", {{"a", "b"}}}}, "没有要重命名的条目"},
        {"rename_batch", {{"renames", {{1}}}}, "没有要重命名的条目"},
    };
    for (const Row& row : rows) expect_message(host.run(row.cmd, row.args), p + row.message);
    EXPECT_EQ(read_file(zip), before);
    EXPECT_EQ(host.run("comment_get")["ok"], true);  // still open
}

TEST_F(EditCommands, EveryCommandEditsAZipAndAnswersItsNewEntries) {
    const fs::path zip = make_zip();
    ASSERT_EQ(host.run("comment_set", {{"comment", "old comment"}})["ok"], false);  // nothing open yet
    open(zip);
    write_file(dir / "new.txt", "new file");
    fs::create_directories(dir / "tree/sub");
    write_file(dir / "tree/sub/t.txt", "tree");

    json done =
        host.run("apply_ops", {{"ops",
                                {{{"op", "delete"}, {"indices", {1}}},
                                 {{"op", "rename"}, {"index", 0}, {"path", "docs/a2.txt"}},
                                 {{"op", "add_dir"}, {"path", "empty"}},
                                 {{"op", "add_file"}, {"src", (dir / "new.txt").string()}, {"target", "n.txt"}}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["path"], zip.string());
    auto names = names_of(done);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a2.txt", "docs/c.txt", "empty", "n.txt"}));

    // Only the comment changes: null clears it.
    ASSERT_EQ(host.run("comment_set", {{"comment", "old comment"}})["ok"], true);
    EXPECT_EQ(zip_comment(zip), "old comment");
    done = host.run("apply_ops", {{"ops", json::array()}, {"comment", nullptr}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(zip_comment(zip), "");

    done = host.run("comment_set", {{"comment", ""}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    done = host.run("comment_set", {{"comment", "注释"}});
    EXPECT_EQ(zip_comment(zip), "注释");
    done = host.run("apply_ops", {{"ops", json::array()}, {"comment", "by save"}});
    EXPECT_EQ(zip_comment(zip), "by save");
    done = host.run("comment_set");
    EXPECT_EQ(zip_comment(zip), "");

    // add: docs/ + the last component; a folder brings its tree.
    done = host.run("add", {{"prefix", "docs/"}, {"paths", {(dir / "new.txt").string(), 7, (dir / "tree").string()}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    names = names_of(done);
    EXPECT_NE(std::ranges::find(names, "docs/new.txt"), names.end());
    EXPECT_NE(std::ranges::find(names, "docs/tree/sub/t.txt"), names.end());
    done = host.run("add", {{"prefix", "docs"}, {"paths", {(dir / "new.txt").string()}}});
    names = names_of(done);
    EXPECT_NE(std::ranges::find(names, "docsnew.txt"), names.end());

    // rename without index renames entry 0; delete skips elements that are not indices.
    const std::string first = names_of(done)[0];
    done = host.run("rename", {{"name", "renamed"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    const std::size_t slash = first.rfind('/');
    const std::string renamed = (slash == std::string::npos ? "" : first.substr(0, slash + 1)) + "renamed";
    names = names_of(done);
    EXPECT_NE(std::ranges::find(names, renamed), names.end()) << first;

    const auto position = std::ranges::find(names, "n.txt") - names.begin();
    ASSERT_LT(position, std::ssize(names));
    done = host.run("delete", {{"indices", {"x", position, -1}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    names = names_of(done);
    EXPECT_EQ(std::ranges::find(names, "n.txt"), names.end());

    // docs/c.txt, wherever the rename of entry 0 has moved it.
    const auto c_position =
        std::ranges::find_if(names, [](const std::string& name) { return name.ends_with("/c.txt"); }) - names.begin();
    ASSERT_LT(c_position, std::ssize(names));
    done = host.run("rename_batch", {{"renames", {{c_position, "moved/c.txt", "ignored"}, "skip", {"1", "x"}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    names = names_of(done);
    const auto moved = std::ranges::find(names, "moved/c.txt") - names.begin();
    ASSERT_LT(moved, std::ssize(names));

    done = host.run("save_entry", {{"index", moved}, {"text", "new text"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(entry_bytes(zip, "moved/c.txt"), "new text");
    EXPECT_EQ(run_command({"unzip", "-tq", zip.string()}).status, 0);
    EXPECT_EQ(host.run("comment_get")["ok"], true);
}

// Names that are not UTF-8 are stored with U+FFFD in their place. Two files whose names meet
// that way, or two inputs of one name, would leave one file on extraction: a create or an
// edit's addition fails, naming both paths, before anything is written.
TEST_F(EditCommands, TwoFilesNeverBecomeOneName) {
    const fs::path zip = make_zip();
    open(zip);
    const std::string before = read_file(zip);
    write_file(dir / "bad/\xe9.txt", "e-acute");
    write_file(dir / "bad/\xe8.txt", "e-grave");
    write_file(dir / "x/n.txt", "x");
    write_file(dir / "y/n.txt", "y");
    const std::string bad = (dir / "bad").string();
    const std::vector<std::string> bad_paths = {bad + "/\\xE9.txt", bad + "/\\xE8.txt"};
    const std::vector<std::string> twin_paths = {(dir / "x/n.txt").string(), (dir / "y/n.txt").string()};
    struct Row {
        std::string cmd;
        json args;
        std::vector<std::string> named;
    };
    const std::vector<Row> rows = {
        {"create", {{"inputs", {bad}}, {"out", (dir / "new.zip").string()}}, bad_paths},
        {"create", {{"inputs", {bad}}, {"out", (dir / "new.7z").string()}, {"format", "7z"}}, bad_paths},
        {"create", {{"inputs", twin_paths}, {"out", (dir / "twins.zip").string()}}, twin_paths},
        {"add", {{"paths", {bad}}}, bad_paths},
        {"add", {{"paths", twin_paths}}, twin_paths},
        {"apply_ops", {{"ops", {{{"op", "add_file"}, {"src", bad}, {"target", "bad"}}}}}, bad_paths},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.dump());
        const json done = host.run(row.cmd, row.args);
        EXPECT_EQ(done["ok"], false) << done.dump();
        const std::string message = done.value("message", "");
        for (const std::string& path : row.named) {
            EXPECT_NE(message.find(path), std::string::npos) << message;
        }
    }
    EXPECT_EQ(read_file(zip), before);
    EXPECT_FALSE(fs::exists(dir / "new.zip"));
    EXPECT_FALSE(fs::exists(dir / "new.7z"));
    EXPECT_FALSE(fs::exists(dir / "twins.zip"));
}

// An edit never leaves a name below a file, nor a file where a folder stays, nor a folder where a
// file stays: unzip, 7zz and the engine's own extraction could not write such an archive out, and
// the file or folder would otherwise go without a word. A folder added where the same save
// deletes the file of its name takes its place.
TEST_F(EditCommands, NoEntryBelowAFileNorAFileOverAFolder) {
    const fs::path zip = dir / "tree.zip";
    write_file(dir / "fixture/docs", "a file named docs");
    write_file(dir / "fixture/dir/c.txt", "charlie");
    write_file(dir / "fixture/dir/r.bin", "romeo");
    fs::create_directories(dir / "fixture/empty");
    ASSERT_EQ(run_command({"zip", "-q", "-r", zip.string(), "docs", "dir", "empty"}, dir / "fixture").status, 0);
    write_file(dir / "newA.txt", "new");
    write_file(dir / "folder/f.txt", "in a folder");
    write_file(dir / "disk/docs/f.txt", "a folder named docs");
    write_file(dir / "disk/empty", "a file named empty");
    const auto names = names_of(open(zip));
    const auto r_bin = std::ranges::find(names, "dir/r.bin") - names.begin();
    ASSERT_LT(r_bin, std::ssize(names));
    const std::string before = read_file(zip);
    const std::string new_a = (dir / "newA.txt").string();
    struct Row {
        std::string cmd;
        json args;
        std::string taken;
    };
    const auto op = [](json one) { return json{{"ops", {std::move(one)}}}; };
    const std::vector<Row> rows = {
        {"apply_ops", op({{"op", "add_file"}, {"src", new_a}, {"target", "dir"}}), "dir"},
        {"apply_ops", op({{"op", "add_file"}, {"src", new_a}, {"target", "docs/x.txt"}}), "docs"},
        {"apply_ops", op({{"op", "rename"}, {"index", r_bin}, {"path", "docs/r.bin"}}), "docs"},
        {"apply_ops", op({{"op", "add_dir"}, {"path", "docs/sub"}}), "docs"},
        {"apply_ops", op({{"op", "add_dir"}, {"path", "docs"}}), "docs"},
        {"rename_batch", {{"renames", {{r_bin, "docs/r.bin"}}}}, "docs"},
        {"add", {{"prefix", "docs/"}, {"paths", {new_a}}}, "docs"},
        {"apply_ops", op({{"op", "add_file"}, {"src", (dir / "folder").string()}, {"target", "docs"}}), "docs"},
        {"add", {{"paths", {(dir / "disk/docs").string()}}}, "docs"},
        {"apply_ops", op({{"op", "add_file"}, {"src", new_a}, {"target", "empty"}}), "empty"},
        {"add", {{"paths", {(dir / "disk/empty").string()}}}, "empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cmd + " " + row.args.dump());
        expect_message(host.run(row.cmd, row.args), "参数错误: 包内已存在同名条目：" + row.taken);
    }
    EXPECT_EQ(read_file(zip), before);

    const auto file_docs = std::ranges::find(names, "docs") - names.begin();
    const json done = host.run(
        "apply_ops", {{"ops",
                       {{{"op", "delete"}, {"indices", {file_docs}}},
                        {{"op", "add_file"}, {"src", (dir / "folder").string()}, {"target", "docs"}}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    auto after = names_of(done);
    std::ranges::sort(after);
    EXPECT_EQ(after, (std::vector<std::string>{"dir", "dir/c.txt", "dir/r.bin", "docs", "docs/f.txt", "empty"}));
    EXPECT_EQ(entry_bytes(zip, "docs/f.txt"), "in a folder");
    const auto tested = run_command({"unzip", "-tq", zip.string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    const auto peer = run_command({"7zz", "x", "-bd", "-y", "-o" + (dir / "peer").string(), zip.string()});
    EXPECT_EQ(peer.status, 0) << peer.output;
}

// The session's entry numbers belong to the file as it was opened. Once another program has
// rewritten it (in place, or by a copy put in its place that keeps its bytes and time), every
// command that names entries by position is refused and writes nothing; opened again, it edits.
// A change made while a failing edit runs is found by the next one.
TEST_F(EditCommands, AnArchiveChangedOnDiskIsNotEditedByPosition) {
    const fs::path zip = make_zip();  // a.txt, b.txt, docs/, docs/c.txt
    write_file(dir / "new.txt", "new");
    // Two versions of the new content, of different sizes: a rewrite in place always changes the
    // size, whatever the clock's resolution.
    ASSERT_EQ(run_command({"python3", "-c",
                           "import sys, zipfile\n"
                           "for out, report in ((sys.argv[1], 'r'), (sys.argv[2], 'report')):\n"
                           "  with zipfile.ZipFile(out, 'w') as z:\n"
                           "    for name in ['a.txt', 'c.txt', 'b.txt']: z.writestr(name, name)\n"
                           "    z.writestr('report.txt', report)\n",
                           (dir / "v1.zip").string(), (dir / "v2.zip").string()})
                  .status,
              0);
    const auto change = [&](const std::string& how) {
        if (how == "in place") {
            const std::string v1 = read_file(dir / "v1.zip");
            return write_file(zip, read_file(zip).size() == v1.size() ? read_file(dir / "v2.zip") : v1);
        }
        const fs::path copy = dir / "copy.zip";
        fs::copy_file(zip, copy);
        fs::last_write_time(copy, fs::last_write_time(zip));
        fs::rename(copy, zip);
    };
    struct Row {
        std::string cmd;
        json args;
    };
    const std::vector<Row> rows = {
        {"apply_ops", {{"ops", {{{"op", "delete"}, {"indices", {1}}}}}}},
        {"apply_ops", {{"ops", {{{"op", "rename"}, {"index", 1}, {"path", "q.txt"}}}}}},
        {"save_entry", {{"index", 1}, {"text", "edited"}, {"name", "b.txt"}}},
        {"rename", {{"index", 1}, {"name", "q.txt"}}},
        {"rename_batch", {{"renames", {{1, "q.txt"}}}}},
        {"delete", {{"indices", {1}}}},
        {"add", {{"paths", {(dir / "new.txt").string()}}}},
    };
    for (const std::string how : {"in place", "replaced by a copy"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(how + ": " + row.cmd + " " + row.args.dump());
            open(zip);
            change(how);
            const std::string changed = read_file(zip);
            expect_message(host.run(row.cmd, row.args), zip.string() + ": 压缩包已被其他程序修改，请重新打开后再保存");
            EXPECT_EQ(read_file(zip), changed);
        }
    }
    // Opened again, the positions are those of the file on disk.
    const auto names = names_of(open(zip));
    ASSERT_EQ(names[1], "c.txt");
    const json done = host.run("delete", {{"indices", {1}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(names_of(done), (std::vector<std::string>{"a.txt", "b.txt", "report.txt"}));

    // Changed while a refused edit ran: the page keeps the positions it had, so the reopened
    // session still refuses them.
    bridge::before_edit_reopen() = [&](const fs::path&) { change("in place"); };
    expect_message(host.run("rename", {{"index", 0}, {"name", "b.txt"}}), "参数错误: 包内已存在同名条目：b.txt");
    bridge::before_edit_reopen() = nullptr;
    const std::string changed = read_file(zip);
    expect_message(host.run("delete", {{"indices", {1}}}), zip.string() + ": 压缩包已被其他程序修改，请重新打开后再保存");
    EXPECT_EQ(read_file(zip), changed);
}

TEST_F(EditCommands, SaveEntryBoundToAnArchiveAndNameWritesOnlyThatEntry) {
    const fs::path zip = make_zip();
    const fs::path other = dir / "other.zip";
    fs::copy_file(zip, other);
    open(zip);
    const std::string before = read_file(zip);
    const std::string gone = "参数错误: 编辑的条目已不在当前压缩包中：";
    // Entry 1 is b.txt: another name at that index, or another archive, is refused untouched.
    expect_message(host.run("save_entry", {{"index", 1}, {"text", "x"}, {"name", "a.txt"}}), gone + "a.txt");
    expect_message(host.run("save_entry", {{"index", 9}, {"text", "x"}, {"name", "b.txt"}}), gone + "b.txt");
    expect_message(host.run("save_entry", {{"index", 1}, {"text", "x"}, {"path", other.string()}, {"name", "b.txt"}}),
                   gone + "b.txt");
    EXPECT_EQ(read_file(zip), before);
    EXPECT_EQ(host.run("comment_get")["ok"], true);
    const json done =
        host.run("save_entry", {{"index", 1}, {"text", "bound"}, {"path", zip.string()}, {"name", "b.txt"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(entry_bytes(zip, "b.txt"), "bound");
    EXPECT_EQ(entry_bytes(zip, "a.txt"), std::string(250, 'a'));
}

TEST_F(EditCommands, SavesOf7zAndTarGzKeepTheirFormat) {
    fs::create_directories(dir / "src/d");
    write_file(dir / "src/one.txt", "one");
    write_file(dir / "src/d/two.txt", "two");
    write_file(dir / "extra.txt", "extra");
    const fs::path seven = dir / "s.7z", tgz = dir / "s.tar.gz";
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-y", seven.string(), "one.txt", "d"}, dir / "src").status, 0);
    ASSERT_EQ(run_command({"tar", "-czf", tgz.string(), "one.txt", "d"}, dir / "src").status, 0);
    for (const fs::path& archive : {seven, tgz}) {
        const json opened = open(archive);
        std::uint64_t one = 0;
        for (std::size_t i = 0; i < opened["result"]["entries"].size(); ++i)
            if (opened["result"]["entries"][i]["name"] == "one.txt") one = i;
        const json done = host.run(
            "apply_ops", {{"ops",
                           {{{"op", "delete"}, {"indices", {one}}},
                            {{"op", "add_file"}, {"src", (dir / "extra.txt").string()}, {"target", "d/extra.txt"}}}}});
        ASSERT_EQ(done["ok"], true) << archive << done.dump();
        auto names = names_of(done);
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"d", "d/extra.txt", "d/two.txt"})) << archive;
        const auto peer = archive == seven ? run_command({"7zz", "t", archive.string()})
                                           : run_command({"tar", "-tzf", archive.string()});
        EXPECT_EQ(peer.status, 0) << peer.output;
    }
}

// A save never replaces a read-only archive: it is refused naming the archive, which keeps its
// bytes and mode, and the session stays open on it. ZIP and 7z.
TEST_F(EditCommands, AReadOnlyArchiveIsNotSaved) {
    const fs::path zip = make_zip();
    const fs::path seven = dir / "edit.7z";
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-y", seven.string(), "a.txt", "b.txt", "docs"}, dir / "fixture").status, 0);
    for (const fs::path& archive : {zip, seven}) {
        SCOPED_TRACE(archive.filename().string());
        fs::permissions(archive, static_cast<fs::perms>(0444));
        const std::string before = read_file(archive);
        open(archive);
        expect_message(host.run("apply_ops", {{"ops", {{{"op", "add_dir"}, {"path", "new"}}}}}),
                       fs::canonical(archive).string() + ": 压缩包是只读的，不能保存修改");
        EXPECT_TRUE(read_file(archive) == before) << "the archive was written";
        EXPECT_EQ(fs::status(archive).permissions(), static_cast<fs::perms>(0444));
        EXPECT_EQ(host.run("comment_get")["ok"], true);  // still open
    }
}

TEST_F(EditCommands, RefusalsForAJoinedSetAndForNoOpenArchive) {
    for (const char* cmd : {"apply_ops", "save_entry", "rename", "comment_set"}) {
        json args = {{"ops", {{{"op", "add_dir"}, {"path", "x"}}}}};
        expect_message(host.run(cmd, args), "参数错误: 尚未打开归档");
    }
    const fs::path zip = make_zip();
    write_file(dir / "big.bin", random_text(5000, 9));
    ASSERT_EQ(run_command({"zip", "-q", "-0", "-j", zip.string(), (dir / "big.bin").string()}).status, 0);
    ASSERT_EQ(run_command({qvtool_path().string(), "split", zip.string(), "2048"}).status, 0);
    const fs::path first = dir / "edit.zip.001";
    ASSERT_TRUE(fs::exists(first));
    open(first);
    const json refused = host.run("delete", {{"indices", {0}}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["message"].get<std::string>().find("分片压缩包暂不支持编辑保存（改动无法写回分片）") !=
                  std::string::npos,
              true)
        << refused.dump();
    EXPECT_EQ(refused["session_closed"], false);
    EXPECT_TRUE(bridge::session_is_joined());
}

TEST_F(EditCommands, CancelledEditLeavesTheArchiveAndReopensIt) {
    write_file(dir / "big.bin", random_text(3 << 20, 4));
    const fs::path zip = dir / "c.zip";
    ASSERT_EQ(run_command({"zip", "-q", "-j", zip.string(), (dir / "big.bin").string()}).status, 0);
    write_file(dir / "more.bin", random_text(3 << 20, 5));
    open(zip);
    const std::string before = read_file(zip);
    host.on_event = [](const json& event) {
        if (event.value("event", "") == "progress") bridge::cancel_latest();
    };
    const json done = host.run("add", {{"paths", {(dir / "more.bin").string()}}});
    host.on_event = nullptr;
    EXPECT_EQ(done["code"], 3) << done.dump();
    EXPECT_EQ(done["session_closed"], false);
    EXPECT_EQ(read_file(zip), before);
    EXPECT_EQ(host.run("comment_get")["ok"], true);
}

TEST_F(EditCommands, FailedReopenLeavesNoSession) {
    const fs::path zip = make_zip();
    open(zip);
    bridge::before_edit_reopen() = [](const fs::path& archive) { fs::remove(archive); };
    const json done = host.run("delete", {{"indices", {1}}});
    bridge::before_edit_reopen() = nullptr;
    EXPECT_EQ(done["ok"], false) << done.dump();
    EXPECT_EQ(done["session_closed"], false);
    expect_message(host.run("comment_get"), "参数错误: 尚未打开归档");
}

TEST_F(EditCommands, SaveEntryWritesTheNamedEncoding) {
    struct Row {
        std::string encoding;
        std::string text;
        std::string bytes;
    };
    const Row rows[] = {
        {"GBK / GB2312", "中文", "\xD6\xD0\xCE\xC4"},
        {"Shift-JIS", "日本語テキスト", "\x93\xFA\x96\x7B\x8C\xEA\x83\x65\x83\x4C\x83\x58\x83\x67"},
        {"Big5", "中文", "\xA4\xA4\xA4\xE5"},
        {"EUC-KR", "한국", "\xC7\xD1\xB1\xB9"},
        {"gbk", "中文", "中文"},
        {"UTF-16LE", "中文", "中文"},
        {"", "中文", "中文"},
        {"CP437 (西文)", "é", "é"},
    };
    for (const Row& row : rows) {
        // Each save starts from the plain-text entry: a text is re-encoded only where the bytes it
        // was read from come back unchanged.
        fs::remove(dir / "edit.zip");
        const fs::path zip = make_zip();
        open(zip);
        json args = {{"index", 1}, {"text", row.text}};
        if (!row.encoding.empty()) args["encoding"] = row.encoding;
        const json done = host.run("save_entry", args);
        ASSERT_EQ(done["ok"], true) << done.dump();
        EXPECT_EQ(entry_bytes(zip, "b.txt"), row.bytes) << row.encoding;
    }
}

// A file added from a folder beside the archive that only looks like the program's work (the
// name of a create's staging folder, and old) is the user's: the add reads it and leaves it.
TEST_F(EditCommands, AnAddedFileInALookAlikeFolderBesideTheArchiveStays) {
    const fs::path zip = make_zip();
    const fs::path look_alike = dir / ".edit.zip.quarvel-create-0123456789ABCDEF.tmp";
    write_file(look_alike / "f.txt", "only copy");
    age_tree(look_alike);
    open(zip);
    const json done = host.run("add", {{"paths", {(look_alike / "f.txt").string()}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(entry_bytes(zip, "f.txt"), "only copy");
    EXPECT_EQ(read_file(look_alike / "f.txt"), "only copy");
}

// An archive whose names are in the clear opens without its password; a save must still decode
// the old entries. `apply_ops` takes the password: none or a wrong one is refused before anything
// is written, the right one saves and stays with the session for later saves and reads. A 7z whose
// names are encrypted opened with its password: a wrong one sent with a save is refused and the
// right one stays.
TEST_F(EditCommands, ApplyOpsTakesThePasswordOfEncryptedEntriesAndKeepsTheRightOne) {
    fs::create_directories(dir / "locked/docs");
    write_file(dir / "locked/old.txt", random_text(3000, 21));
    write_file(dir / "locked/docs/d.txt", "delta");
    write_file(dir / "new.txt", "new file");
    write_file(dir / "later.txt", "later file");
    struct Row {
        std::string name;
        std::vector<std::string> make;
        std::optional<std::string> opened_with;
    };
    const Row rows[] = {
        {"z.zip", {"zip", "-q", "-r", "-P", "secret"}, std::nullopt},
        {"s.7z", {"7zz", "a", "-bd", "-y", "-psecret"}, std::nullopt},
        {"h.7z", {"7zz", "a", "-bd", "-y", "-psecret", "-mhe=on"}, "secret"},
    };
    const auto add = [&](const std::string& file, const std::optional<std::string>& password) {
        json args = {{"ops", {{{"op", "add_file"}, {"src", (dir / file).string()}, {"target", file}}}}};
        if (password) args["password"] = *password;
        return host.run("apply_ops", args);
    };
    const auto peer_test = [](const fs::path& archive, const std::string& password) {
        return run_command({"7zz", "t", "-p" + password, archive.string()});
    };
    const auto content = [](const fs::path& archive, const std::string& name) {
        return run_command({"7zz", "e", "-so", "-psecret", archive.string(), name}).output;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path archive = dir / row.name;
        std::vector<std::string> make = row.make;
        make.insert(make.end(), {archive.string(), "old.txt", "docs"});
        ASSERT_EQ(run_command(make, dir / "locked").status, 0);
        json opened = {{"path", archive.string()}};
        if (row.opened_with) opened["password"] = *row.opened_with;
        ASSERT_EQ(host.run("open", opened)["ok"], true);
        const std::string before = read_file(archive);

        if (!row.opened_with) {
            const json without = add("new.txt", std::nullopt);
            EXPECT_EQ(without["code"], 2) << without.dump();
        }
        const json wrong = add("new.txt", "wrong");
        EXPECT_EQ(wrong["code"], 2) << wrong.dump();
        EXPECT_EQ(wrong["session_closed"], false);
        EXPECT_EQ(read_file(archive), before) << "a refused password writes nothing";

        const json saved = add("new.txt", row.opened_with ? std::nullopt : std::optional<std::string>("secret"));
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        EXPECT_EQ(names_of(saved).size(), 4U) << saved.dump();
        // The session keeps the password: a later save and a test need none.
        const json later = add("later.txt", std::nullopt);
        ASSERT_EQ(later["ok"], true) << later.dump();
        const json tested = host.run("test");
        ASSERT_EQ(tested["ok"], true) << tested.dump();
        EXPECT_EQ(tested["result"]["failed"], json::array()) << tested.dump();

        const auto right = peer_test(archive, "secret");
        EXPECT_EQ(right.status, 0) << right.output;
        EXPECT_NE(peer_test(archive, "wrong").status, 0) << "the entries stay encrypted";
        EXPECT_EQ(content(archive, "old.txt"), read_file(dir / "locked/old.txt"));
        EXPECT_EQ(content(archive, "docs/d.txt"), "delta");
        EXPECT_EQ(content(archive, "new.txt"), "new file");
        EXPECT_EQ(content(archive, "later.txt"), "later file");
    }
}

}  // namespace
}  // namespace qv::test
