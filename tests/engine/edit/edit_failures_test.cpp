// Failed edits: every refusal with its text, cancels, a write blocked by a folder in the way, a
// locked archive, a read-only archive, a folder the user may not write in; each leaves the archive
// byte for byte, time for time and mode for mode as it was, and leaves no staging folder,
// new-folder folder or temporary archive behind. Edits that change nothing leave the file alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_fixture.h"
#include "engine/archive/archive_ops.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using namespace test_fixture;

// Fixtures are dated far in the past, so an archive rewritten with identical bytes still shows up:
// its time would jump from 2001 to the present.
const FileTime OLD_TIME = platform::filetime_from_unix(1000000000);  // 2001

// What "left as it was" means in these tests. One comparison covers content, modification time and
// permission bits, so a failed edit that restores the bytes but not the time or mode is still
// caught.
struct Snapshot {
    std::vector<std::uint8_t> bytes;
    FileTime mtime = 0;
    unsigned mode = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The file must exist: the metadata result is dereferenced without a check. Reading the bytes
// first does no harm, as a read leaves the modification time alone.
Snapshot snapshot(const fs::path& p) {
    const auto meta = platform::metadata(p);
    // The mask 07777 drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so losing one of those counts as a change too.
    return {test::read_bytes(p), meta->mtime, meta->mode & 07777};
}

// Looks the name up in the fixture table and returns a copy of the entry.
ArchiveKind kind_named(const std::string& name) {
    for (const ArchiveKind& k : archive_kinds())
        if (k.name == name) return k;
    // ADD_FAILURE marks the test failed without stopping it, so a misspelt name is reported here
    // and the caller goes on with a default-constructed kind.
    ADD_FAILURE() << name;
    return {};
}

// "zip", "7z", "zip-aes", "gz" or "cab" under `dir`, with an old modification time; empty when
// the engine cannot open that format on this build.
fs::path make_fixture(const std::string& which, const fs::path& dir) {
    // Stays empty for a name that no branch below handles, and callers read an empty path as
    // "cannot be opened here". A new fixture name therefore needs its own branch, or its rows
    // would be skipped instead of run.
    fs::path archive;
    if (which == "zip") archive = make_archive(kind_named("zip-peer"), dir);
    else if (which == "7z") archive = make_archive(kind_named("7z-plain"), dir);
    else if (which == "zip-aes") archive = make_archive(kind_named("zip-aes"), dir);
    else if (which == "gz" || which == "cab") {
        test::write_file(dir / "one.txt", "one\n");
        test::write_file(dir / "two.txt", "two\n");
        if (which == "gz") {
            // With -k gzip keeps one.txt and writes one.txt.gz beside it, which is the path taken
            // on the next line.
            EXPECT_EQ(test::run_command({"gzip", "-k", (dir / "one.txt").string()}).status, 0);
            archive = dir / "one.txt.gz";
        } else {
            archive = dir / "pair.cab";
            // Run with `dir` as the working folder, so that the bare member names on the command
            // line are found.
            EXPECT_EQ(test::run_command({"gcab", "-c", "-n", archive.string(), "one.txt", "two.txt"}, dir).status, 0);
        }
        // Opening the new archive is the probe for a back end. Just gz and cab go through it; the
        // zip and 7z fixtures are taken as readable on each build.
        CancelFlag cancel{false};
        if (!open_archive(archive, std::nullopt, cancel)) return {};
    }
    // Set last, since writing the archive would put the present time back.
    if (!archive.empty()) platform::set_file_times(archive, OLD_TIME);
    return archive;
}

using Call = std::function<Status(const fs::path& archive, const fs::path& work, CancelFlag& cancel)>;

// One row of the refusal table. The call gets a fresh archive, an existing work folder for its
// input files and a cancel flag that starts out false, which a row may raise itself before it
// calls the edit.
struct Refusal {
    std::string fixture;
    std::string name;
    Call call;
    std::string error;  // the display text; "{work}" stands for the work folder
};

// Finds an entry's index by name, without a password. The rows call it inside their lambdas, so
// the lookup runs against the fixture of that very row and not while the table is being built.
std::uint64_t idx(const fs::path& a, const std::string& name) { return index_of(a, std::nullopt, name); }

// Builds the table of refused edits, each with its exact display text. The rows do not depend on
// each other, because the test gives each one a new archive and work folder.
std::vector<Refusal> refusals() {
    // Static, so that the lambdas can name it without capturing it, and so that it is still there
    // when they run after this function has returned. The same goes for `lim`.
    static NullProgress p;
    static const ExtractLimits lim = test::default_limits();
    // Shared by the three rows that would leave no entry: two on zip, one on the single member of
    // a gz.
    const std::string all_gone = "参数错误: 删除后归档不再有任何条目；如需移除整个归档，请直接删除归档文件";
    const std::string cjk_limit(21846 * 3, '\0');
    std::string cjk;
    // The comment limit counts bytes, not characters: 21846 characters of three bytes each make
    // 65538 bytes, three over the limit of 65535, while 21845 of them would fit exactly.
    for (int i = 0; i < 21846; ++i) cjk += "注";
    // Where a row has several things wrong, its text fixes which one is reported. Deleting {1, 6,
    // 7} names index 6, the first that does not exist, and renaming index 6 to ".." names the
    // index, so the index check must stay ahead of the name check.
    return {
        {"zip", "apply_ops: nothing to apply", [](auto& a, auto&, auto& c) { return apply_ops(a, {}, {}, lim, p, c, CommentChange::keep()); },
         "参数错误: 没有待应用的操作"},
        {"zip", "apply_ops: cancelled first",
         [](auto& a, auto&, auto& c) { c = true; return apply_ops(a, {{EditOp::Delete{{0}}}}, {}, lim, p, c, CommentChange::keep()); },
         "已取消"},
        {"zip", "apply_ops: missing added file",
         [](auto& a, auto& w, auto& c) {
             // The delete and the new comment are both valid on their own. Only the added file is
             // missing, so the refusal shows that a list is applied as a whole or not at all.
             return apply_ops(a, {{EditOp::Delete{{idx(a, "top.txt")}}}, {EditOp::AddFile{w / "nothing.txt", "n.txt"}}}, {}, lim, p, c,
                              CommentChange::set("x"));
         },
         "{work}/nothing.txt: 路径不存在"},
        {"zip", "apply_ops: conflicting rename",
         [](auto& a, auto&, auto& c) { return apply_ops(a, {{EditOp::Rename{idx(a, "top.txt"), "docs/sub"}}}, {}, lim, p, c, CommentChange::keep()); },
         "参数错误: 包内已存在同名条目：docs/sub"},
        {"zip", "apply_ops: empty folder outside its folder",
         [](auto& a, auto&, auto& c) { return apply_ops(a, {{EditOp::AddDir{"x/C:/y"}}}, {}, lim, p, c, CommentChange::keep()); },
         "安全拦截: 条目名包含盘符: x/C:/y"},
        // The folder would take the file's place without a word, or not be made at all.
        {"zip", "apply_ops: an empty folder where a file stays",
         [](auto& a, auto&, auto& c) { return apply_ops(a, {{EditOp::AddDir{" /top.txt/ "}}}, {}, lim, p, c, CommentChange::keep()); },
         "参数错误: 包内已存在同名条目：top.txt"},
        {"7z", "apply_ops: an empty folder where a file stays",
         [](auto& a, auto&, auto& c) { return apply_ops(a, {{EditOp::AddDir{"docs/a.txt"}}}, {}, lim, p, c, CommentChange::keep()); },
         "参数错误: 包内已存在同名条目：docs/a.txt"},
        {"7z", "apply_ops: an empty folder where a renamed file goes",
         [](auto& a, auto&, auto& c) {
             // Names are checked as they will be after the whole list. "moved.txt" is not in the
             // old archive; the rename earlier in the list is what takes it, and the folder then
             // collides with it.
             return apply_ops(a, {{EditOp::Rename{idx(a, "top.txt"), "moved.txt"}}, {EditOp::AddDir{"moved.txt"}}}, {}, lim, p,
                              c, CommentChange::keep());
         },
         "参数错误: 包内已存在同名条目：moved.txt"},
        {"zip", "apply_ops: an empty folder where an added file goes",
         [](auto& a, auto& w, auto& c) {
             // The source file really exists, so the refusal can come only from the two additions
             // aiming at the same name.
             test::write_file(w / "new.txt", "new");
             return apply_ops(a, {{EditOp::AddFile{w / "new.txt", "new"}}, {EditOp::AddDir{"new"}}}, {}, lim, p, c,
                              CommentChange::keep());
         },
         "参数错误: 新增目标重名：new"},
        {"zip", "apply_ops: everything deleted",
         [](auto& a, auto&, auto& c) {
             // The deletions are spread over two operations, and neither empties the archive
             // alone. The refusal must look at them together, and must count "docs" as taking the
             // entries below it along.
             return apply_ops(a, {{EditOp::Delete{{idx(a, "docs"), idx(a, "top.txt")}}}, {EditOp::Delete{{idx(a, "empty")}}}}, {}, lim, p,
                              c, CommentChange::keep());
         },
         all_gone},
        {"zip", "delete: no indices", [](auto& a, auto&, auto& c) { return delete_entries(a, {}, {}, lim, p, c); },
         "参数错误: 未选择要删除的条目"},
        {"zip", "delete: index past the end", [](auto& a, auto&, auto& c) { return delete_entries(a, {1, 6, 7}, {}, lim, p, c); },
         "条目不存在: 索引 6"},
        {"zip", "delete: every entry under a folder and the rest",
         [](auto& a, auto&, auto& c) { return delete_entries(a, {idx(a, "docs"), idx(a, "top.txt"), idx(a, "empty")}, {}, lim, p, c); },
         all_gone},
        {"zip", "add: nothing", [](auto& a, auto&, auto& c) { return add_paths(a, {}, {}, lim, p, c); }, "参数错误: 没有要添加的文件"},
        {"zip", "add: second item missing",
         [](auto& a, auto& w, auto& c) {
             // The first item is good, so the refusal has to come from the second one, and the
             // good one must not reach the archive.
             test::write_file(w / "ok.txt", "ok");
             return add_paths(a, {{w / "ok.txt", std::nullopt}, {w / "gone", std::nullopt}}, {}, lim, p, c);
         },
         "{work}/gone: 路径不存在或不可访问"},
        {"zip", "add: a name leading out of the archive",
         [](auto& a, auto& w, auto& c) {
             // The source exists, which leaves the target name "../evil.txt" as the one thing
             // wrong.
             test::write_file(w / "ok.txt", "ok");
             return add_paths(a, {{w / "ok.txt", "../evil.txt"}}, {}, lim, p, c);
         },
         "参数错误: 非法名称：../evil.txt"},
        {"zip", "add: cancelled", [](auto& a, auto& w, auto& c) { c = true; return add_paths(a, {{w, std::nullopt}}, {}, lim, p, c); }, "已取消"},
        {"zip", "rename: separator", [](auto& a, auto&, auto& c) { return rename_entry(a, 0, " a\\b ", {}, lim, p, c); },
         "参数错误: 非法名称：a\\b"},
        {"zip", "rename: dots", [](auto& a, auto&, auto& c) { return rename_entry(a, 0, " .. ", {}, lim, p, c); }, "参数错误: 非法名称：.."},
        {"zip", "rename: blanks", [](auto& a, auto&, auto& c) { return rename_entry(a, 0, " \t ", {}, lim, p, c); }, "参数错误: 非法名称："},
        {"zip", "rename: drive name", [](auto& a, auto&, auto& c) { return rename_entry(a, 0, "c:x", {}, lim, p, c); },
         "参数错误: 非法名称：c:x"},
        {"zip", "rename: index past the end", [](auto& a, auto&, auto& c) { return rename_entry(a, 99, "x", {}, lim, p, c); },
         "条目不存在: 索引 99"},
        {"zip", "rename: onto a folder",
         [](auto& a, auto&, auto& c) { return rename_entry(a, idx(a, "top.txt"), "docs", {}, lim, p, c); },
         "参数错误: 包内已存在同名条目：docs"},
        {"zip", "rename: cancelled", [](auto& a, auto&, auto& c) { c = true; return rename_entry(a, 0, "x", {}, lim, p, c); }, "已取消"},
        {"zip", "batch: nothing", [](auto& a, auto&, auto& c) { return rename_batch(a, {}, {}, lim, p, c); },
         "参数错误: 没有要重命名的条目"},
        {"zip", "batch: two to one name",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{idx(a, "top.txt"), "x"}, {idx(a, "empty"), "/x/"}}, {}, lim, p, c); },
         "参数错误: 重命名结果重名：x"},
        {"zip", "batch: parent segment",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{0, " a/.. "}}, {}, lim, p, c); }, "参数错误: 非法名称：a/.."},
        {"zip", "batch: parent segment inside",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{0, "a/../b"}}, {}, lim, p, c); }, "参数错误: 非法名称：a/../b"},
        {"zip", "batch: index checked before the name",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{6, ".."}}, {}, lim, p, c); }, "条目不存在: 索引 6"},
        {"zip", "batch: a folder into itself",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{idx(a, "docs"), "docs/docs"}}, {}, lim, p, c); },
         "参数错误: 不能把文件夹移到它自己或它的子文件夹里"},
        {"zip", "batch: onto a survivor",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{idx(a, "top.txt"), "docs/a.txt"}}, {}, lim, p, c); },
         "参数错误: 包内已存在同名条目：docs/a.txt"},
        {"zip", "save: a folder", [](auto& a, auto&, auto& c) { return save_entry(a, idx(a, "docs"), {}, {}, lim, p, c); },
         "参数错误: 目录条目不可编辑"},
        {"zip", "save: index past the end", [](auto& a, auto&, auto& c) { return save_entry(a, 6, {}, {}, lim, p, c); },
         "条目不存在: 索引 6"},
        {"zip", "comment: one byte too long",
         [](auto& a, auto&, auto& c) { return set_comment(a, std::string(65536, 'c'), {}, lim, p, c); },
         "参数错误: 注释过长（上限 65535 字节）"},
        {"zip", "comment: 21,846 three-byte characters",
         [cjk](auto& a, auto&, auto& c) { return set_comment(a, cjk, {}, lim, p, c); }, "参数错误: 注释过长（上限 65535 字节）"},
        {"zip", "comment: cancelled", [](auto& a, auto&, auto& c) { c = true; return set_comment(a, "x", {}, lim, p, c); }, "已取消"},
        {"7z", "comment: 7z", [](auto& a, auto&, auto& c) { return set_comment(a, "", {}, lim, p, c); },
         "不支持的压缩方式: .7z 不支持压缩包注释（仅 ZIP）"},
        {"gz", "comment: gz", [](auto& a, auto&, auto& c) { return set_comment(a, std::string(70000, 'c'), {}, lim, p, c); },
         "不支持的压缩方式: .gz 不支持压缩包注释（仅 ZIP）"},
        {"gz", "delete: the single member", [](auto& a, auto&, auto& c) { return delete_entries(a, {0}, {}, lim, p, c); }, all_gone},
        {"gz", "add: a second input",
         [](auto& a, auto& w, auto& c) {
             // A valid file again: what is refused is a second input for a format that holds a
             // single one, not the path.
             test::write_file(w / "more.txt", "more");
             return add_paths(a, {{w / "more.txt", std::nullopt}}, {}, lim, p, c);
         },
         "参数错误: .gz/.bz2/.xz/.zst 只支持单个文件输入（请用 tar 容器）"},
        {"zip-aes", "delete without the password",
         [](auto& a, auto&, auto& c) { return delete_entries(a, {idx(a, "top.txt")}, {}, lim, p, c); }, "需要密码"},
        {"zip-aes", "rename with a wrong password",
         [](auto& a, auto&, auto& c) { return rename_entry(a, 0, "renamed", "wrong", lim, p, c); }, "密码错误或归档损坏"},
        {"cab", "delete in a cabinet", [](auto& a, auto&, auto& c) { return delete_entries(a, {0}, {}, lim, p, c); },
         "不支持的压缩方式: .cab 为只读格式，不支持在包内编辑"},
        {"cab", "save in a cabinet, index out of range",
         [](auto& a, auto&, auto& c) { return save_entry(a, 99, {}, {}, lim, p, c); }, "不支持的压缩方式: .cab 为只读格式，不支持在包内编辑"},
        {"cab", "rename in a cabinet",
         [](auto& a, auto&, auto& c) { return rename_batch(a, {{0, "x"}}, {}, lim, p, c); }, "不支持的压缩方式: .cab 为只读格式，不支持在包内编辑"},
        {"cab", "comment in a cabinet", [](auto& a, auto&, auto& c) { return set_comment(a, "x", {}, lim, p, c); },
         "不支持的压缩方式: .cab 不支持压缩包注释（仅 ZIP）"},
    };
}

