/*
 * Gives tests their common tools: scratch folders, commands run with their output collected,
 * whole-file reads and writes, tree snapshots, work done as a normal user, and injected file
 * faults. Before main starts, a static object points TMPDIR at a folder of this process, so
 * scratch folders and the commands started later land there. Most helpers that start a command and
 * wait for it go through run_command. The normal-user helpers switch user only when the suite runs
 * as root; otherwise they work as the current user.
 */
#include "support/test_support.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file.h"

#include <spawn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

// posix_spawnp passes this on, which is how commands get the TMPDIR set below.
extern char** environ;

namespace qv::test {

namespace {

// Each test process keeps its temporary files in a folder of its own, so a test that looks for
// leftovers in the private temporary root never sees another process's work in progress, nor
// what an earlier run left behind.
struct ProcessTempFolder {
    // Empty if no folder could be made; TMPDIR then stays as it was and nothing is removed at the
    // end.
    std::string made;
    ProcessTempFolder() {
        std::string base = "/tmp/qvtest-proc-XXXXXX";
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) base = std::string(tmp) + "/qvtest-proc-XXXXXX";
        if (::mkdtemp(base.data())) {
            made = base;
            ::setenv("TMPDIR", made.c_str(), 1);
        }
    }
    // Runs at a normal exit only. The forked children below leave through _exit, which skips it,
    // so they do not delete the folder their parent still uses.
    ~ProcessTempFolder() {
        std::error_code ec;
        if (!made.empty()) fs::remove_all(made, ec);
    }
};
const ProcessTempFolder process_temp_folder;

// The folder of the programs the normal user runs; made at the first need, and removed by the
// process that made it (not by a child it forked).
struct NormalUserPrograms {
    // Held for the whole of normal_user_program, so that two threads neither make two folders nor
    // place one program twice.
    std::mutex lock;
    fs::path folder;
    pid_t owner = -1;
    ~NormalUserPrograms() {
        std::error_code ec;
        if (!folder.empty() && ::getpid() == owner) fs::remove_all(folder, ec);
    }
};
NormalUserPrograms normal_user_programs;

}  // namespace

ScratchDir::ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "qvtest-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

ScratchDir::~ScratchDir() {
    // Errors go into ec because a destructor must not throw. Each folder is opened up before the
    // iterator steps into it, and symbolic links are passed over since fs::permissions would
    // change their targets, which may lie outside.
    std::error_code ec;
    // Open up read-only folders so that removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Runs argv to its end and returns its exit status with stdout and stderr mixed in one text. The
// output is read to its end before waitpid: a command that fills the pipe would otherwise block
// while this process waits for it. The read ends only once every write end is closed, this
// process's own included.
CommandResult run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    int pipefd[2];
    // Closed in every other child: commands run at once from several threads each end their own read.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that reads its input sees the end at once instead of waiting on a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry O_CLOEXEC, so 1 and 2 stay open in the command while
    // the pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    // Changes the folder in the child only; a chdir here would move every thread of the test
    // process.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    CommandResult result;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    // posix_spawnp returns the error number itself, and there is then no child to wait for.
    if (rc != 0) {
        result.output = "spawn failed: " + argv[0];
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult run_shell(const std::string& line, const fs::path& cwd) { return run_command({"/bin/sh", "-c", line}, cwd); }

// The name is put between single quotes, so it must not contain one.
bool have_program(std::string_view name) {
    return run_shell("command -v '" + std::string(name) + "' >/dev/null 2>&1").status == 0;
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

// The same seed gives the same bytes on every platform, as the standard fixes the sequence of
// mt19937. Despite the name, the bytes take all values from 0 to 255, zeros and line ends
// included.
std::string random_text(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

void age_tree(const fs::path& root) {
    // Worked out once, so that all entries get the same time. Symbolic links are followed: the
    // target is dated, not the link.
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::last_write_time(it->path(), past, ec);
    fs::last_write_time(root, past, ec);
}

CommandResult python_zip_and_tar(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& zip,
                                 const fs::path& tar) {
    nlohmann::json list = nlohmann::json::array();
    // An array of pairs such as [["a.txt","hi"]] keeps the order and repeated names, which an
    // object would lose. The strings must be valid UTF-8, or dump() throws.
    for (const auto& [name, text] : members) list.push_back({name, text});
    // A name ending in "/" becomes a folder. The tar size counts encoded bytes, not characters
    // ("é" is 2), because addfile copies exactly that many. Warnings are silenced since zipfile
    // warns of repeated names.
    const char* script = R"(
import io, json, sys, tarfile, warnings, zipfile
warnings.simplefilter('ignore')
members = json.loads(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for name, text in members: z.writestr(name, text)
with tarfile.open(sys.argv[3], 'w', format=tarfile.PAX_FORMAT) as t:
    for name, text in members:
        info = tarfile.TarInfo(name.rstrip('/'))
        info.type = tarfile.DIRTYPE if name.endswith('/') else tarfile.REGTYPE
        info.size = len(text.encode())
        t.addfile(info, io.BytesIO(text.encode()))
)";
    return run_command({"python3", "-c", script, list.dump(), zip.string(), tar.string()});
}

std::map<std::string, std::string> tree_contents(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).generic_string();
        // Asked first, because is_directory() follows links and would report a link to a folder as
        // a folder.
        if (it->is_symlink()) tree[rel] = "<link>" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) tree[rel] = "<dir>";
        else tree[rel] = read_file(it->path());
    }
    return tree;
}

std::map<std::string, std::string> tree_with_folder_modes(const fs::path& root) {
    std::map<std::string, std::string> tree = tree_contents(root);
    // A folder of mode 0755 becomes "<dir>755".
    for (auto& [name, bytes] : tree)
        if (bytes == "<dir>") bytes += fmt::format("{:o}", static_cast<unsigned>(fs::status(root / name).permissions()));
    return tree;
}

fs::path qvtool_path() { return QV_QVTOOL; }

CommandResult qvtool(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), qvtool_path().string());
    return run_command(args, cwd);
}

