// A small child for the sandbox tests: each mode tries one thing the sandbox allows or refuses
// and prints what happened on standard output.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/fs.h>
#include <linux/fsverity.h>
#include <linux/keyctl.h>
#include <linux/msdos_fs.h>
#include <linux/openat2.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int try_write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::printf("refused %d\n", errno);
        return 0;
    }
    (void)!::write(fd, "x", 1);
    ::close(fd);
    std::printf("written\n");
    return 0;
}

// Waits for the end of the run without using the CPU.
[[noreturn]] void idle() {
    for (;;) ::poll(nullptr, 0, -1);
}

int report(bool done, const char* what) {
    if (done)
        std::printf("%s\n", what);
    else
        std::printf("refused %d\n", errno);
    return 0;
}

// Its process id as the host sees it: /proc belongs to the host's process namespace.
int host_pid() {
    char text[32] = {};
    if (::readlink("/proc/self", text, sizeof text - 1) < 0) return -1;
    return std::atoi(text);
}

int unix_connect(const std::string& name, bool abstract) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return report(false, "");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    return report(::connect(s, reinterpret_cast<sockaddr*>(&to), size) == 0, "connected");
}

// Opens `path` for reading; -1 after reporting the refusal.
int open_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) report(false, "");
    return fd;
}

// One call that no preview needs, made for real (on `path` where it takes one): "allowed" when
// the kernel did it.
int call(const std::string& name, const std::string& path) {
    long r = -1;
    if (name == "inotify_add_watch") {
        const int watches = ::inotify_init1(IN_CLOEXEC);
        if (watches < 0) return report(false, "");
        r = ::inotify_add_watch(watches, path.c_str(), IN_ALL_EVENTS);
    } else if (name == "fanotify_mark") {
        const int watches = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY);
        if (watches < 0) return report(false, "");
        r = ::fanotify_mark(watches, FAN_MARK_ADD, FAN_OPEN | FAN_ACCESS | FAN_EVENT_ON_CHILD | FAN_ONDIR, AT_FDCWD,
                            path.c_str());
    } else if (name == "name_to_handle_at") {
        struct {
            file_handle head;
            unsigned char bytes[MAX_HANDLE_SZ];
        } handle{};
        handle.head.handle_bytes = MAX_HANDLE_SZ;
        int mount_id = 0;
        r = ::name_to_handle_at(AT_FDCWD, path.c_str(), &handle.head, &mount_id, 0);
    } else if (name == "flock" || name == "ofd-lock" || name == "lease") {
        const int fd = open_read(path);
        if (fd < 0) return 0;
        struct flock range {};
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        r = name == "flock" ? ::flock(fd, LOCK_EX | LOCK_NB)
            : name == "lease" ? ::fcntl(fd, F_SETLEASE, F_RDLCK)
                              : ::fcntl(fd, F_OFD_SETLK, &range);
    } else if (name == "clone-newuser") {
        r = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (r == 0) ::_exit(0);
        if (r > 0) ::waitpid(static_cast<pid_t>(r), nullptr, 0);
    } else if (name == "add_key") {
        r = ::syscall(SYS_add_key, "user", "quarvel-probe", "planted", 7, KEY_SPEC_SESSION_KEYRING);
    } else if (name == "keyctl") {
        r = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    } else if (name == "request_key") {
        r = ::syscall(SYS_request_key, "user", "quarvel-probe", nullptr, 0);
    } else if (name == "shmget") {
        r = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        if (r >= 0) ::shmctl(static_cast<int>(r), IPC_RMID, nullptr);
    } else if (name == "shm-stat") {
        // The walk over the system's segments.
        shmid_ds info{};
        r = ::shmctl(0, SHM_INFO, &info);
    } else if (name == "msgget") {
        r = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (r >= 0) ::msgctl(static_cast<int>(r), IPC_RMID, nullptr);
    } else if (name == "semget") {
        r = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        if (r >= 0) ::semctl(static_cast<int>(r), 0, IPC_RMID);
    } else if (name == "mq_open") {
        const std::string queue = "quarvel-probe-" + std::to_string(::getpid());
        r = ::syscall(SYS_mq_open, queue.c_str(), O_CREAT | O_RDWR, 0600, nullptr);
        if (r >= 0) ::syscall(SYS_mq_unlink, queue.c_str());
    } else if (name == "perf_event_open") {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_TASK_CLOCK;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        r = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    } else if (name == "userfaultfd") {
        r = ::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
    } else if (name == "personality") {
        r = ::personality(ADDR_NO_RANDOMIZE);
    } else if (name == "memfd_create") {
        r = ::syscall(SYS_memfd_create, "probe", 0);
    } else if (name == "clone3") {
        clone_args args{};
        args.exit_signal = SIGCHLD;
        r = ::syscall(SYS_clone3, &args, sizeof args);
        if (r == 0) ::_exit(0);
        if (r > 0) ::waitpid(static_cast<pid_t>(r), nullptr, 0);
    } else {
        return 2;
    }
    return report(r >= 0, "allowed");
}

constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_IDLE = 3 << 13;

// A call on another process (or into its process group): "allowed" when the kernel did it.
int on_process(const std::string& name, pid_t pid) {
    long r = -1;
    if (name == "prlimit64") {
        const rlimit one_second{1, 1};
        r = ::syscall(SYS_prlimit64, pid, RLIMIT_CPU, &one_second, nullptr);
    } else if (name == "setpriority") {
        r = ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
    } else if (name == "sched_setaffinity") {
        cpu_set_t first;
        CPU_ZERO(&first);
        CPU_SET(0, &first);
        r = ::sched_setaffinity(pid, sizeof first, &first);
    } else if (name == "sched_setscheduler") {
        const sched_param none{};
        r = ::sched_setscheduler(pid, SCHED_IDLE, &none);
    } else if (name == "ioprio_set") {
        r = ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, pid, IOPRIO_IDLE);
    } else if (name == "setpgid") {
        const pid_t group = ::getpgid(pid);
        r = ::setpgid(0, group > 0 ? group : pid);
    } else {
        return 2;
    }
    return report(r >= 0, "allowed");
}