// Fills the work folder into an expected text. It replaces the first "{work}" alone, and a text
// without one comes back unchanged.
std::string replace_work(std::string text, const fs::path& work) {
    // 6 is the length of "{work}".
    if (auto at = text.find("{work}"); at != std::string::npos) text.replace(at, 6, work.string());
    return text;
}

// Runs each row on its own archive and compares the error text, the archive's snapshot and the
// leftovers. Checking all three matters, as a correct message says nothing about what was left on
// disk.
TEST(EditRefusals, EveryRefusalLeavesTheArchiveAsItWas) {
    test::ScratchDir temp;
    // Declared after `temp`, and so destroyed before it: the folder it was given outlives it. Both
    // stay in place for all rows.
    const IsolatedTemp isolated(temp.path());
    for (const Refusal& row : refusals()) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so that neither a changed archive nor a stray file can carry
        // over to the next one.
        test::ScratchDir dir;
        const fs::path archive = make_fixture(row.fixture, dir.path());
        if (archive.empty()) {
            // Prints and goes on instead of using GTEST_SKIP, which would return from the test and
            // drop the remaining rows.
            std::cout << "skipped (no back end for " << row.fixture << "): " << row.name << "\n";
            continue;
        }
        // Made before the snapshot and before the call, since rows write their input files into
        // it.
        fs::create_directories(dir / "work");
        const Snapshot before = snapshot(archive);
        CancelFlag cancel{false};
        const Status result = row.call(archive, dir / "work", cancel);
        // ASSERT rather than EXPECT, because the next line reads the error, which a successful
        // result does not have.
        ASSERT_FALSE(result) << "succeeded";
        EXPECT_EQ(result.error().display(), replace_work(row.error, dir / "work"));
        EXPECT_EQ(snapshot(archive), before);
        EXPECT_EQ(leftovers(archive), std::set<std::string>());
    }
}

