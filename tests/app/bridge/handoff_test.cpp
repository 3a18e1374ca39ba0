// reveal, open_external and drag_out through JSON messages, on a ZIP made by python's zipfile:
// the copies they hand over live in the open-with area, carry the zone mark and no execute bit,
// and a drag carries one file, or the folder when the selection holds more.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/bridge/dispatch.h"
#include "app/bridge/recording_host.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// Entries in this order: 0 tool.sh (0755), 1 docs/, 2 docs/a.txt, 3 docs/b.txt, 4 docs/c.txt, 5 empty/.
void make_handoff_zip(const fs::path& out) {
    // The order of the add calls fixes the entry indexes the tests use. external_attr keeps the
    // Unix mode in its high 16 bits, so tool.sh is stored with execute bits that the handed-over
    // copy must not have. Each docs file is its letter ten times: a.txt holds aaaaaaaaaa.
    const char* script =
        "import sys,zipfile\n"
        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
        "  def add(n,d,mode):\n"
        "    i=zipfile.ZipInfo(n,(2024,3,5,14,7,58)); i.create_system=3; i.external_attr=mode<<16\n"
        "    if n.endswith('/'): i.external_attr|=0x10\n"
        "    z.writestr(i,d)\n"
        "  add('tool.sh',b'#!/bin/sh\\necho hi\\n',0o100755)\n"
        "  add('docs/',b'',0o40755)\n"
        "  for n in 'abc': add('docs/'+n+'.txt',n.encode()*10,0o100644)\n"
        "  add('empty/',b'',0o40755)\n";
    // With -c, Python puts the first argument after the script in sys.argv[1], so the output path
    // needs no quoting inside the script.
    const auto made = run_command({"python3", "-c", script, out.string()});
    ASSERT_EQ(made.status, 0) << made.output;
}

class Handoff : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;

    void SetUp() override {
        make_handoff_zip(dir / "h.zip");
        // The tests name entries by their index in this listing, so a failed open is fatal: a
        // fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(host.run("open", {{"path", (dir / "h.zip").string()}})["ok"], true);
    }
    // Checks the whole shape of a refusal. session_closed is false even for the reveal sent after
    // close, so it does not tell whether an archive is open.
    static void expect_error(const json& done, const std::string& message) {
        EXPECT_EQ(done["ok"], false) << done.dump();
        EXPECT_EQ(done["code"], 1) << done.dump();
        EXPECT_EQ(done["session_closed"], false);
        EXPECT_EQ(done["message"], message) << done.dump();
    }
};

TEST_F(Handoff, RevealAndOpenHandOverMarkedCopiesWithoutExecuteBits) {
    // The host's refusal must not fail reveal: the reply is still ok and names the copy. An error
    // from open_answer, further down, does become the command's error.
    host.reveal_answer = std::unexpected(ArchiveError::io_text("no file manager"));
    const json revealed = host.run("reveal");  // no index: the first entry
    ASSERT_EQ(revealed["ok"], true) << revealed.dump();
    const fs::path copy = revealed["result"]["path"].get<std::string>();
    EXPECT_EQ(copy.filename(), "tool.sh");
    EXPECT_EQ(read_file(copy), "#!/bin/sh\necho hi\n");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    char mark[256];
    const ssize_t length = ::getxattr(copy.c_str(), "user.Zone.Identifier", mark, sizeof mark);
    // A file system without user attributes cannot carry the mark; the copy is handed over anyway.
    if (!(length < 0 && errno == ENOTSUP)) {
        // getxattr returns a byte count and adds no NUL, so the string is built from the length.
        // On any other error the length is -1; raising it to 0 gives an empty string and a plain
        // mismatch instead of a huge size.
        EXPECT_EQ(std::string(mark, std::max<ssize_t>(length, 0)), "[ZoneTransfer]\r\nZoneId=3\r\nZoneIdVerified=1\r\n");
    }
    ASSERT_EQ(host.revealed.size(), 1u);
    EXPECT_EQ(host.revealed[0], copy);

    const json opened = host.run("open_external", {{"index", 2}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(read_file(opened["result"]["path"].get<std::string>()), std::string(10, 'a'));
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0], opened["result"]["path"]);

    EXPECT_EQ(host.run("open_external", {{"index", 1}})["message"], "参数错误: 该条目是目录");
    host.open_answer = std::unexpected(ArchiveError::invalid_argument("系统未能打开该路径（可能缺少关联程序）"));
    expect_error(host.run("open_external", {{"index", 2}}), "参数错误: 系统未能打开该路径（可能缺少关联程序）");

    ASSERT_EQ(host.run("close")["ok"], true);
    expect_error(host.run("reveal", {{"index", 0}}), "参数错误: 尚未打开归档");
}