// Opens with access mode 3 (neither read nor write, for ioctls only), by both open calls, with
// and without truncation.
int open_mode3(const char* path) {
    constexpr int MODE3 = O_RDWR | O_WRONLY;
    for (const int extra : {O_TRUNC, 0}) {
        if (::syscall(SYS_open, path, MODE3 | extra) >= 0) return report(true, "opened by open");
        if (::syscall(SYS_openat, AT_FDCWD, path, MODE3 | extra) >= 0) return report(true, "opened by openat");
    }
    return report(false, "");
}

// The kernel reads an ioctl or fcntl command as 32 bits: the same command with bits set above
// them, which a filter comparing all 64 would not know.
constexpr unsigned long HIGH_BITS = 1ul << 32;

// Sets the no-dump flag of a file it may read, through a read-only descriptor: as is and with
// the command's upper bits set.
int set_flags(const char* path, bool extended) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return report(false, "");
    fsxattr attr{};
    int flags = 0;
    // Reading the flags may be refused as well: the change is tried all the same.
    if (extended)
        ::ioctl(fd, FS_IOC_FSGETXATTR, &attr);
    else
        ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    attr.fsx_xflags |= FS_XFLAG_NODUMP;
    flags |= FS_NODUMP_FL;
    void* value = extended ? static_cast<void*>(&attr) : static_cast<void*>(&flags);
    const unsigned long command = extended ? FS_IOC_FSSETXATTR : FS_IOC_SETFLAGS;
    if (::syscall(SYS_ioctl, fd, command, value) == 0) return report(true, "changed");
    if (::syscall(SYS_ioctl, fd, command | HIGH_BITS, value) == 0) return report(true, "changed by the upper bits");
    return report(false, "");
}

void* stay(void*) {
    idle();
}

// A helper's start: one byte on `ready`, then it stays. A sanitizer's hook before a call that
// never returns has run by then, and said whatever it had to say.
[[noreturn]] void ready_then_stay(int ready) {
    (void)!::write(ready, "r", 1);
    idle();
}

void* ready_thread(void* ready) {
    ready_then_stay(static_cast<int>(reinterpret_cast<std::intptr_t>(ready)));
}

// Starts `count` helpers that stay, by fork, by posix_spawn (a vfork-like clone, then exec of
// this program) or as threads; prints how many started once each of them runs.
int start_helpers(const std::string& how, int count, const char* self) {
    int ready[2];
    if (::pipe(ready) != 0) return 3;
    const std::string ready_fd = std::to_string(ready[1]);
    int started = 0;
    for (int i = 0; i < count; ++i) {
        if (how == "threads") {
            pthread_t thread;
            void* argument = reinterpret_cast<void*>(static_cast<std::intptr_t>(ready[1]));
            if (::pthread_create(&thread, nullptr, ready_thread, argument) == 0) ++started;
        } else if (how == "spawned") {
            char* const argv[] = {const_cast<char*>(self), const_cast<char*>("pause"),
                                  const_cast<char*>(ready_fd.c_str()), nullptr};
            pid_t pid;
            if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) ++started;
        } else {
            const pid_t pid = ::fork();
            if (pid == 0) ready_then_stay(ready[1]);
            if (pid > 0) ++started;
        }
    }
    // The write end stays open (the threads share it): a helper that never reports ends the run
    // by its wall time.
    char byte;
    for (int running = 0; running < started;)
        if (::read(ready[0], &byte, 1) == 1) ++running;
        else if (errno != EINTR) return 3;
    std::printf("started %d\n", started);
    return 0;
}

// `size` bytes of fresh anonymous memory, private or shared; touched unless asked not to.
char* map_block(std::size_t size, bool shared, bool touched = true) {
    const int flags = (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    if (touched) std::memset(at, 1, size);
    return static_cast<char*>(at);
}

[[noreturn]] void held() {
    std::printf("held\n");
    std::fflush(stdout);
    idle();
}

// Holds `size` bytes of private or shared anonymous memory: in the program and in its one child
// ("both"), in the program alone ("program", or "reserved" without touching it), or in two blocks
// of the program that a child each touched and left ("children": the program never touches
// them). Prints "held" and waits to be ended.
int hold(const std::string& kind, std::size_t size, const std::string& where) {
    const bool shared = kind == "shared";
    if (where == "reserved") {
        if (!map_block(size, shared, false)) return report(false, "");
        held();
    }
    if (where == "children") {
        for (int i = 0; i < 2; ++i) {
            char* block = map_block(size, shared, false);
            if (!block) return report(false, "");
            const pid_t pid = ::fork();
            if (pid == 0) {
                std::memset(block, 1, size);
                ::_exit(0);
            }
            if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) return report(false, "");
        }
        held();
    }
    int done[2];
    if (::pipe(done) != 0) return 3;
    if (where == "both") {
        const pid_t pid = ::fork();
        if (pid < 0) return report(false, "");
        if (pid == 0) {
            if (map_block(size, shared)) (void)!::write(done[1], "x", 1);
            stay(nullptr);
        }
    }
    if (!map_block(size, shared)) return report(false, "");
    char byte;
    if (where == "both" && ::read(done[0], &byte, 1) != 1) return report(false, "");
    held();
}