// Raises the cancel flag at the first report of the chosen stage.
class CancelAt final : public Progress {
public:
    // `flag` must be the same object that is handed to the edit, and must outlive this one, as
    // only a reference is kept. The edit then finds itself cancelled from within its own progress
    // report.
    CancelAt(Stage stage, CancelFlag& flag) : stage_(stage), flag_(flag) {}
    void report(Stage stage, std::uint64_t, std::uint64_t, std::string_view) override {
        // Later reports of the same stage set the flag again, which changes nothing.
        if (stage == stage_) flag_ = true;
    }

private:
    Stage stage_;
    CancelFlag& flag_;
};

// Cancels from inside a running edit, once in each of two stages, unlike the refusal rows that
// raise the flag before the edit starts. By then there may be work on disk to clear away.
TEST(EditFailures, CancelDuringStagingOrCompressionLeavesNothing) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    for (const std::string fixture : {"zip", "7z"}) {
        for (const Stage stage : {Stage::Scan, Stage::Compress}) {
            SCOPED_TRACE(fixture + " at stage " + std::to_string(static_cast<int>(stage)));
            test::ScratchDir dir;
            const fs::path archive = make_fixture(fixture, dir.path());
            const Snapshot before = snapshot(archive);
            CancelFlag cancel{false};
            CancelAt progress(stage, cancel);
            // "new" is not in the fixture, so this is a real change. An edit that changes nothing
            // would succeed without rewriting the archive, and the stages under test might not be
            // reached.
            auto result = apply_ops(archive, {{EditOp::AddDir{"new"}}}, std::nullopt, test::default_limits(), progress,
                                    cancel, CommentChange::keep());
            // Also catches a stage that is no longer reported: the flag would then stay down, and
            // the edit would succeed.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
            EXPECT_EQ(snapshot(archive), before);
            EXPECT_EQ(leftovers(archive), std::set<std::string>());
        }
    }
}

