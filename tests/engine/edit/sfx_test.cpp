// Self-extractors: made from a peer's ZIP, read by unzip, 7zz and python, and unpacked by the
// stub itself; the refusals leave an existing output alone; the 4 GiB bound.
#include <gtest/gtest.h>


#include <fstream>

#include "engine/edit/sfx.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;
using test::run_command;

fs::path stub_path() { return QV_SFX_STUB; }

// ASSERT needs a void function, and a failure here returns only from this helper: the test is
// marked as failed, but its later lines still run.
void must(const test::CommandResult& r, const std::string& what) { ASSERT_EQ(r.status, 0) << what << ":\n" << r.output; }

// A small tree with a nested folder, an empty folder and files of different sizes, so that
// comparing trees also catches lost folders and wrong paths.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "docs" / "sub");
    fs::create_directories(root / "empty");
    test::write_file(root / "docs" / "a.txt", test::random_text(200000, 11));
    test::write_file(root / "docs" / "sub" / "b.txt", "beta\n");
    test::write_file(root / "top.txt", "top");
}

struct Counter final : Progress {
    std::vector<Stage> stages;
    // When set, the first progress report raises this flag, which stops the run early. The flag
    // must outlive the counter.
    CancelFlag* cancel = nullptr;
    void report(Stage stage, std::uint64_t, std::uint64_t, std::string_view) override {
        stages.push_back(stage);
        if (cancel) cancel->store(true);
    }
};

// First checks the bytes, then lets independent readers open the file, and last runs it. The exact
// comparison shows that the payload is appended unchanged, without rewritten offsets.
TEST(MakeSfx, PeersListItAndItsStubExtractsIt) {
    test::ScratchDir dir;
    make_tree(dir / "src");
    must(run_command({"zip", "-q", "-r", (dir / "a.zip").string(), "."}, dir / "src"), "zip");
    NullProgress progress;
    const CancelFlag cancel{false};
    auto written = make_sfx(dir / "a.zip", dir / "a.run", stub_path(), progress, cancel);
    ASSERT_TRUE(written) << written.error().display();

    const auto stub = test::read_bytes(stub_path());
    const auto zip = test::read_bytes(dir / "a.zip");
    const auto sfx = test::read_bytes(dir / "a.run");
    EXPECT_EQ(*written, stub.size() + zip.size());
    ASSERT_EQ(sfx.size(), stub.size() + zip.size());
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), sfx.begin()));
    EXPECT_TRUE(std::equal(zip.begin(), zip.end(), sfx.begin() + static_cast<std::ptrdiff_t>(stub.size())));
    // Without the execute bit the file could not be started, which the stub runs below rely on.
    EXPECT_NE(fs::status(dir / "a.run").permissions() & fs::perms::owner_exec, fs::perms::none);

    auto unzip = run_command({"unzip", "-l", (dir / "a.run").string()});
    // Only the listing is checked, not the exit status: unzip warns about bytes ahead of an
    // archive and then exits with a non-zero status.
    EXPECT_NE(unzip.output.find("docs/sub/b.txt"), std::string::npos) << unzip.output;
    // 7-Zip looks for an archive only near the start of a file; the sanitizer build's stub
    // (tens of MiB) is beyond its reach.
    if (stub.size() < (8u << 20)) {
        auto seven = run_command({"7zz", "l", "-bd", (dir / "a.run").string()});
        EXPECT_EQ(seven.status, 0) << seven.output;
        EXPECT_NE(seven.output.find("docs/sub/b.txt"), std::string::npos) << seven.output;
    }
    auto py = run_command({"python3", "-c",
                           "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                           "print('\\n'.join(sorted(z.namelist())))",
                           (dir / "a.run").string()});
    EXPECT_EQ(py.status, 0) << py.output;
    EXPECT_NE(py.output.find("docs/a.txt"), std::string::npos);

    // The stub unpacks into the folder it is given, and beside itself without one.
    must(run_command({(dir / "a.run").string(), (dir / "out").string()}), "stub");
    EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "src"));
    must(run_command({(dir / "a.run").string()}), "stub without a destination");
    // Without an argument the target folder takes the file's own name without its extension, so
    // a.run unpacks into a.
    EXPECT_EQ(test::tree_contents(dir / "a"), test::tree_contents(dir / "src"));
}