bool running_as_root() { return ::geteuid() == 0; }

// The command leads a process group of its own, so a signal to the group reaches its children but
// not the test. The caller takes over the pid to wait for and the read end to close; a program
// that cannot be executed ends with 127.
StartedCommand start_in_own_group(std::vector<std::string> argv) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    // Built before the fork: in a process with several threads, allocating memory in the child
    // could block on a lock that another thread held.
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // A SIGQUIT dumps no core.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::dup2(ends[1], 1);
        ::dup2(ends[1], 2);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) ::close(ends[0]);
    return pid < 0 ? StartedCommand{} : StartedCommand{pid, ends[0]};
}

void give_to_normal_user(const fs::path& tree) {
    if (!running_as_root()) return;
    std::error_code ec;
    ::lchown(tree.c_str(), NORMAL_USER, NORMAL_USER);
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ::lchown(it->path().c_str(), NORMAL_USER, NORMAL_USER);
    // Search only, no listing: the folders stay this process's own.
    const fs::path top = fs::temp_directory_path(ec);
    // Scratch folders are made with mode 0700, so each one above the tree needs search permission.
    // For /tmp/p/s/tree with /tmp/p as the temporary folder, s and p get it and /tmp ends the
    // loop. An empty top would match every path, and the parent of "/" is "/" again, so the loop
    // would not end.
    for (fs::path above = tree.parent_path(); !top.empty() && above.string().starts_with(top.string());
         above = above.parent_path())
        fs::permissions(above, fs::perms::others_exec, fs::perm_options::add, ec);
}

// Goes down by descriptor, one name at a time, because the full path may exceed what a system call
// accepts: 17 levels of 250 bytes and a slash make 4,267, over the limit of 4,096. With depth 0
// the file lands in top itself.
void make_folder_chain(const fs::path& top, int depth, std::string_view bottom, std::optional<unsigned> owner) {
    const std::string name(250, 'd');
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; at >= 0 && level < depth; ++level) {
        // Stays -1 if any step fails, which ends the loop and leads to the throw after it.
        int inner = -1;
        if (::mkdirat(at, name.c_str(), 0700) == 0 &&
            (!owner || ::fchownat(at, name.c_str(), *owner, *owner, AT_SYMLINK_NOFOLLOW) == 0))
            inner = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = inner;
    }
    if (at < 0) throw std::runtime_error("the chain of folders below " + top.string() + " stops short");
    const int file = ::openat(at, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = file >= 0 && ::write(file, bottom.data(), bottom.size()) == static_cast<ssize_t>(bottom.size()) &&
                         (!owner || ::fchown(file, *owner, *owner) == 0);
    if (file >= 0) ::close(file);
    ::close(at);
    // Thrown only after both descriptors are closed, so a failure leaks none.
    if (!written) throw std::runtime_error("no file at the bottom of the chain below " + top.string());
}