// Base for tests that install a fault injector or a sleeper. Both are set through free functions,
// not on an object a test owns, so they would otherwise stay in force for the tests that follow.
class FaultSeams : public testing::Test {
protected:
    // gtest runs this even when a failed ASSERT has left the test body early. The hooks capture
    // locals of that body by reference, so they must not be called once it is over.
    void TearDown() override {
        platform::set_fault_injector(nullptr);
        platform::set_sleeper(nullptr);
    }
};

// The fault comes after the work file has been made, so the edit has something of its own to
// remove when it gives up.
TEST_F(FaultSeams, ANewArchiveThatCannotBeWrittenFailsTheEdit) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    test::ScratchDir dir;
    const fs::path archive = make_fixture("zip", dir.path());
    const Snapshot before = snapshot(archive);
    // As a full disk would, the new archive cannot be written once its work file is made.
    std::set<fs::path> made;
    // Returns the error number to inject, 0 for none.
    platform::set_fault_injector([&](std::string_view op, const fs::path& path) {
        // Other operations and other files pass untouched, so the fault hits just the work file of
        // the new archive.
        if (op != "create" || path.filename().string().find(".qvrewrite-") == std::string::npos) return 0;
        // The insert succeeds the first time a path is seen, giving 0, and fails the second time,
        // giving ENOSPC. So the work file can be made once, and the next create on the same path
        // finds the disk full.
        return made.insert(path).second ? 0 : ENOSPC;
    });
    NullProgress progress;
    CancelFlag cancel{false};
    // Other entries remain after top.txt is gone, so the edit is not refused for emptying the
    // archive and gets as far as writing.
    auto result = delete_entries(archive, {index_of(archive, std::nullopt, "top.txt")}, std::nullopt,
                                 test::default_limits(), progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_EQ(snapshot(archive), before);
    EXPECT_EQ(leftovers(archive), std::set<std::string>());
}

