#include "platform/cgroup_leaf.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for a cgroup v2 hierarchy: folders with the controllers each hands on.
TEST(CgroupLeaf, TheDeepestCgroupThatHandsOnMemoryAndPids) {
    test::ScratchDir mount;
    const fs::path slice = mount / "user.slice", service = slice / "user@1000.service",
                   app = service / "app.slice", scope = app / "app-quarvel.scope";
    fs::create_directories(scope);
    const std::pair<fs::path, const char*> controllers[] = {
        {mount.path(), "cpu memory pids"}, {slice, "memory pids"}, {service, "memory pids\n"},
        {app, "pids"},                     {scope, ""},
    };
    for (const auto& [folder, enabled] : controllers) {
        test::write_file(folder / "cgroup.subtree_control", enabled);
        test::write_file(folder / "cgroup.procs", "");
    }
    EXPECT_EQ(delegated_cgroup(mount.path(), scope), service);
    EXPECT_EQ(delegated_cgroup(mount.path(), fs::path(service.string() + "/")), service);
    // Never above the hierarchy's mount point.
    EXPECT_EQ(delegated_cgroup(app, scope), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
