/*
 * Starts real programs through run_process and launch_detached and checks what comes back.
 * run_process returns once the run is over, with the status and both outputs, or with an error
 * when the program could not start or was cancelled; a nonzero exit, a death by signal and a cut
 * output still count as results. launch_detached returns while its child runs, handing back a pid
 * and a pidfd that the last two tests wait on and query.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/test_support.h"

namespace qv::platform {
namespace {

ProcessSpec shell(std::string line) {
    ProcessSpec request;
    request.program = "/bin/sh";
    request.args = {"-c", std::move(line)};
    return request;
}

// A reader that emptied one pipe before the other would hang here: the child blocks writing to the
// full one and never closes the first.
TEST(RunProcess, DrainsBothPipesWithoutDeadlock) {
    // 4 MiB on each stream, interleaved: far beyond a pipe's buffer on either side.
    auto r = run_process(shell("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; "
                               "head -c 65536 /dev/zero >&2; i=$((i+1)); done; exit 7"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 7);
    EXPECT_EQ(r->out.size(), 64u * 65536);
    EXPECT_EQ(r->err.size(), 64u * 65536);
}

TEST(RunProcess, OutputLimitEndsAnEndlessChildWithItsFirstPart) {
    ProcessSpec request = shell("echo start; exec yes");
    request.out_limit = 100000;
    auto r = run_process(request);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->out_cut);
    // A signal's number is added to 128, so SIGKILL (9) gives 137. The exec makes `yes` the very
    // process whose status is reported.
    EXPECT_EQ(r->status, 128 + SIGKILL);
    ASSERT_EQ(r->out.size(), 100000u);
    EXPECT_TRUE(r->out.starts_with("start\ny\ny\n"));

    request = shell("printf short");
    request.out_limit = 100000;
    auto whole = run_process(request);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->out_cut);
    EXPECT_EQ(whole->out, "short");
}

TEST(RunProcess, PassesArgumentsVerbatimAndFeedsNothing) {
    ProcessSpec request;
    request.program = "/usr/bin/printf";
    // printf reuses its format for each argument, so the brackets show where each one begins and
    // ends; a shell in between would have expanded $HOME and *.
    request.args = {"[%s]", "a b", "'q'", "$HOME", "*", "-x"};
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "[a b]['q'][$HOME][*][-x]");

    auto in = run_process(shell("cat; echo end"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->out, "end\n");  // standard input is the null device
}

TEST(RunProcess, SetsAndReplacesEnvironmentVariables) {
    ::setenv("QV_PROCESS_TEST", "parent", 1);
    ProcessSpec request = shell("echo \"$QV_PROCESS_TEST|$LC_ALL|$TZ\"");
    request.env = {{"QV_PROCESS_TEST", "child"}, {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
    auto r = run_process(request);
    ::unsetenv("QV_PROCESS_TEST");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "child|C.UTF-8|UTC\n");
}

TEST(RunProcess, ClosesInheritedDescriptors) {
    // Only 0, 1 and 2 are open in the child (the listing itself opens one more for the folder).
    auto r = run_process(shell("ls /proc/self/fd | wc -l"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "4\n");
}

TEST(RunProcess, ReportsStartFailures) {
    test::ScratchDir dir;
    std::filesystem::create_directory(dir / "folder");
    // Neither can be executed, and that must come back as an error with the system's code, not as
    // a child's exit status.
    for (const auto& program : {dir / "missing", dir / "folder"}) {
        ProcessSpec request;
        request.program = program;
        auto r = run_process(request);
        ASSERT_FALSE(r) << program;
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_NE(r.error().os_code, 0);
    }
}

TEST(RunProcess, SignalEndsWithItsStatus) {
    auto r = run_process(shell("kill -TERM $$"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 128 + SIGTERM);
}

TEST(RunProcess, CancelKillsTheWholeGroup) {
    CancelFlag cancel{false};
    // The grandchild keeps the pipes open: only killing the group lets the run end.
    std::thread raiser([&] { cancel = true; });
    auto r = run_process(shell("sleep 1000 & sleep 1000"), &cancel);
    // Joined before the first ASSERT, which returns on failure: destroying a thread still joinable
    // would terminate the test program.
    raiser.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST(LaunchDetached, OwnSessionFolderNullStreamsAndPidfd) {
    test::ScratchDir scratch;
    const std::string report = (scratch / "report").string();
    auto started = launch_detached("/bin/sh",
                                   {"-c", "{ pwd; readlink /proc/self/fd/2; cut -d' ' -f6 /proc/$$/stat; echo $$; } > '" +
                                              report + "'"},
                                   scratch.path());
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(wait_pidfd(started->pidfd, std::chrono::milliseconds(30'000)));
    EXPECT_TRUE(child_has_ended(started->pid));
    const std::string pid = std::to_string(started->pid);
    // Field 6 of stat is the session id; equal to the shell's own pid, it shows that the shell
    // leads a new session.
    EXPECT_EQ(test::read_file(report), scratch.path().string() + "\n/dev/null\n" + pid + "\n" + pid + "\n");
}

TEST(LaunchDetached, KillingTheGroupEndsAndReapsIt) {
    auto started = launch_detached("/bin/sh", {"-c", "exec sleep 60"}, {});
    ASSERT_TRUE(started);
    EXPECT_FALSE(wait_pidfd(started->pidfd, std::chrono::milliseconds(0)));
    EXPECT_FALSE(child_has_ended(started->pid));
    kill_child_group(started->pid);
    // A wait of 0 ms only polls, so the child must have ended by the time kill_child_group
    // returns.
    EXPECT_TRUE(wait_pidfd(started->pidfd, std::chrono::milliseconds(0)));
    // A zombie's pid could still be opened; the failure shows that it was reaped, while the pidfd
    // from the launch stays readable.
    EXPECT_FALSE(open_pidfd(started->pid)) << "reaped: nothing left to open";
}

}  // namespace
}  // namespace qv::platform