// Makes the final replacement of the archive fail with EBUSY a set number of times, and records
// the waits between attempts instead of sleeping through them.
TEST_F(FaultSeams, ALockedArchiveIsWaitedForOnTheRetrySchedule) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    // Twelve is the number of attempts the edit makes. Three locked ones end in success at the
    // fourth, and twelve use up the schedule.
    for (const int locked_attempts : {3, 12}) {
        SCOPED_TRACE(locked_attempts);
        test::ScratchDir dir;
        const fs::path archive = make_fixture("zip", dir.path());
        const Snapshot before = snapshot(archive);
        int attempts = 0;
        std::vector<long> sleeps;
        platform::set_fault_injector([&](std::string_view op, const fs::path& path) {
            // Matches just the step that puts the new archive in the old one's place, so that
            // `attempts` counts nothing else.
            if (op != "replace" || path != archive) return 0;
            // With three locked attempts, calls 1 to 3 give EBUSY and call 4 gives 0. With twelve,
            // no call gets through.
            return ++attempts <= locked_attempts ? EBUSY : 0;
        });
        // Records the wait and returns at once, so the test takes no real time over the schedule.
        platform::set_sleeper([&](std::chrono::milliseconds ms) { sleeps.push_back(static_cast<long>(ms.count())); });
        NullProgress progress;
        CancelFlag cancel{false};
        auto result = set_comment(archive, "after the lock", std::nullopt, test::default_limits(), progress, cancel);
        platform::set_fault_injector(nullptr);
        if (locked_attempts < 12) {
            ASSERT_TRUE(result) << result.error().display();
            // One wait after each failed attempt, and none after the one that succeeds.
            EXPECT_EQ(sleeps, (std::vector<long>{10, 20, 40}));
            CancelFlag c{false};
            EXPECT_EQ(archive_comment(*open_archive(archive, std::nullopt, c)), "after the lock");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Io);
            EXPECT_EQ(result.error().os_code, EBUSY);
            EXPECT_EQ(attempts, 12);
            // Eleven waits lie between twelve attempts, with none after the last. They double from
            // 10 to 160 and then stay at 250, where doubling would have given 320; together they
            // make 1810 ms.
            EXPECT_EQ(sleeps, (std::vector<long>{10, 20, 40, 80, 160, 250, 250, 250, 250, 250, 250}));
            EXPECT_EQ(snapshot(archive), before);
        }
        EXPECT_EQ(leftovers(archive), std::set<std::string>());
    }
}

// A read-only archive is never replaced by a save: each edit that would write it is refused naming
// the archive, which keeps its bytes, time and mode (as root, whom no permission stops, its mode
// is what tells). An edit that changes nothing still succeeds, touching nothing. ZIP and 7z.
TEST(EditRefusals, AReadOnlyArchiveIsNeverReplaced) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    static NullProgress p;
    static const ExtractLimits lim = test::default_limits();
    struct Row {
        std::string name;
        std::function<Status(const fs::path&, CancelFlag&)> call;
        // False for the row whose edit has nothing to write, and which is therefore expected to
        // succeed.
        bool writes = true;
    };
    const Row rows[] = {
        {"apply_ops",
         [](const fs::path& a, CancelFlag& c) {
             return apply_ops(a, {{EditOp::AddDir{"new"}}, {EditOp::Delete{{idx(a, "top.txt")}}}}, {}, lim, p, c,
                              CommentChange::keep());
         }},
        {"rename", [](const fs::path& a, CancelFlag& c) { return rename_entry(a, idx(a, "top.txt"), "t.txt", {}, lim, p, c); }},
        {"save_entry",
         [](const fs::path& a, CancelFlag& c) {
             // The span below points into this string without owning it, so the string has to live
             // until save_entry returns.
             const std::string text = "new text";
             return save_entry(a, idx(a, "top.txt"), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               {}, lim, p, c);
         }},
        {"apply_ops changing nothing",
         [](const fs::path& a, CancelFlag& c) { return apply_ops(a, {{EditOp::AddDir{"docs"}}}, {}, lim, p, c, CommentChange::keep()); },
         false},
    };
    for (const char* fixture : {"zip", "7z"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(fmt::format("{}: {}", fixture, row.name));
            test::ScratchDir dir;
            const fs::path archive = make_fixture(fixture, dir.path());
            // Done after the fixture is finished and before the snapshot, so that 0444 is the mode
            // that must survive. Changing the mode does not touch the modification time.
            fs::permissions(archive, static_cast<fs::perms>(0444));
            const Snapshot before = snapshot(archive);
            CancelFlag cancel{false};
            const Status result = row.call(archive, cancel);
            // The two outcomes fix an order in the edit: whether anything changes is settled
            // before the read-only archive is refused, or the last row would fail.
            if (row.writes) {
                ASSERT_FALSE(result) << "succeeded";
                // The message names the resolved path, so the expected text needs canonical() in
                // case the scratch folder is reached through a symbolic link.
                EXPECT_EQ(result.error().display(), fs::canonical(archive).string() + ": 压缩包是只读的，不能保存修改");
            } else {
                EXPECT_TRUE(result) << result.error().display();
            }
            EXPECT_EQ(snapshot(archive), before);
            EXPECT_EQ(leftovers(archive), std::set<std::string>());
        }
    }
}