TEST_F(Handoff, DragCarriesOneFileOrTheFolder) {
    struct Row {
        json indices;
        std::string expect;  // "file", "folder" or the error text
    };
    // Selecting docs/ (1) does not bring in the files below it, so folders alone leave nothing to
    // drag. x and -1 are no usable indexes and an object is no array, which counts as no
    // selection.
    const Row rows[] = {
        {json::array({2}), "file"},
        {json::array({2, 3, 4}), "folder"},
        {json::array({1, 5}), "参数错误: 没有可拖出的文件"},
        {json::array({"x", -1}), "参数错误: 未选择条目"},
        {json::object(), "参数错误: 未选择条目"},
    };
    host.drag_answer = [](const std::vector<fs::path>&) -> std::expected<bool, std::string> { return true; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.indices.dump());
        host.dragged.clear();
        const json done = host.run("drag_out", {{"indices", row.indices}});
        if (row.expect != "file" && row.expect != "folder") {
            expect_error(done, row.expect);
            continue;
        }
        ASSERT_EQ(done["ok"], true) << done.dump();
        // count is the number of paths given to the host, not of entries: the selection 2, 3, 4
        // goes out as one folder and still counts 1.
        EXPECT_EQ(done["result"], (json{{"count", 1}, {"dropped", true}}));
        ASSERT_EQ(host.dragged.size(), 1u);
        ASSERT_EQ(host.dragged[0].size(), 1u);
        const fs::path carried = host.dragged[0][0];
        if (row.expect == "file") {
            EXPECT_EQ(carried.filename(), "a.txt");
            EXPECT_TRUE(fs::is_regular_file(carried));
        } else {
            EXPECT_TRUE(fs::is_directory(carried));
            EXPECT_EQ(tree_contents(carried).size(), 4u);  // docs/ and its three files
        }
    }

    host.drag_answer = [](const std::vector<fs::path>&) -> std::expected<bool, std::string> {
        return std::unexpected(std::string("无法开始拖放"));
    };
    expect_error(host.run("drag_out", {{"indices", {2}}}), "参数错误: 无法开始拖放");
}

// Two promises order the threads: started reports that the drag has reached the host, and release
// keeps it there until the other command has finished.
TEST_F(Handoff, OtherCommandsRunWhileTheDragLoopHolds) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    host.drag_answer = [&](const std::vector<fs::path>&) -> std::expected<bool, std::string> {
        started.set_value();
        released.wait();
        return false;
    };
    // The drag gets its own id and thread because host.run returns the finished reply, which
    // cannot come before release is set.
    const std::uint64_t id = host.next_id();
    std::thread dragging([&] { bridge::dispatch_command(id, "drag_out", json{{"indices", {2}}}); });
    started.get_future().wait();
    // The session is free while the drag loop runs.
    EXPECT_EQ(host.run("hash", {{"index", 2}})["ok"], true);
    // Must come before join, or the drag would wait for the release and this thread for the drag.
    release.set_value();
    dragging.join();
    EXPECT_EQ(host.wait_done(id)["result"], (json{{"count", 1}, {"dropped", false}}));
}

}  // namespace
}  // namespace qv::test
