// The random part of temporary names comes from a pool the process keeps: no two draws give the
// same bytes, across refills of the pool and across a fork (the child's pool starts empty, so it
// never hands out what the parent hands out next).
#include "platform/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>

namespace qv::platform {
namespace {

using Draw = std::array<std::uint8_t, 8>;

Draw draw() {
    Draw bytes{};
    EXPECT_TRUE(random_name_bytes(bytes).has_value());
    return bytes;
}

TEST(RandomNames, DrawsNeverRepeatAcrossRefills) {
    std::set<Draw> seen;
    // Many pools' worth of names.
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i << " repeats";
    std::array<std::uint8_t, 3000> large{};
    ASSERT_TRUE(random_name_bytes(large).has_value());
    EXPECT_NE(std::set<std::uint8_t>(large.begin(), large.end()).size(), 1u);
}

TEST(RandomNames, AForkedChildDrawsOtherBytesThanItsParent) {
    (void)draw();  // the pool is filled and partly used
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Draw bytes{};
        const bool drawn = random_name_bytes(bytes).has_value();
        const bool sent = drawn && ::write(pipe_fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    const Draw parents = draw();
    Draw childs{};
    const ssize_t got = ::read(pipe_fds[0], childs.data(), childs.size());
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(childs.size()));
    EXPECT_NE(parents, childs);
}

}  // namespace
}  // namespace qv::platform