// The answer of the bridge run by the normal user (`as_user`) to a save of `archive` that adds a
// folder: the done event of the save; none when there was none.
std::optional<nlohmann::json> users_save(const std::vector<std::string>& as_user, const fs::path& archive,
                                         const fs::path& dir) {
    // The open comes first because the apply_ops message names no archive of its own. The ids tell
    // the two answers apart: only the one with id 2 is the save.
    const nlohmann::json messages[] = {
        {{"id", 1}, {"cmd", "open"}, {"path", archive.string()}},
        {{"id", 2}, {"cmd", "apply_ops"}, {"ops", {{{"op", "add_dir"}, {"path", "new"}}}}},
    };
    std::string lines;
    // One message per line. dump() without an indent writes no line breaks and escapes those
    // inside strings, so a message cannot spill onto a second line.
    for (const auto& message : messages) lines += message.dump() + "\n";
    test::write_file(dir / "messages", lines);
    std::vector<std::string> argv = as_user;
    // The paths are passed as $0, $1 and $2 rather than pasted into the script, so blanks or
    // quotes in them need no escaping. exec puts the bridge in the shell's place, and the status
    // checked below is the bridge's own.
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" --settings-dir \"$1\" < \"$2\"",
                             test::normal_user_program(QV_QVBRIDGE).string(), (dir / "home" / "settings").string(),
                             (dir / "messages").string()});
    const auto run = test::run_command(argv, dir);
    EXPECT_EQ(run.status, 0) << run.output;
    std::optional<nlohmann::json> saved;
    std::istringstream out(run.output);
    for (std::string line; std::getline(out, line);) {
        // The last argument turns exceptions off: a line that is not JSON comes back as discarded
        // and is passed over, so other output mixed into the run does not end the test.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.value("event", "") == "done" && event.value("id", 0) == 2) saved = event;
    }
    // Does not stop the caller, which has to check the optional itself before using it.
    EXPECT_TRUE(saved) << run.output;
    return saved;
}

// What stops the normal user's save through the bridge is named: a read-only archive of theirs,
// which the file system would let them replace in a folder they may write in, is refused as such;
// a folder they may not write in is named. The archive stays as it was.
TEST(EditRefusals, WhatStopsTheUsersSaveIsNamed) {
    test::ScratchDir dir;
    const auto as_user = test::as_normal_user(dir / "home");
    // An empty result means the program cannot be run as the normal user here. The checks would
    // mean little as root, whom these modes do not stop.
    if (!as_user) GTEST_SKIP() << "running as root without setpriv";
    fs::create_directories(dir / "home");
    struct Row {
        std::string fixture;
        unsigned archive_mode, folder_mode;
        bool names_the_folder;
    };
    // Each row blocks the save in one place only: a read-only archive in a folder its owner may
    // write in, or a writable archive in a folder that is closed. The expected message can then
    // come from one cause.
    const Row rows[] = {
        {"zip", 0444, 0755, false},
        {"7z", 0444, 0755, false},
        {"zip", 0644, 0555, true},
        {"7z", 0644, 0555, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} {:o} in a folder {:o}", row.fixture, row.archive_mode, row.folder_mode));
        const fs::path folder = dir / fmt::format("{}-{:o}-{:o}", row.fixture, row.archive_mode, row.folder_mode);
        fs::create_directories(folder);
        const fs::path archive = fs::canonical(make_fixture(row.fixture, folder));
        // Comes after the fixture is made, so that the archive is there to be handed over, and
        // before the modes are set.
        test::give_to_normal_user(dir.path());
        fs::permissions(archive, static_cast<fs::perms>(row.archive_mode));
        // Last of the preparations: with 0555 in force, a test not run as root could no longer
        // create anything in the folder.
        fs::permissions(folder, static_cast<fs::perms>(row.folder_mode));
        const Snapshot before = snapshot(archive);

        const auto saved = users_save(*as_user, archive, dir.path());
        ASSERT_TRUE(saved);
        EXPECT_EQ((*saved)["ok"], false) << saved->dump();
        // The folder case names the archive's parent and carries the system's own text for error
        // 13, EACCES. The read-only case names the archive itself.
        const std::string want = row.names_the_folder ? archive.parent_path().string() + ": Permission denied (os error 13)"
                                                      : archive.string() + ": 压缩包是只读的，不能保存修改";
        EXPECT_EQ((*saved)["message"], want) << saved->dump();
        EXPECT_EQ(snapshot(archive), before);
        // Gives the owner write permission back. Without it, a test not run as root could not
        // delete the archive from the folder when cleaning up.
        fs::permissions(folder, fs::perms::owner_all);
    }
}

// How the normal user runs in a case of `EditKeeps`: in the archive's group, outside it, or in a
// user namespace that maps only the user's own ids (a container, an application sandbox), where
// the archive's group is no group at all.
enum class UsersGroups { Member, NotMember, OwnIdsOnly };

// One case for check_users_save: the archive's mode and group before the save, how the user runs,
// and the mode expected afterwards. The expected group is not listed, as it follows from `user`.
struct GroupRow {
    std::string fixture;
    unsigned mode;
    unsigned group;
    UsersGroups user;
    unsigned saved_mode;
};

// USERS is the group that Member rows add the user to. NOT_THE_USERS is one that no row puts the
// user in.
constexpr unsigned USERS = 100, NOT_THE_USERS = 4242;