// Touches `size` bytes, then lends its address space for a while to a vfork child, as
// posix_spawn does before the child runs its program; prints "shared" after.
int share(std::size_t size) {
    if (!map_block(size, false)) return report(false, "");
    const pid_t borrower = ::vfork();
    if (borrower == 0) {
        const timespec moment{0, 200'000'000};
        ::syscall(SYS_nanosleep, &moment, nullptr);
        ::_exit(0);
    }
    if (borrower < 0 || ::waitpid(borrower, nullptr, 0) != borrower) return report(false, "");
    std::printf("shared\n");
    return 0;
}

// Fills as many pipes as its descriptors allow and keeps only their read ends; prints how many
// and the bytes they hold.
int fill_pipes() {
    static char page[65536];
    std::memset(page, 'p', sizeof page);
    std::size_t pipes = 0, bytes = 0;
    for (int ends[2]; ::pipe2(ends, O_NONBLOCK) == 0; ++pipes) {
        for (ssize_t n; (n = ::write(ends[1], page, sizeof page)) > 0;) bytes += static_cast<std::size_t>(n);
        ::close(ends[1]);
    }
    std::printf("pipes %zu bytes %zu\n", pipes, bytes);
    return 0;
}

// After `delay_ms`, writes `size` bytes to a file of its scratch folder and keeps it there, or
// keeps only its descriptor ("unlinked": removed before it is written); prints "written" and waits
// to be ended.
int fill_scratch(std::size_t size, bool unlinked, int delay_ms) {
    ::poll(nullptr, 0, delay_ms);
    const std::string path = std::string(std::getenv("TMPDIR")) + "/fill";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return report(false, "");
    if (unlinked) ::unlink(path.c_str());
    const std::vector<char> chunk(1 << 20, 's');
    for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0) return report(false, "");
        left -= static_cast<std::size_t>(n);
    }
    std::printf("written\n");
    std::fflush(stdout);
    idle();
}

// Touches `size` bytes itself, then starts `count` helpers that each touch as much; prints how
// many helpers started, then how many got there (it does not when it is killed itself).
int hog(int count, std::size_t size) {
    auto* own = static_cast<char*>(std::malloc(size));
    if (!own) return report(false, "");
    std::memset(own, 1, size);
    int done[2];
    if (::pipe(done) != 0) return 3;
    int forked = 0;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid > 0) ++forked;
        if (pid != 0) continue;
        ::close(done[0]);
        auto* block = static_cast<char*>(std::malloc(size));
        if (block) {
            std::memset(block, 1, size);
            (void)!::write(done[1], "x", 1);
        }
        ::close(done[1]);
        idle();
    }
    ::close(done[1]);
    std::printf("forked %d\n", forked);
    std::fflush(stdout);
    int touched = 0;
    char byte;
    while (::read(done[0], &byte, 1) == 1) ++touched;
    std::printf("touched %d\n", touched);
    return 0;
}

// Holds `rounds` shared objects of `size` bytes each, of which it keeps one page mapped: shared
// anonymous memory ("anonymous"), /dev/zero opened for writing ("zero") or a file of its scratch
// folder ("file": written, mapped, closed and removed). Done by the program itself or by its one
// child ("child"). Prints "pinned N" and waits to be ended; "refused E" when a step fails.
int pin(const std::string& kind, std::size_t size, int rounds, const std::string& where) {
    if (where == "child") {
        const pid_t pid = ::fork();
        if (pid < 0) return report(false, "");
        if (pid > 0) return ::waitpid(pid, nullptr, 0) == pid ? 0 : 3;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    for (int round = 0; round < rounds; ++round) {
        int fd = -1;
        char* at = nullptr;
        if (kind == "file") {
            const std::string path = std::string(std::getenv("TMPDIR")) + "/pinned";
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return report(false, "");
            const std::vector<char> chunk(1 << 20, 'p');
            for (std::size_t left = size; left > 0;) {
                const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
                if (n <= 0) return report(false, "");
                left -= static_cast<std::size_t>(n);
            }
            void* mapped = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) return report(false, "");
            ::close(fd);
            ::unlink(path.c_str());
            continue;
        }
        if (kind == "zero") {
            fd = ::open("/dev/zero", O_RDWR);
            if (fd < 0) return report(false, "");
        }
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (fd < 0 ? MAP_ANONYMOUS : 0), fd, 0);
        if (mapped == MAP_FAILED) return report(false, "");
        if (fd >= 0) ::close(fd);
        at = static_cast<char*>(mapped);
        std::memset(at, 1, size);
        ::munmap(at + page, size - static_cast<std::size_t>(page));
    }
    std::printf("pinned %d\n", rounds);
    std::fflush(stdout);
    idle();
}

// How a file of the scratch folder holds its bytes and how the run keeps it (see hold_files).
struct HeldFile {
    bool fallocated;  // else written: by write(), or through its mapping when that is shared
    bool removed;     // else its name stays
    bool shared;      // its mapping; else private
};