fs::path normal_user_program(const fs::path& program) {
    if (!running_as_root()) return program;
    const std::lock_guard hold(normal_user_programs.lock);
    fs::path& folder = normal_user_programs.folder;
    if (folder.empty()) {
        // In /tmp itself: the process's own temporary folder may be its owner's alone.
        std::string templ = "/tmp/qvtest-programs-XXXXXX";
        if (!::mkdtemp(templ.data()) || ::chmod(templ.c_str(), 0755) != 0)
            throw std::runtime_error("no folder for the normal user's programs");
        folder = templ;
        normal_user_programs.owner = ::getpid();
    }
    const fs::path placed = folder / program.filename();
    std::error_code ec;
    // Looked up by file name alone, so programs placed in one process need different names.
    if (fs::exists(placed, ec)) return placed;
    const auto others_run = fs::perms::others_read | fs::perms::others_exec;
    // A hard link shares the mode of the original, so it serves only if others may already read
    // and run that. Where it is not allowed or fails, as across file systems, a copy with mode
    // 0755 takes its place.
    if ((fs::status(program).permissions() & others_run) == others_run) fs::create_hard_link(program, placed, ec);
    if (ec || !fs::exists(placed)) {
        fs::copy_file(program, placed, fs::copy_options::overwrite_existing);
        fs::permissions(placed, fs::perms(0755));
    }
    return placed;
}

// Returns the words to put before a command. The first word appended becomes $0 of the inner sh
// and the rest "$@", so adding "ls", "-l" runs ls -l. No value comes back only if root lacks
// setpriv.
std::optional<std::vector<std::string>> as_normal_user(const fs::path& home) {
    std::vector<std::string> words;
    if (running_as_root()) {
        if (!have_program("setpriv")) return std::nullopt;
        const std::string id = std::to_string(NORMAL_USER);
        words = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    const std::string h = home.string();
    words.insert(words.end(), {"env", "TMPDIR=" + h, "HOME=" + h, "XDG_DATA_HOME=" + h, "XDG_CONFIG_HOME=" + h, "sh",
                               "-c", "umask 022 && exec \"$0\" \"$@\""});
    return words;
}

int start_as_normal_user(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    // The order matters: once setresuid has given up root, the groups can no longer be changed.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (running_as_root() && (::setgroups(0, nullptr) != 0 || ::setresgid(NORMAL_USER, NORMAL_USER, NORMAL_USER) != 0 ||
                              ::setresuid(NORMAL_USER, NORMAL_USER, NORMAL_USER) != 0))
        ::_exit(125);
    ::_exit(body());
}

// Returns the exit status of body, or -1 if the fork failed, a signal ended the child or the limit
// passed.
int run_as_normal_user(const std::function<int()>& body, std::chrono::seconds limit) {
    const pid_t child = start_as_normal_user(body);
    if (child < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, 0 means still running. After the kill a blocking waitpid follows, so that no
    // zombie remains.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::usleep(20'000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mount lives in a namespace of the child and goes away with it, so nothing has to be
// unmounted. The answer of body comes back through a pipe, read to its end before the wait so that
// a long one cannot block the child.
std::optional<std::string> in_own_mount(const std::vector<std::string>& mount, const std::function<std::string()>& body) {
    static constexpr std::string_view NO_MOUNT = "\x01no mount";
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string answer(NO_MOUNT);
        // Private propagation comes before the mount; on a shared "/" the new mount would spread
        // to the namespace of the suite.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            run_command(mount).status == 0)
            answer = body();
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == NO_MOUNT) return std::nullopt;
    return answer;
}

// The first matching calls fail with code and later ones pass: with failures at 2, attempts 1 and
// 2 fail and 3 succeeds. An empty operation matches all; calls that do not match are not counted.
InjectedFaults::InjectedFaults(int failures, int code, std::string operation) {
    platform::set_fault_injector([this, failures, code, operation](std::string_view op, const fs::path&) {
        if (!operation.empty() && op != operation) return 0;
        return ++attempts <= failures ? code : 0;
    });
    // Notes the wait in milliseconds without sleeping, so retries run at once and a test can check
    // their delays.
    platform::set_sleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); });
}

// Both hooks hold a pointer to this object, so they must go before it does.
InjectedFaults::~InjectedFaults() {
    platform::set_fault_injector({});
    platform::set_sleeper({});
}

}  // namespace qv::test