// The user's save of a `row.mode` archive of theirs in group `row.group`: it goes through, the new
// entry is there, and the new archive has the group kept where the user may give it (else the one
// the system gives) and the mode `row.saved_mode`.
void check_users_save(const GroupRow& row, const std::vector<std::string>& as_user, const fs::path& dir) {
    // Indexed by the value of UsersGroups, so the order here must follow the order of the
    // enumerators.
    const char* const how[] = {"in it", "not in it", "in a namespace of its own ids"};
    SCOPED_TRACE(fmt::format("{} {:o} of group {}, the user {}", row.fixture, row.mode, row.group,
                             how[static_cast<int>(row.user)]));
    // All four inputs go into the name, so rows sharing one scratch folder do not meet: the first
    // row, for instance, gets "zip-640-100-0".
    const fs::path folder = dir / fmt::format("{}-{:o}-{}-{}", row.fixture, row.mode, row.group, static_cast<int>(row.user));
    fs::create_directories(folder);
    const fs::path archive = fs::canonical(make_fixture(row.fixture, folder));
    test::give_to_normal_user(dir);
    // The owner and group are set before the mode because a change of group can clear
    // set-group-ID, and a 02750 archive would then start the test as 0750.
    ASSERT_EQ(::chown(archive.c_str(), test::NORMAL_USER, row.group), 0);
    ASSERT_EQ(::chmod(archive.c_str(), row.mode), 0);
    std::vector<std::string> user = as_user;
    // Relies on the prefix containing "--clear-groups": the iterator is used below without
    // comparing it to the end.
    const auto groups = std::ranges::find(user, std::string("--clear-groups"));
    // The flag is replaced, not joined by a second one, so the user runs with group 100 as the one
    // supplementary group.
    if (row.user == UsersGroups::Member) *groups = "--groups=" + std::to_string(USERS);
    // Put right after "--clear-groups", so that setpriv starts unshare and unshare starts the
    // bridge. This needs "--clear-groups" to be the last of setpriv's own options. Only the user's
    // own ids are mapped, which leaves the archive's group without a number inside the namespace.
    if (row.user == UsersGroups::OwnIdsOnly)
        user.insert(groups + 1, {"unshare", fmt::format("--map-user={}", test::NORMAL_USER), "--map-group=1000"});

    const auto saved = users_save(user, archive, dir);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["ok"], true) << saved->dump();
    struct stat now {};
    ASSERT_EQ(::stat(archive.c_str(), &now), 0);
    // Shows that the archive really was replaced. Without it, a case whose group and mode stay the
    // same would pass even if nothing had been written.
    EXPECT_TRUE(index_by_name(archive, std::nullopt).contains("new")) << "not saved";
    // Outside the Member case the new file falls to the user's own group, whose number is the same
    // as the user's id here.
    EXPECT_EQ(now.st_gid, row.user == UsersGroups::Member ? row.group : test::NORMAL_USER);
    // Compared as octal text, so that a failure shows modes such as 640 and 600 instead of decimal
    // numbers.
    EXPECT_EQ(fmt::format("{:o}", now.st_mode & 07777), fmt::format("{:o}", row.saved_mode));
}

// A save keeps the archive's group where the user may give a file that group (one the user is
// in), and its mode with it, the set-group-ID bit too (which a change of group would clear, were
// it made after the mode). Where the user is not in the archive's group, the save still goes
// through, and the new archive has the group the system gives it: that group gets no more than it
// had as others of the old archive, and set-group-ID is dropped.
TEST(EditKeeps, TheArchivesGroupWhereTheUserMayGiveIt) {
    if (!test::running_as_root()) GTEST_SKIP() << "only root can give the user's archive a group the user is not in";
    test::ScratchDir dir;
    const auto as_user = test::as_normal_user(dir / "home");
    if (!as_user) GTEST_SKIP() << "running as root without setpriv";
    fs::create_directories(dir / "home");
    using enum UsersGroups;
    // With a foreign group, the new group keeps the bits that both the old group and others had:
    // 0640 gives 4 and 0, so 0600; 0664 gives 6 and 4, so 0644; 02755 gives 5 and 5, so 0755
    // without set-group-ID. A member keeps the mode whole, 02750 included.
    const GroupRow rows[] = {
        {"zip", 0640, USERS, Member, 0640},
        {"7z", 0640, USERS, Member, 0640},
        {"zip", 02750, USERS, Member, 02750},
        {"zip", 0640, NOT_THE_USERS, NotMember, 0600},
        {"7z", 0640, NOT_THE_USERS, NotMember, 0600},
        {"zip", 0664, NOT_THE_USERS, NotMember, 0644},
        {"zip", 02755, NOT_THE_USERS, NotMember, 0755},
    };
    for (const GroupRow& row : rows) check_users_save(row, *as_user, dir.path());
}