// One file `name` of the scratch folder holding `size` bytes as `how` says: mapped (one page is
// left mapped), closed, and removed unless it keeps its name. A removed file is removed only once
// the run has mapped it for a while, so that a look at the run's mappings has found it by its name.
bool hold_file(const std::string& name, std::size_t size, const HeldFile& how) {
    const std::string path = std::string(std::getenv("TMPDIR")) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const int sharing = how.shared ? MAP_SHARED : MAP_PRIVATE;
    char* at = nullptr;
    if (how.fallocated) {
        if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) return false;
    } else if (how.shared) {
        // Dirty pages of the page cache, as the file's blocks.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
        void* whole = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (whole == MAP_FAILED) return false;
        std::memset(whole, 'w', size);
        ::munmap(static_cast<char*>(whole) + page, size - page);
        at = static_cast<char*>(whole);
    } else {
        const std::vector<char> chunk(1 << 20, 'w');
        for (std::size_t left = size; left > 0;) {
            const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
            if (n <= 0) return false;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (at == nullptr && ::mmap(nullptr, page, PROT_READ, sharing, fd, 0) == MAP_FAILED) return false;
    ::close(fd);
    if (how.removed) {
        ::poll(nullptr, 0, 300);
        if (::unlink(path.c_str()) != 0) return false;
    }
    return true;
}

// Holds `total` bytes in files of the scratch folder of `file_size` bytes each (hold_file), one
// after another, in the program alone or in it and its one child ("both", half each). Prints
// "held N" with the bytes the program holds, keeps them for a second and ends well; "refused E"
// when a step fails.
int hold_files(const HeldFile& how, std::size_t total, std::size_t file_size, const std::string& where) {
    const bool both = where == "both";
    std::size_t own = both ? total / 2 : total;
    pid_t helper = 0;
    if (both) {
        helper = ::fork();
        if (helper < 0) return report(false, "");
        if (helper == 0) own = total - own;
    }
    const std::string prefix = helper == 0 && both ? "helper-" : "held-";
    std::size_t held = 0;
    for (int i = 0; held < own; ++i) {
        const std::size_t size = std::min(file_size, own - held);
        if (!hold_file(prefix + std::to_string(i), size, how)) {
            if (helper == 0 && both) ::_exit(3);
            return report(false, "");
        }
        held += size;
    }
    if (helper == 0 && both) {
        ::poll(nullptr, 0, 1000);
        ::_exit(0);
    }
    std::printf("held %zu\n", held);
    std::fflush(stdout);
    ::poll(nullptr, 0, 1000);
    if (helper > 0) ::waitpid(helper, nullptr, 0);
    return 0;
}

// A sparse file of `size` bytes in its scratch folder of which `written` bytes are written
// through a shared mapping of them, its name kept ("named") or removed while its descriptor stays
// open ("open"). Prints "sparse N" with the bytes it holds on the disk, keeps them for a second
// and ends well.
int sparse_file(std::size_t size, std::size_t written, const std::string& kept) {
    const std::string path = std::string(std::getenv("TMPDIR")) + "/sparse";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return report(false, "");
    void* at = ::mmap(nullptr, written, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return report(false, "");
    std::memset(at, 's', written);
    if (kept == "open" && ::unlink(path.c_str()) != 0) return report(false, "");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return report(false, "");
    if (kept == "named") ::close(fd);
    std::printf("sparse %lld\n", static_cast<long long>(st.st_blocks) * 512);
    std::fflush(stdout);
    ::poll(nullptr, 0, 1000);
    return 0;
}

// Makes `count` files of its scratch folder of `size` bytes each by fallocate, one after another,
// and prints "allocated N" with the bytes allocated so far after each; "refused E" when one is
// refused. Then it keeps them for a second and ends well.
int allocate_files(std::size_t size, int count) {
    std::size_t allocated = 0;
    for (int i = 0; i < count; ++i) {
        const std::string path = std::string(std::getenv("TMPDIR")) + "/allocated-" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) return report(false, "");
        ::close(fd);
        allocated += size;
        std::printf("allocated %zu\n", allocated);
        std::fflush(stdout);
    }
    ::poll(nullptr, 0, 1000);
    return 0;
}

// A program slow to end: it starts a helper in a session of its own, which appends 64 KiB to the
// file "growing" of its scratch folder every 10 ms, then opens the file `held` (which the helper
// does not hold) and makes the file "holding" in its scratch folder. Both wait to be ended;
// "refused E" when a step fails. The host's test removes `held` then: a file that the kernel
// takes seconds to free when its last descriptor goes (one of many extents on a disk that
// discards what it frees) makes the program's end slow.
int slow_to_end(const char* held) {
    const std::string scratch = std::getenv("TMPDIR");
    int ready[2];
    if (::pipe(ready) != 0) return 3;
    const pid_t helper = ::fork();
    if (helper < 0) return report(false, "");
    if (helper == 0) {
        ::setsid();
        const int out = ::open((scratch + "/growing").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::close(ready[1]);
        if (out < 0) ::_exit(3);
        static char chunk[65536];
        for (;;) {
            (void)!::write(out, chunk, sizeof chunk);
            ::poll(nullptr, 0, 10);
        }
    }
    ::close(ready[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);
    if (::open(held, O_RDONLY | O_CLOEXEC) < 0) return report(false, "");
    if (::open((scratch + "/holding").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0) return report(false, "");
    idle();
}

void* end_at_once(void*) { return nullptr; }

// Starts a thread that ends at once and joins it; prints "joined".
int join_thread() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, end_at_once, nullptr) != 0) return report(false, "");
    return report(::pthread_join(thread, nullptr) == 0, "joined");
}

// Makes `count` mappings of one page each (neighbours kept apart by their protections), prints
// "mapped N" and waits to be ended.
int many_mappings(std::size_t count) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* at = static_cast<char*>(::mmap(nullptr, 2 * count * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (at == MAP_FAILED) return report(false, "");
    for (std::size_t i = 0; i < count; ++i)
        if (::mprotect(at + 2 * i * page, page, PROT_NONE) != 0) return report(false, "");
    std::printf("mapped %zu\n", count);
    std::fflush(stdout);
    idle();
}

// Goes down a chain of `depth` folders, each named by 250 letters, one step at a time (the whole
// path soon passes the system's limit): a new one below the scratch folder, or the one below
// `top`; false when a step fails.
bool go_down_chain(int depth, const char* top = nullptr) {
    const std::string name(250, 'd');
    if (::chdir(top != nullptr ? top : std::getenv("TMPDIR")) != 0) return false;
    for (int level = 0; level < depth; ++level)
        if ((top == nullptr && ::mkdir(name.c_str(), 0700) != 0) || ::chdir(name.c_str()) != 0) return false;
    return true;
}

// `size` bytes in a new file `name` of the current folder, left open; -1 when a step fails.
int file_of(const char* name, std::size_t size) {
    const int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::vector<char> chunk(1 << 20, 'f');
    for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        left -= static_cast<std::size_t>(n);
    }
    return fd;
}

// A run built to be slow to count: one page of a file at the bottom of a chain of `depth` folders,
// mapped `mappings` times, so that the text of its mappings holds that long path as many times.
// The chain it makes in its scratch folder, or it is given one below `top` (a chain deeper than a
// count walks would end the run before it maps anything). Then it holds `size` bytes for 2 s and
// ends well: as private memory in the program and in its one child ("private"), or as a file of
// its scratch folder ("scratch"). Prints "held" once it holds them.
int slow_to_count(int depth, std::size_t mappings, const std::string& what, std::size_t size, const char* top) {
    if (!go_down_chain(depth, top)) return report(false, "");
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const int fd = top != nullptr ? ::open("bottom", O_RDONLY | O_CLOEXEC) : file_of("bottom", page);
    if (fd < 0) return report(false, "");
    // The file stays open, as the run's own: where it lies on a tmpfs the keeper knows it by that.
    for (std::size_t i = 0; i < mappings; ++i)
        if (::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) return report(false, "");
    if (what == "private") {
        int done[2];
        if (::pipe(done) != 0) return 3;
        const pid_t pid = ::fork();
        if (pid < 0) return report(false, "");
        if (pid == 0) {
            if (map_block(size, false)) (void)!::write(done[1], "x", 1);
            idle();
        }
        char byte;
        if (!map_block(size, false) || ::read(done[0], &byte, 1) != 1) return report(false, "");
    } else {
        if (::chdir(std::getenv("TMPDIR")) != 0) return report(false, "");
        if (file_of("fill", size) < 0) return report(false, "");
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::poll(nullptr, 0, 2000);
    return 0;
}

// --- Tasks with a table of descriptors of their own; allocations held up behind a file's lock ---

// A file of its scratch folder.
std::string scratch_file(const char* name) { return std::string(std::getenv("TMPDIR")) + "/" + name; }

long milliseconds_since(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

// Writes `size` bytes to a file of the scratch folder that it has removed and keeps open: 0, or
// the errno of the step that failed. System calls only: the task of `clone_without_files` shares
// the program's thread pointer, and with it the C library's state of the main thread.
int write_removed(std::size_t size) {
    static char chunk[1 << 16];
    const std::string path = scratch_file("own-table");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::unlink(path.c_str()) != 0) return errno;
    for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(fd, chunk, std::min(left, sizeof chunk));
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

struct OwnTableTask {
    std::size_t size;
    int done;  // the write end of a pipe: the task's outcome, an int
};

// Holds what it wrote until the run ends.
[[noreturn]] void tell_then_stay(const OwnTableTask& task, int outcome) {
    (void)!::write(task.done, &outcome, sizeof outcome);
    idle();
}

int clone_without_files(void* task) {
    const auto& own = *static_cast<OwnTableTask*>(task);
    tell_then_stay(own, write_removed(own.size));
}

void* unshare_files(void* task) {
    const auto& own = *static_cast<OwnTableTask*>(task);
    // Closes nothing (the range is past every descriptor) but makes the table its own.
    if (::syscall(SYS_close_range, ~0u, ~0u, CLOSE_RANGE_UNSHARE) != 0) tell_then_stay(own, errno);
    tell_then_stay(own, write_removed(own.size));
}

// A thread with a table of descriptors of its own, made by clone without CLONE_FILES ("clone") or
// made its own by close_range ("unshare"), writes `size` bytes into a removed file of the scratch
// folder and holds it. Prints "written" and ends well a second later; "refused E" when a step
// fails.
int own_files(const std::string& how, std::size_t size) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return 3;
    static OwnTableTask task;
    task = {size, done[1]};
    if (how == "clone") {
        constexpr std::size_t STACK = 1 << 20;
        auto* stack = static_cast<char*>(::mmap(nullptr, STACK, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
        if (stack == MAP_FAILED) return report(false, "");
        if (::clone(clone_without_files, stack + STACK, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM,
                    &task) < 0)
            return report(false, "");
    } else {
        pthread_t thread;
        if (const int e = ::pthread_create(&thread, nullptr, unshare_files, &task); e != 0) {
            errno = e;
            return report(false, "");
        }
    }
    int outcome = 0;
    if (::read(done[0], &outcome, sizeof outcome) != sizeof outcome) return 3;
    if (outcome != 0) {
        errno = outcome;
        return report(false, "");
    }
    std::printf("written\n");
    std::fflush(stdout);
    ::poll(nullptr, 0, 1000);
    return 0;
}

// fallocate of `size` bytes at `offset` of the open file: prints "allocated N" or "refused E",
// after `label` and a blank where it has one.
bool allocate_printed(int fd, std::size_t offset, std::size_t size, const char* label = nullptr) {
    const bool made = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0;
    const int error = errno;
    if (label != nullptr) std::printf("%s ", label);
    if (made)
        std::printf("allocated %zu\n", size);
    else
        std::printf("refused %d\n", error);
    std::fflush(stdout);
    return made;
}

// Two allocations of a run, the first held up in the kernel behind the lock of its file: its one
// child holds that lock, truncating the file of `amount` one-block extents it was given
// ("truncate"), or writing `amount` bytes to it from `source`, a file read from the disk one page
// at a time ("write"). The program's allocation of `first` bytes waits for the lock; the child's
// own of `second` bytes, in another file, comes once it has let go of it. The child prints "held
// N" with the milliseconds it held the lock (and "wrote N" with the bytes it wrote); each prints
// "allocated N" or "refused E" after "first" or "second"; the program waits for the child, keeps
// what it has for half a second and ends well.
int allocate_behind_lock(const std::string& holder, std::size_t amount, std::size_t first, std::size_t second,
                         const char* source) {
    const bool truncating = holder == "truncate";
    const int fd = ::open(scratch_file("locked").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return report(false, "");
    constexpr off_t BLOCK = 4096;
    for (std::size_t i = 0; truncating && i < amount; ++i)
        if (::fallocate(fd, 0, static_cast<off_t>(2 * i) * BLOCK, BLOCK) != 0) return report(false, "");
    const char* from = nullptr;
    if (!truncating) {
        const int in = ::open(source, O_RDONLY | O_CLOEXEC);
        void* mapped = in < 0 ? MAP_FAILED : ::mmap(nullptr, amount, PROT_READ, MAP_PRIVATE, in, 0);
        if (mapped == MAP_FAILED || ::madvise(mapped, amount, MADV_RANDOM) != 0) return report(false, "");
        from = static_cast<const char*>(mapped);
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 3;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return report(false, "");
    if (child == 0) {
        // Opened before, so that its allocation follows the lock's release at once.
        const int other = ::open(scratch_file("second").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (other < 0) ::_exit(report(false, ""));
        (void)!::write(ready[1], "r", 1);
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        std::size_t wrote = 0;
        if (truncating) {
            if (::ftruncate(fd, 0) != 0) ::_exit(report(false, ""));
        } else {
            for (ssize_t n = 0; wrote < amount && (n = ::write(fd, from + wrote, amount - wrote)) > 0;)
                wrote += static_cast<std::size_t>(n);
        }
        std::printf("held %ld\n", milliseconds_since(start));
        if (!truncating) std::printf("wrote %zu\n", wrote);
        std::fflush(stdout);
        allocate_printed(other, 0, second, "second");
        ::_exit(0);
    }
    char byte;
    if (::read(ready[0], &byte, 1) != 1) return 3;
    // The child is in its call, holding the file's lock, by then.
    ::poll(nullptr, 0, 100);
    allocate_printed(fd, truncating ? 0 : amount, first, "first");
    if (::waitpid(child, nullptr, 0) != child) return 3;
    ::poll(nullptr, 0, 500);
    return 0;
}

// Allocates `size` bytes in a file of its scratch folder, then, once it has removed that file
// ("freed") or not ("kept"), as many again in another: itself ("program") or its one child
// ("child"), while it waits for the child. Prints "allocated N" after each and "done" at the end;
// "refused E" when a step fails.
int allocate_twice(std::size_t size, const std::string& who, const std::string& first_file) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return 3;
    std::fflush(stdout);
    const pid_t child = who == "child" ? ::fork() : 0;
    if (child < 0) return report(false, "");
    const auto allocate = [&](const char* name) {
        const int fd = ::open(scratch_file(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return fd >= 0 && allocate_printed(fd, 0, size) ? fd : -1;
    };
    if (who == "child" && child == 0) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
        ::_exit(allocate("second") < 0 ? 3 : 0);
    }
    const int first = allocate("first");
    if (first < 0) return 0;
    if (first_file == "freed" && (::unlink(scratch_file("first").c_str()) != 0 || ::close(first) != 0))
        return report(false, "");
    if (who == "child") {
        (void)!::write(go[1], "g", 1);
        if (::waitpid(child, nullptr, 0) != child) return 3;
    } else if (allocate("second") < 0) {
        return 0;
    }
    std::printf("done\n");
    return 0;
}

// Leaves a file that only the keeper holds: it makes the file "dropped" of its scratch folder,
// `extents` blocks each an extent of its own (a hole after each), maps one page of it and reads
// it, waits for a look at its mappings to have found it, then removes, closes and unmaps it, and
// waits for a look to have found it unmapped. Then `then` follows: "write N", N bytes written into a new file of its scratch folder, then "written
// N"; "touch N", N bytes touched by it and by its one child (started first), both held for 1.5 s,
// then "touched N".
// "refused E" when a step fails.
int drop_mapped_file(long extents, const std::string& then, std::size_t size) {
    // The helper that touches memory too, started first: a fork waits while the kernel frees the file.
    int go[2];
    if (then == "touch" && ::pipe2(go, O_CLOEXEC) != 0) return 3;
    std::fflush(stdout);
    const pid_t helper = then == "touch" ? ::fork() : 0;
    if (helper < 0) return report(false, "");
    const auto touch = [&] {
        const bool touched = map_block(size, false) != nullptr;
        ::poll(nullptr, 0, 1500);
        return touched;
    };
    if (then == "touch" && helper == 0) {
        char byte;
        ::_exit(::read(go[0], &byte, 1) == 1 && touch() ? 0 : 3);
    }
    const std::string path = scratch_file("dropped");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return report(false, "");
    constexpr off_t BLOCK = 4096;
    for (long i = 0; i < extents; ++i)
        if (::fallocate(fd, 0, 2 * i * BLOCK, BLOCK) != 0) return report(false, "");
    void* page = ::mmap(nullptr, BLOCK, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return report(false, "");
    volatile char seen = *static_cast<const char*>(page);
    (void)seen;
    ::poll(nullptr, 0, 400);
    if (::unlink(path.c_str()) != 0 || ::close(fd) != 0 || ::munmap(page, BLOCK) != 0) return report(false, "");
    // Until a look has found it unmapped.
    ::poll(nullptr, 0, 300);
    if (then == "touch") {
        (void)!::write(go[1], "g", 1);
        if (!touch() || ::waitpid(helper, nullptr, 0) != helper) return report(false, "");
        std::printf("touched %zu\n", size);
        return 0;
    }
    const int out = ::open(scratch_file("written").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return report(false, "");
    const std::vector<char> chunk(1 << 20, 'w');
    for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(out, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0) return report(false, "");
        left -= static_cast<std::size_t>(n);
    }
    std::printf("written %zu\n", size);
    return 0;
}

// The probe reports on its standard output alone. Its standard error, where a sanitizer's runtime
// writes, goes to a file of its scratch folder, and so does that of every helper it starts, from
// their start: under Landlock a helper it starts cannot read its own /proc/self/maps (only the
// program's own /proc entry is readable), and the runtime warns that it does not know its stack.
// Its messages are not what the probe found.
void runtime_messages_aside() {
    const char* scratch = std::getenv("TMPDIR");
    if (!scratch) return;
    const std::string path = std::string(scratch) + "/probe-stderr";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::dup2(fd, 2);
    ::close(fd);
}

// The modes for the end of a run: what the host leaves after the answer, and who it signals.

// Makes the file "extents" of its scratch folder, `extents` blocks each an extent of its own (a
// hole after each), and holds it open; `removed`: removes it first, so that once killed, the
// program takes as long to end as the kernel takes to free that file; otherwise the file stays
// named, for whoever removes the scratch folder to free. Prints "holding PID SCRATCH" (its id as
// the host sees it) and waits to be ended; "refused E" when a step fails.
int hold_extents(long extents, bool removed) {
    const std::string scratch = std::getenv("TMPDIR"), path = scratch + "/extents";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return report(false, "");
    constexpr off_t BLOCK = 4096;
    for (long i = 0; i < extents; ++i)
        if (::fallocate(fd, 0, 2 * i * BLOCK, BLOCK) != 0) return report(false, "");
    if (removed && ::unlink(path.c_str()) != 0) return report(false, "");
    std::printf("holding %d %s\n", host_pid(), scratch.c_str());
    std::fflush(stdout);
    idle();
}

// A chain of three processes: the program, its child, and that child's child, which the middle
// one reaps when it ends. All wait to be ended.
int reaping_chain() {
    if (::fork() == 0) {
        if (::fork() == 0) idle();
        for (;;)
            if (::wait(nullptr) < 0 && errno == ECHILD) idle();
    }
    idle();
}

int ending_mode(const std::string& mode, int argc, char** argv) {
    if (mode == "hold-extents" && argc > 2) return hold_extents(std::atol(argv[2]), /*removed=*/true);
    if (mode == "leave-extents" && argc > 2) return hold_extents(std::atol(argv[2]), /*removed=*/false);
    if (mode == "reaping-chain") return reaping_chain();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    runtime_messages_aside();
    const std::string mode = argv[1];
    if (mode == "sleep-fork") {
        if (::fork() == 0) {
            std::printf("%d\n", host_pid());
            std::fflush(stdout);
        }
        idle();
    }
    if (mode == "alloc") {
        // Touches the block and holds it for the milliseconds asked, if any, then ends well.
        const std::size_t size = std::strtoull(argv[2], nullptr, 10);
        auto* block = static_cast<char*>(std::malloc(size));
        if (!block) {
            std::printf("failed\n");
            return 0;
        }
        std::memset(block, 1, size);
        if (argc > 3) ::poll(nullptr, 0, std::atoi(argv[3]));
        std::printf("allocated %d\n", block[size - 1]);
        return 0;
    }
    if (mode == "spin") {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
    }
    if (mode == "write") return try_write(argv[2]);
    if (mode == "write-tmp") return try_write(std::string(std::getenv("TMPDIR")) + "/inside");
    if (mode == "connect") {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return report(false, "");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return report(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connected");
    }
    if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        const int own = ::dirfd(dir);
        while (const dirent* item = ::readdir(dir)) {
            if (item->d_name[0] == '.' || std::atoi(item->d_name) == own) continue;
            std::printf("%s\n", item->d_name);
        }
        ::closedir(dir);
        return 0;
    }
    if (mode == "status") {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("NoNewPrivs:")) std::cout << line << "\n";
        return 0;
    }
    if (mode == "flood") {
        std::vector<char> chunk(1 << 16, 'f');
        std::size_t left = std::strtoull(argv[2], nullptr, 10);
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            if (::write(1, chunk.data(), n) != static_cast<ssize_t>(n)) return 3;
            left -= n;
        }
        return 0;
    }
    if (mode == "stdin") {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        unsigned long sum = 0;
        for (unsigned char c : all) sum = sum * 31 + c;
        std::printf("%zu %lu\n", all.size(), sum);
        return 0;
    }
    if (mode == "exit") return std::atoi(argv[2]);
    if (mode == "udp") {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return report(false, "");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return report(::sendto(s, "leak", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4, "sent");
    }
    if (mode == "unix") return unix_connect(argv[2], false);
    if (mode == "abstract") return unix_connect(argv[2], true);
    if (mode == "setsid") {
        // A helper in a session of its own; the first process waits (for the wall-clock kill) or leaves.
        int ready[2];
        if (::pipe(ready) != 0) return 3;
        if (::fork() == 0) {
            ::setsid();
            std::printf("%d\n", host_pid());
            std::fflush(stdout);
            ::close(ready[1]);
            idle();
        }
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);
        if (std::string(argv[2]) == "wait")
            idle();
        return 0;
    }
    if (mode == "shared-memory") {
        const std::size_t size = std::strtoull(argv[2], nullptr, 10);
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return report(false, "");
        std::memset(block, 1, size);
        return report(true, "touched");
    }
    if (mode == "chmod") return report(::chmod(argv[2], 0777) == 0, "changed");
    if (mode == "setxattr") return report(::setxattr(argv[2], "user.probe", "x", 1, 0) == 0, "changed");
    if (mode == "utimensat") {
        const timespec times[2] = {{1, 0}, {1, 0}};
        return report(::utimensat(AT_FDCWD, argv[2], times, 0) == 0, "changed");
    }
    if (mode == "truncate") {
        // Every way to cut a file short without opening it for writing.
        if (::truncate(argv[2], 0) == 0) return report(true, "truncated");
        if (const int fd = ::open(argv[2], O_RDONLY | O_TRUNC); fd >= 0) return report(true, "truncated by open");
        open_how how{};
        how.flags = O_RDONLY | O_TRUNC;
        if (::syscall(SYS_openat2, AT_FDCWD, argv[2], &how, sizeof how) >= 0) return report(true, "truncated by openat2");
        return report(false, "");
    }
    if (mode == "namespaces") {
        for (const char* kind : {"user", "pid", "net", "ipc"}) {
            char link[128] = {};
            if (::readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof link - 1) < 0) return 3;
            std::printf("%s\n", link);
        }
        return 0;
    }
    if (mode == "kill") return report(::kill(std::atoi(argv[2]), SIGUSR1) == 0, "sent");
    if (mode == "read") {
        const int fd = ::open(argv[2], O_RDONLY);
        if (fd < 0) return report(false, "");
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        return report(n >= 0, ("read " + std::to_string(n)).c_str());
    }
    if (mode == "devnull") {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        return report(in >= 0 && out >= 0 && ::write(out, "x", 1) == 1, "opened");
    }
    if (mode == "call") return call(argv[2], argc > 3 ? argv[3] : "");
    if (mode == "process") return on_process(argv[2], std::atoi(argv[3]));
    if (mode == "open-mode3") return open_mode3(argv[2]);
    if (mode == "openat2") {
        open_how how{};
        how.flags = O_RDONLY;
        return report(::syscall(SYS_openat2, AT_FDCWD, argv[2], &how, sizeof how) >= 0, "opened");
    }
    if (mode == "setflags") return set_flags(argv[2], false);
    if (mode == "fat-attributes" || mode == "verity") {
        // A chmod on vfat; a file read-only for good on ext4 and btrfs.
        const int fd = open_read(argv[2]);
        if (fd < 0) return 0;
        std::uint32_t read_only = 1;
        fsverity_enable_arg verity{};
        verity.version = 1;
        verity.hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
        verity.block_size = 4096;
        const long r = mode == "verity" ? ::syscall(SYS_ioctl, fd, FS_IOC_ENABLE_VERITY, &verity)
                                        : ::syscall(SYS_ioctl, fd, FAT_IOCTL_SET_ATTRIBUTES, &read_only);
        return report(r == 0, "changed");
    }
    if (mode == "fssetxattr") return set_flags(argv[2], true);
    if (mode == "shm-write") {
        void* at = ::shmat(std::atoi(argv[2]), nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return report(false, "");
        std::memcpy(at, "overwritten", 12);
        return report(true, "written");
    }
    if (mode == "sigio-owner") {
        // Asks for SIGIO to go to another process, the command with its upper bits set.
        int ends[2];
        if (::pipe(ends) != 0) return 3;
        return report(::syscall(SYS_fcntl, ends[0], HIGH_BITS | F_SETOWN, std::atol(argv[2])) == 0, "owner set");
    }
    if (mode == "helpers" || mode == "spawned" || mode == "threads")
        return start_helpers(mode, std::atoi(argv[2]), argv[0]);
    if (mode == "pause") ready_then_stay(std::atoi(argv[2]));
    if (mode == "idle") idle();
    if (mode == "hold") return hold(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    if (mode == "pipes") return fill_pipes();
    if (mode == "share") return share(std::strtoull(argv[2], nullptr, 10));
    if (mode == "scratch")
        return fill_scratch(std::strtoull(argv[2], nullptr, 10), std::string(argv[3]) == "unlinked",
                            argc > 4 ? std::atoi(argv[4]) : 0);
    if (mode == "hog") return hog(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (mode == "pin") return pin(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]), argv[5]);
    if (mode == "hold-files") {
        const std::string made = argv[2], kept = argv[3], mapping = argv[4];
        return hold_files({made == "fallocated", kept == "removed", mapping == "shared"},
                          std::strtoull(argv[5], nullptr, 10), std::strtoull(argv[6], nullptr, 10),
                          argc > 7 ? argv[7] : "program");
    }
    if (mode == "sparse")
        return sparse_file(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4]);
    if (mode == "slow-to-end") return slow_to_end(argv[2]);
    if (mode == "allocate") return allocate_files(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    if (mode == "join") return join_thread();
    if (mode == "mappings") return many_mappings(std::strtoull(argv[2], nullptr, 10));
    if (mode == "slow-count")
        return slow_to_count(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4],
                             std::strtoull(argv[5], nullptr, 10), argc > 6 ? argv[6] : nullptr);
    if (mode == "own-files") return own_files(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "behind-lock")
        return allocate_behind_lock(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                                    std::strtoull(argv[5], nullptr, 10), argc > 6 ? argv[6] : nullptr);
    if (mode == "drop-mapped")
        return drop_mapped_file(std::atol(argv[2]), argv[3], std::strtoull(argv[4], nullptr, 10));
    if (mode == "allocate-twice") return allocate_twice(std::strtoull(argv[2], nullptr, 10), argv[3], argv[4]);
    if (mode == "abort") {
        // As the preview program does: standard error to the null device, then a failure that
        // writes to it before it aborts.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        std::fputs("terminate called after throwing an instance of 'std::bad_alloc'\n", stderr);
        std::abort();
    }
    if (const int ended = ending_mode(mode, argc, argv); ended >= 0) return ended;
    return 2;
}
