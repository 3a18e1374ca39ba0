// Helpers shared by the tests: scratch folders, running peer tools, files and trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/name_safety.h"
#include "engine/core/settings.h"
#include "base/types.h"

namespace qv::test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs an argument vector (no shell) in `cwd`, capturing its output.
CommandResult run_command(const std::vector<std::string>& argv, const fs::path& cwd = {});
// A command started and not waited for, as a terminal starts a job: in a process group of its
// own, dumping no core, its standard output and error on a pipe. The caller reaps it.
struct StartedCommand {
    int pid = -1;
    int output = -1;  // the pipe's read end, close-on-exec
};
StartedCommand start_in_own_group(std::vector<std::string> argv);
// Runs a shell line through /bin/sh -c; only for test fixtures that need pipes.
CommandResult run_shell(const std::string& line, const fs::path& cwd = {});
// Whether a program is on PATH.
bool have_program(std::string_view name);

void write_file(const fs::path& path, std::string_view bytes);
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::string read_file(const fs::path& path);
std::vector<std::uint8_t> read_bytes(const fs::path& path);
// Deterministic pseudo-random bytes.
std::string random_text(std::size_t size, std::uint32_t seed);

// A ZIP by python's zipfile and a tar by its tarfile of the same members, in order: (name, text),
// a name ending in '/' being a folder. Names are kept as given ('\\' and repeats included), as
// archives made elsewhere hold them.
CommandResult python_zip_and_tar(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& zip,
                                 const fs::path& tar);

// `root` and every file and folder below it made to look last written two minutes ago: past the
// grace in which a run leaves the work of another alone.
void age_tree(const fs::path& root);

// Relative path -> contents ("<dir>" for folders) of every file and folder below `root`.
std::map<std::string, std::string> tree_contents(const fs::path& root);
// The same, each folder's permission bits after its "<dir>" in octal ("<dir>755").
std::map<std::string, std::string> tree_with_folder_modes(const fs::path& root);

// The path of the qvtool binary built with the tests.
fs::path qvtool_path();
// Runs qvtool with the arguments in `cwd`.
CommandResult qvtool(std::vector<std::string> args, const fs::path& cwd = {});

// Fails the first `failures` attempts of the retried file operations (all of them, or only the one
// named `operation`) with `code`, and records the retry sleeps instead of sleeping. Restores the
// seams when it goes.
class InjectedFaults {
public:
    InjectedFaults(int failures, int code, std::string operation = {});
    ~InjectedFaults();
    InjectedFaults(const InjectedFaults&) = delete;
    InjectedFaults& operator=(const InjectedFaults&) = delete;
    int attempts = 0;
    std::vector<long> sleeps;
};

// A progress sink that keeps every report.
struct ProgressReport {
    Stage stage;
    std::uint64_t done, total;
    std::string entry;
};
class RecordingProgress final : public Progress {
public:
    std::vector<ProgressReport> reports;
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        reports.push_back({stage, done, total, std::string(entry)});
    }
};

// Runs as root (as CI does): checks that rely on refused permissions skip themselves.
bool running_as_root();

// The normal user that tests of a security boundary drop to (the suite runs as root).
inline constexpr unsigned NORMAL_USER = 65534;
// Gives every file and folder in `tree` to the normal user and lets that user pass through this
// process's temporary folders above it. Nothing happens unless running as root.
void give_to_normal_user(const fs::path& tree);
// A chain of `depth` new folders below the folder `top`, each named by 250 letters, with a file
// "bottom" holding `bottom` at its end: made step by step from each folder, since its whole path
// soon passes the system's limit. With `owner` set, every folder and the file are that user's.
void make_folder_chain(const fs::path& top, int depth, std::string_view bottom, std::optional<unsigned> owner = {});
// `program`, a file of the build, at a path from which the normal user can run it: the build may
// lie in a folder that only its owner can enter (a checkout under /root, or in a folder made by
// mktemp -d), and the tests leave the user's folders as they are. The program goes into a folder
// of this process in /tmp that every user may enter, removed when the process ends: linked, or
// copied where a link cannot be made or would not let others run it. As it is when not running
// as root.
fs::path normal_user_program(const fs::path& program);
// The words to put before a command so that it runs as the normal user (through setpriv when
// running as root), with `home` as its home, temporary and XDG folders and the umask 022, as a
// user's own shell would start it; nothing when there is no way to become that user.
std::optional<std::vector<std::string>> as_normal_user(const fs::path& home);
// Starts `body` in a child process as the normal user (as the current one when that is not root),
// which ends with its answer; the caller reaps it.
int start_as_normal_user(const std::function<int()>& body);
// The same, waited for: the child's exit code; -1 when it did not exit normally, or had not ended
// after `limit` (it is killed then).
int run_as_normal_user(const std::function<int()>& body, std::chrono::seconds limit);

// `body` in a child process with mounts of its own, once `mount` (a command) has mounted a file
// system there: its answer, or none where it could not be mounted (mounting refused). What the
// child mounts goes with it.
std::optional<std::string> in_own_mount(const std::vector<std::string>& mount, const std::function<std::string()>& body);

// The extraction limits of the default settings.
inline ExtractLimits default_limits() { return settings_limits(Settings{}); }

}  // namespace qv::test