// Where the archive's group is not mapped in the user's namespace, the system refuses it with
// EINVAL rather than EPERM: the save goes through all the same, on the same terms.
TEST(EditKeeps, TheOwnersAndOthersBitsWhereTheGroupIsNotMapped) {
    if (!test::running_as_root()) GTEST_SKIP() << "only root can give the user's archive a group the user is not in";
    test::ScratchDir dir;
    const auto as_user = test::as_normal_user(dir / "home");
    if (!as_user) GTEST_SKIP() << "running as root without setpriv";
    fs::create_directories(dir / "home");
    // Tries the same chain of setpriv and unshare on a command that does nothing. Where the system
    // forbids user namespaces to normal users, the rows could not start the bridge at all, so the
    // test is skipped instead of failing.
    std::vector<std::string> probe = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare",
                                      "--map-user=65534", "--map-group=1000", "true"};
    if (test::run_command(probe, dir.path()).status != 0)
        GTEST_SKIP() << "this system lets no normal user make a user namespace";
    using enum UsersGroups;
    // 0604 shows that the group's bits are narrowed and not copied from others: the old group had
    // 0 and others had 4, and the new group still gets 0. With 0644 both had 4, and nothing is
    // lost.
    const GroupRow rows[] = {
        {"zip", 0640, USERS, OwnIdsOnly, 0600},
        {"7z", 0640, USERS, OwnIdsOnly, 0600},
        {"zip", 0644, USERS, OwnIdsOnly, 0644},
        {"7z", 0604, USERS, OwnIdsOnly, 0604},
    };
    for (const GroupRow& row : rows) check_users_save(row, *as_user, dir.path());
}

// The counterpart of the refusals: these edits succeed, yet the old modification time must
// survive, which shows that the archive was not rewritten with the same content.
TEST(EditNoChange, ListsThatChangeNothingLeaveTheFileAlone) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    using Run = std::function<Status(const fs::path&)>;
    static NullProgress p;
    static const ExtractLimits lim = test::default_limits();
    const std::vector<std::pair<std::string, Run>> rows = {
        {"delete with no indices",
         [](const fs::path& a) { CancelFlag c{false}; return apply_ops(a, {{EditOp::Delete{{}}}}, {}, lim, p, c, CommentChange::keep()); }},
        {"rename to the same name with blanks and slashes",
         [](const fs::path& a) {
             CancelFlag c{false};
             // Blanks and slashes around the new name are removed before it is compared, so this
             // is "docs/a.txt" again and not a clash with an existing entry.
             return apply_ops(a, {{EditOp::Rename{idx(a, "docs/a.txt"), "  /docs/a.txt/ "}}}, {}, lim, p, c, CommentChange::keep());
         }},
        {"add an existing folder",
         [](const fs::path& a) { CancelFlag c{false}; return apply_ops(a, {{EditOp::AddDir{"docs/sub/"}}}, {}, lim, p, c, CommentChange::keep()); }},
        {"rename_entry to its own last segment",
         [](const fs::path& a) { CancelFlag c{false}; return rename_entry(a, idx(a, "docs/sub"), " sub ", {}, lim, p, c); }},
    };
    for (const auto& [name, run] : rows) {
        SCOPED_TRACE(name);
        test::ScratchDir dir;
        const fs::path archive = make_fixture("zip", dir.path());
        const Snapshot before = snapshot(archive);
        auto result = run(archive);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(snapshot(archive), before);
        EXPECT_EQ(leftovers(archive), std::set<std::string>());
    }
}

// Keeps the reports in the order they arrive, so a test can check the sequence after the edit has
// ended.
class Recorder final : public Progress {
public:
    struct Report {
        Stage stage;
        std::uint64_t done, total;
        std::string entry;
    };
    std::vector<Report> reports;
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        // The entry name is copied into a string, since the view is only good for the length of
        // the call.
        reports.push_back({stage, done, total, std::string(entry)});
    }
};

// Fixes what a progress display may rely on: the numbers and names sent while entries are being
// kept, and the closing report.
TEST(EditProgress, OneReportPerKeptEntryThenTheCompressionThenDone) {
    test::ScratchDir dir;
    fs::create_directories(dir / "src");
    for (int i = 0; i < 10; ++i) test::write_file(dir / "src" / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    const fs::path archive = dir / "ten.zip";
    // zip stores the files in the order given, so entry i is "f" followed by i, and the indices
    // below can be read as file names. Running it inside src keeps the folder out of the names.
    ASSERT_EQ(test::run_shell("cd '" + (dir / "src").string() + "' && zip -q ../ten.zip f0.txt f1.txt f2.txt f3.txt f4.txt "
                              "f5.txt f6.txt f7.txt f8.txt f9.txt").status, 0);
    Recorder progress;
    CancelFlag cancel{false};
    // Everything but entries 3 and 7 is deleted.
    ASSERT_TRUE(
        delete_entries(archive, {0, 1, 2, 4, 5, 6, 8, 9}, std::nullopt, test::default_limits(), progress, cancel));
    std::vector<std::pair<std::uint64_t, std::string>> scans;
    for (const auto& r : progress.reports) {
        if (r.stage == Stage::Scan) {
            scans.emplace_back(r.done, r.entry);
            // The total is the number of entries in the old archive, the eight deleted ones
            // included, not the two that are kept.
            EXPECT_EQ(r.total, 10u);
        }
    }
    // `done` is the entry's place in the old archive: 3 and 7 of 10, not 1 and 2 of 2. Deleted
    // entries send no report, so the numbers jump.
    EXPECT_EQ(scans, (std::vector<std::pair<std::uint64_t, std::string>>{{3, "f3.txt"}, {7, "f7.txt"}}));
    ASSERT_FALSE(progress.reports.empty());
    const auto& last = progress.reports.back();
    EXPECT_EQ(last.stage, Stage::Done);
    // The closing report reads 1 of 1 with no entry name, whatever the size of the archive.
    EXPECT_EQ(std::tuple(last.done, last.total, last.entry), std::tuple(1u, 1u, std::string()));
    // Asks for at least one report of compression, without fixing how many there are.
    EXPECT_TRUE(std::any_of(progress.reports.begin(), progress.reports.end(),
                            [](const auto& r) { return r.stage == Stage::Compress; }));
}

}  // namespace
}  // namespace qv::edit
