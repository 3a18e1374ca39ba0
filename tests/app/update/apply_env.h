// Fixtures of the install tests: a scratch program folder, scripts standing in for programs, and
// update packages zipped at test time.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "support/test_support.h"

namespace qv::test {

// A script made executable, standing in for a program.
inline void write_program(const fs::path& path, std::string_view script) {
    fs::create_directories(path.parent_path());
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

// A stand-in for the old or the new version: it notes its start in "$XDG_DATA_HOME/<tag>.started"
// and, with `confirm`, writes the started marker of `version` as the program's start does.
inline std::string version_script(std::string_view tag, std::string_view version, bool confirm) {
    std::string script = "#!/bin/sh\n: > \"$XDG_DATA_HOME/" + std::string(tag) + ".started\"\n";
    if (confirm)
        script += "printf '{\"at\":1,\"pid\":1,\"version\":\"" + std::string(version) +
                  "\"}' > \"$XDG_DATA_HOME/Quarvel/update/ok-" + std::string(version) + ".json\"\n";
    return script;
}

// Ends a helper the test left running on its own, and reaps it.
inline void end_child(int pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits (polling, bounded) for a file another process writes.
inline bool appears(const fs::path& path, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
        std::error_code ec;
        if (fs::exists(path, ec)) return true;
        ::usleep(50'000);
    }
    return false;
}

}  // namespace qv::test
