// The host side of the preview program with a fake one that follows a script: where it is looked
// for, what it is given, and how its output is read.
#include <gtest/gtest.h>

#include <limits>

#include <sys/stat.h>

#include "app/bridge/isolate.h"
#include "app/bridge/recording_host.h"

namespace qv::test {
namespace {

using bridge::PreviewErrorKind;

// 256 MiB of memory, 5 seconds of processor time (counted in units of 100 ns, see
// WaitAndCpuRounding) and a wait of 20 seconds, which a fake that answers at once does not come
// near.
constexpr bridge::IsolateLimits QUICK{256ull << 20, 50'000'000, {20, 0}};

// The fake preview program at `path`, doing what `script` says (tests/sandbox/fake_preview.cpp).
void write_fake(const fs::path& path, const std::string& script) {
    // The script lies in the same folder as the program copy, so fakes in two folders can follow
    // different scripts. Overwriting lets a test write a new fake for each row.
    fs::create_directories(path.parent_path());
    fs::copy_file(QV_FAKE_PREVIEW, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    write_file(path.parent_path() / "fake-preview.txt", script + "\n");
}

class Isolate : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;
    // The program file itself is never created; the preview program is looked for relative to its
    // folder.
    void SetUp() override { host.program = dir / "quarvel"; }
    void fake(const std::string& script) { write_fake(dir / "tools" / "quarvel-preview", script); }
    auto run(bridge::IsolateLimits limits = QUICK) {
        return bridge::run_isolated({"--file", "x"}, std::nullopt, {}, limits);
    }
};

TEST_F(Isolate, OutputReadingTable) {
    struct Row {
        const char* script;
        PreviewErrorKind kind;  // NotShipped stands for "no error"
        std::string text;       // the error's display text, or the output
    };
    // The exit code counts only when the output is blank or not valid UTF-8, as with the bytes 377
    // 376: exit 3 after a JSON object is still a success. Code 137 is 128 plus signal 9. A failure
    // is recognised by the exact text "ok":false, so the row with a space after the colon is
    // returned as ordinary output.
    const Row rows[] = {
        {"print   \\n\\t\nexit 200", PreviewErrorKind::AbnormalExit, "预览子进程异常退出 (code 200)"},
        {"kill", PreviewErrorKind::AbnormalExit, "预览子进程异常退出 (code 137)"},
        {R"(print {"ok":false,"error":"需要密码"})", PreviewErrorKind::Failed, "预览失败: 需要密码"},
        {R"(print {"ok":false})", PreviewErrorKind::Failed, "预览失败: 未知错误"},
        {R"(print {"ok":false,"error":""})", PreviewErrorKind::Failed, "预览失败: "},
        {R"(print {"ok":false,"error":"say \\"hi\\""})", PreviewErrorKind::Failed, "预览失败: say \\"},
        {R"(print {"ok": false,"error":"x"})", PreviewErrorKind::NotShipped, R"({"ok": false,"error":"x"})"},
        {"print  {\"kind\":\"dir\"}\\n\nexit 3", PreviewErrorKind::NotShipped, " {\"kind\":\"dir\"}\n"},
        {"print \\377\\376\nexit 4", PreviewErrorKind::AbnormalExit, "预览子进程异常退出 (code 4)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        fake(row.script);
        const auto result = run();
        // The fake is present in every row, so NotShipped cannot really occur here and is free to
        // mean success. The output must come back byte for byte, with its leading space and line
        // break.
        if (row.kind == PreviewErrorKind::NotShipped) {
            ASSERT_TRUE(result) << bridge::preview_error_text(result.error());
            EXPECT_EQ(result->json, row.text);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, row.kind);
            EXPECT_EQ(bridge::preview_error_text(result.error()), row.text);
        }
    }
}

TEST_F(Isolate, ChildSilentAtTheWallTimeIsTimedOut) {
    // A complete answer does not help a child that fails to exit: the time limit decides, cut here
    // to one second.
    fake("print {\"kind\":\"dir\"}\nwait");
    const auto result = run({256ull << 20, 50'000'000, {1, 0}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PreviewErrorKind::TimedOut);
    EXPECT_EQ(bridge::preview_error_text(result.error()), "预览超时，已强制终止");
}

TEST_F(Isolate, ArgumentsArriveAsAVectorWithThePasswordOnInput) {
    fake("arguments\ninput");
    const std::string path = dir.path().string() + "/a \"quoted\" name.zip";
    const auto result = bridge::run_isolated({"--archive", path, "--index", "3"}, std::string("pa ss密码"),
                                             {"--thumb"}, QUICK);
    ASSERT_TRUE(result) << bridge::preview_error_text(result.error());
    // The quotes and the space in the path arrive untouched. --stdout follows the caller's
    // arguments, --password-stdin is added for the password, and the extra arguments come last.
    // The password shows up only after the bar, as input, with no line break added.
    EXPECT_EQ(result->json, "[--archive][" + path + "][--index][3][--stdout][--password-stdin][--thumb]|pa ss密码");
}

TEST_F(Isolate, ToolsFolderWinsAndIsTheWorkingFolder) {
    fake("folder");
    // Both places now hold a fake, and the tests remove them one by one to show the order of the
    // search: tools first, then beside the program, then NotShipped.
    write_fake(dir / "quarvel-preview", "print beside\\n");
    auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->json, (dir / "tools").string() + "\n");

    fs::remove(dir / "tools" / "quarvel-preview");
    result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->json, "beside\n");

    fs::remove(dir / "quarvel-preview");
    result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PreviewErrorKind::NotShipped);
    EXPECT_EQ(bridge::preview_error_text(result.error()), "预览子进程未随包分发");
}

TEST(IsolateLimits, WaitAndCpuRounding) {
    using std::chrono::milliseconds;
    // Waits are capped at 120 seconds and cut to whole milliseconds: 8.999999999 s becomes 8999
    // ms. The largest 64-bit number of seconds must reach the cap without overflowing on its
    // conversion to milliseconds.
    EXPECT_EQ(bridge::preview_wait({300, 0}), milliseconds(120'000));
    EXPECT_EQ(bridge::preview_wait({8, 999'999'999}), milliseconds(8'999));
    EXPECT_EQ(bridge::preview_wait({120, 1'000'000}), milliseconds(120'000));
    EXPECT_EQ(bridge::preview_wait({std::numeric_limits<std::uint64_t>::max(), 999'999'999}), milliseconds(120'000));
    EXPECT_EQ(bridge::preview_wait({0, 0}), milliseconds(0));
    // 10,000,000 units make a second and a started second counts in full, so one unit above 5
    // seconds gives 6.
    EXPECT_EQ(bridge::cpu_seconds(50'000'000), 5u);
    EXPECT_EQ(bridge::cpu_seconds(50'000'001), 6u);
    EXPECT_EQ(bridge::cpu_seconds(0), 0u);
}

TEST(IsolateErrors, DisplayTexts) {
    EXPECT_EQ(bridge::preview_error_text({PreviewErrorKind::SpawnFailed, "execve (13)"}),
              "预览子进程启动失败: execve (13)");
    // The code is shown as an unsigned 32-bit number, so its largest value does not appear as -1.
    EXPECT_EQ(bridge::preview_error_text({PreviewErrorKind::AbnormalExit, {}, 4294967295u}),
              "预览子进程异常退出 (code 4294967295)");
}

}  // namespace
}  // namespace qv::test
