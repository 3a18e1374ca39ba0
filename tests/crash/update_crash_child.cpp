// Runs the update helper's replace sequence (and, with "rollback", the rollback after a finished
// replace) and kills itself with SIGKILL at the Nth file operation it passes.
//   update_crash_child N replace TARGET SOURCE TOOLS
//   update_crash_child N rollback TARGET SOURCE TOOLS
// Exit status: 0 done, 1 a step failed, 2 usage; killed: no status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/update/install.h"
#include "platform/file.h"

namespace {

long kill_at = 0;
long points = 0;
bool counting = true;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    kill_at = std::atol(argv[1]);
    const std::string_view mode = argv[2];
    qv::platform::set_fault_injector([](std::string_view, const std::filesystem::path&) {
        if (counting && ++points == kill_at) std::raise(SIGKILL);
        return 0;
    });
    using namespace qv::update;
    const InstallPaths paths = install_paths(argv[3]);
    counting = mode == "replace";
    clear_leftovers(paths);
    if (!backup_executable(paths, {}) || !stage_new_files(paths, argv[4], argv[5])) return 1;
    const auto new_tools = tree_id(paths.staged_tools);
    if (!swap_tools(paths, {}) || !put_new_executable(paths, {})) return 1;
    if (mode == "rollback") {
        counting = true;
        rollback_update(paths, new_tools);
    }
    std::printf("points %ld\n", points);
    return 0;
}
