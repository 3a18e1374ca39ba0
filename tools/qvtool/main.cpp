// qvtool: drives the engine from a shell for interop tests and benchmarks.
// Exit status 0 on success; on failure the error's display text goes to standard error and the
// status is the page's error code.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : qvtool::commands()) {
        if (c.name != command) continue;
        auto result = c.run(args);
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().display().c_str());
            return qvtool::exit_code(result.error());
        }
        return 0;
    }
    return usage();
}
