// qvtool: drives the engine from a shell for interop tests and benchmarks.
// Exit status 0 on success; on failure the error's display text goes to standard error and the
// status is the page's error code.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/core/work_files.h"
#include "tools/qvtool/commands.h"

namespace {

int usage() {
    std::fputs(
        "usage: qvtool list ARCHIVE [-p PASSWORD]\n"
        "       qvtool extract ARCHIVE DEST [-p PASSWORD] [--policy overwrite|skip|rename] [--entries I,J,...]\n"
        "       qvtool test ARCHIVE [-p PASSWORD]\n"
        "       qvtool create OUTPUT INPUT... [--format F] [--level N] [--threads N] [--solid] [-p PASSWORD]\n"
        "                     [--encrypt-header] [--volume BYTES] [--comment TEXT]\n"
        "       qvtool split FILE BYTES\n"
        "       qvtool convert ARCHIVE OUTPUT [-p PASSWORD] [--format F]\n"
        "       qvtool repair FILE\n",
        stderr);
    return 1;
}

// The start's tidying of what dead runs left has the command's time and this much more: what a
// large leftover keeps it from finishing is left to a later start.
constexpr std::chrono::milliseconds PURGE_AFTER_COMMAND{1000};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : qvtool::commands()) {
        if (c.name != command) continue;
        qv::on_put_back([](const qv::PutBack& put_back) {
            std::fprintf(stderr, "%s\n", qv::put_back_text(put_back).c_str());
        });
        qv::purge_in_background([] { qv::purge_dead_work(); });
        auto result = c.run(args);
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().display().c_str());
            return qv::end_after_purge(qvtool::exit_code(result.error()), PURGE_AFTER_COMMAND);
        }
        return qv::end_after_purge(0, PURGE_AFTER_COMMAND);
    }
    return usage();
}