TEST(MakeSfx, RefusalsLeaveAnExistingOutputAlone) {
    test::ScratchDir dir;
    make_tree(dir / "src");
    must(run_command({"zip", "-q", "-r", (dir / "a.zip").string(), "."}, dir / "src"), "zip");
    must(run_command({"7zz", "a", "-bd", (dir / "a.7z").string(), "."}, dir / "src"), "7zz");
    must(run_command({"tar", "-cf", (dir / "a.tar").string(), "."}, dir / "src"), "tar");
    // A hard link is the same file under another name. Comparing paths, even normalised ones,
    // cannot reveal that, so the check has to look at the files' identity.
    fs::create_hard_link(dir / "a.zip", dir / "link.zip");
    test::write_file(dir / "old.run", "old output");
    const auto zip_bytes = test::read_bytes(dir / "a.zip");

    struct Case {
        fs::path source, output;
        std::string message;
    };
    const std::string src = (dir / "a.zip").string();
    // The first three outputs are the source itself: by the same path, by a path spelled
    // differently, and through the hard link. The other two have a valid output but a payload that
    // is not a ZIP.
    const std::vector<Case> cases = {
        {dir / "a.zip", dir / "a.zip", "参数错误: 输出 EXE 与源压缩包不能是同一文件"},
        {dir / "a.zip", fs::path(dir.path().string() + "/./" + "/a.zip"), "参数错误: 输出 EXE 与源压缩包不能是同一文件"},
        {dir / "a.zip", dir / "link.zip", "参数错误: 输出 EXE 与源压缩包不能是同一文件"},
        {dir / "a.7z", dir / "old.run", "参数错误: 自解压包仅支持 ZIP 载荷"},
        {dir / "a.tar", dir / "old.run", "参数错误: 自解压包仅支持 ZIP 载荷"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.string());
        NullProgress progress;
        const CancelFlag cancel{false};
        auto result = make_sfx(c.source, c.output, stub_path(), progress, cancel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.message);
    }
    // Opening the output for writing before the check would have emptied the source, so its bytes
    // are compared and not just its existence.
    EXPECT_EQ(test::read_bytes(dir / "a.zip"), zip_bytes);
    EXPECT_EQ(test::read_file(dir / "old.run"), "old output");
}

// A sparse stub brings the total to the bound: 4 GiB is refused before anything is written;
// one byte less passes the check (the run is then cancelled before the copy).
TEST(MakeSfx, TotalSizeBound) {
    test::ScratchDir dir;
    make_tree(dir / "src");
    must(run_command({"zip", "-q", "-r", (dir / "a.zip").string(), "."}, dir / "src"), "zip");
    const std::uint64_t zip_size = fs::file_size(dir / "a.zip");
    test::write_file(dir / "old.run", "old output");
    // The stub's size is derived from the ZIP's, so that the sum hits the wanted total exactly,
    // whatever size zip produced.
    for (std::uint64_t total : {SFX_SIZE_LIMIT, SFX_SIZE_LIMIT - 1}) {
        SCOPED_TRACE(total);
        { std::ofstream(dir / "big-stub"); }
        fs::resize_file(dir / "big-stub", total - zip_size);
        // The flag is made anew for each round, as the counter raises it and a raised one would
        // carry over into the next.
        CancelFlag cancel{false};
        Counter counter;
        // Cancelling at the first report spares the second round a copy of almost 4 GiB. Reaching
        // Cancelled there proves that the size check was passed.
        counter.cancel = &cancel;
        auto result = make_sfx(dir / "a.zip", dir / "old.run", dir / "big-stub", counter, cancel);
        ASSERT_FALSE(result);
        if (total == SFX_SIZE_LIMIT)
            EXPECT_EQ(result.error().display(), "参数错误: 自解压包总大小超过 4GB（stub + zip）；请先分片或减少内容");
        else
            EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
        // In both rounds the old output must survive, so it may not be replaced before the new
        // file is complete.
        EXPECT_EQ(test::read_file(dir / "old.run"), "old output");
    }
    std::vector<std::string> left;
    // Looks for temporary files by the marker in their names; neither the refusal nor the cancel
    // may leave one.
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".qvsfx-") != std::string::npos) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty());
}

// Goes through the search step by step: nothing found, a folder of the right name, the file in
// tools, and last the file directly in the given folder.
TEST(FindSfxStub, ToolsFolderFirstAndFoldersPassedOver) {
    test::ScratchDir dir;
    auto missing = find_sfx_stub(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "参数错误: 未找到自解压模块 quarvel-sfx（应位于主程序 tools 目录）");

    fs::create_directories(dir / "quarvel-sfx");  // a folder of that name does not count
    EXPECT_FALSE(find_sfx_stub(dir.path()));
    fs::create_directories(dir / "tools");
    test::write_file(dir / "tools" / "quarvel-sfx", "stub");
    EXPECT_EQ(find_sfx_stub(dir.path()).value(), dir / "tools" / "quarvel-sfx");
    fs::remove(dir / "tools" / "quarvel-sfx");
    // The folder has to go first, as a file cannot be created under a name that a folder holds.
    fs::remove(dir / "quarvel-sfx");
    test::write_file(dir / "quarvel-sfx", "stub");
    EXPECT_EQ(find_sfx_stub(dir.path()).value(), dir / "quarvel-sfx");
}

}  // namespace
}  // namespace qv::edit
