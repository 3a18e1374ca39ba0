#include "platform/sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

SandboxSpec child(std::vector<std::string> args, SandboxLimits limits = {}) {
    SandboxSpec job;
    job.program = QV_SANDBOX_CHILD;
    job.args = std::move(args);
    job.working_dir = std::filesystem::path(QV_SANDBOX_CHILD).parent_path();
    if (limits.wall == 0ms) limits.wall = 60s;
    job.limits = limits;
    return job;
}

SandboxRun run(const SandboxSpec& job) {
    auto result = run_sandboxed(job);
    EXPECT_TRUE(result) << result.error().display();
    return result.value_or(SandboxRun{});
}

// Gone, or a zombie waiting for init to reap it: either way it runs no more.
bool process_ended(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
    return true;
}

TEST(Sandbox, WallTimeKillsTheChildAndItsHelper) {
    const SandboxRun r = run(child({"sleep-fork"}, {.wall = 1500ms}));
    EXPECT_EQ(r.end, SandboxEnd::TimedOut);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    const pid_t helper = std::atoi(r.output.c_str());
    ASSERT_GT(helper, 0) << r.output;
    for (int i = 0; i < 200 && !process_ended(helper); ++i) ::usleep(10'000);
    EXPECT_TRUE(process_ended(helper));
}

TEST(Sandbox, CpuLimit) {
    const SandboxRun spin = run(child({"spin"}, {.cpu_seconds = 1}));
    EXPECT_EQ(spin.end, SandboxEnd::Exited);
    EXPECT_TRUE(spin.status == 128 + SIGXCPU || spin.status == 128 + SIGKILL) << spin.status;
}

TEST(Sandbox, MemoryLimit) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a data limit";
    const SandboxRun big = run(child({"alloc", std::to_string(1ull << 30)}, {.memory_bytes = 64ull << 20}));
    EXPECT_EQ(big.output, "failed\n");
    const SandboxRun small = run(child({"alloc", std::to_string(8ull << 20)}, {.memory_bytes = 64ull << 20}));
    EXPECT_EQ(small.output, "allocated 1\n");
}

TEST(Sandbox, WritesOnlyBeneathItsScratchFolder) {
    const SandboxSupport support = sandbox_support();
    const SandboxRun inside = run(child({"write-tmp"}));
    EXPECT_EQ(inside.output, "written\n");
    if (support.landlock_abi < 1) GTEST_SKIP() << "the kernel offers no Landlock";
    test::ScratchDir outside;
    const SandboxRun r = run(child({"write", (outside / "escaped").string()}));
    EXPECT_EQ(r.output, "refused " + std::to_string(EACCES) + "\n");
    EXPECT_FALSE(std::filesystem::exists(outside / "escaped"));
}

TEST(Sandbox, NoNetwork) {
    const SandboxSupport support = sandbox_support();
    if (!support.network_namespace && support.landlock_abi < 4)
        GTEST_SKIP() << "neither network namespaces nor Landlock network rules are available";
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const SandboxRun r = run(child({"connect", std::to_string(ntohs(addr.sin_port))}));
    ::close(listener);
    EXPECT_TRUE(r.output.starts_with("refused")) << r.output;
}

TEST(Sandbox, ChildStartsBare) {
    // A descriptor of ours without close-on-exec must not reach the child.
    const int leak = ::dup(1);
    const SandboxRun fds = run(child({"fds"}));
    ::close(leak);
    EXPECT_EQ(fds.output, "0\n1\n2\n");
    EXPECT_EQ(run(child({"status"})).output, "NoNewPrivs:\t1\n");
    EXPECT_EQ(run(child({"exit", "7"})).status, 7);
}

TEST(Sandbox, FloodIsCutAtTheCap) {
    const SandboxRun r = run(child({"flood", std::to_string(200ull << 20)}, {.output_cap = 1ull << 20}));
    EXPECT_EQ(r.end, SandboxEnd::OutputTooLarge);
    EXPECT_LE(r.output.size(), (1ull << 20) + 65536);
    const SandboxRun whole = run(child({"flood", "300000"}, {.output_cap = 1ull << 20}));
    EXPECT_EQ(whole.end, SandboxEnd::Exited);
    EXPECT_EQ(whole.output.size(), 300000u);
}

TEST(Sandbox, LongInputArrivesWhole) {
    SandboxSpec job = child({"stdin"});
    job.input = test::random_text(1 << 20, 7);
    unsigned long sum = 0;
    for (unsigned char c : *job.input) sum = sum * 31 + c;
    EXPECT_EQ(run(job).output, fmt::format("{} {}\n", 1 << 20, sum));
    // A child that never reads its input ends the run all the same.
    SandboxSpec deaf = child({"exit", "0"});
    deaf.input = std::string(4 << 20, 'p');
    EXPECT_EQ(run(deaf).status, 0);
}

TEST(Sandbox, MissingProgramIsAStartFailure) {
    SandboxSpec job = child({});
    job.program = "/nonexistent/program";
    auto r = run_sandboxed(job);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("execve"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace qv::platform
