#include "platform/sandbox/syscalls.h"

#include <cerrno>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/fs.h>
#include <linux/fsverity.h>
#include <linux/msdos_fs.h>
#include <linux/sockios.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/sandbox/plan.h"
#include "platform/unique_fd.h"

namespace qv::platform {

namespace {

// Stands for the program's process id in the filter until the program knows it.
constexpr std::uint64_t OWN_PID_MARK = 0x7A5C0DE1;

// The new syscalls that older headers and libseccomp tables lack; numbered alike on every
// architecture.
constexpr int NR_FCHMODAT2 = 452;
constexpr int NR_SETXATTRAT = 463;
constexpr int NR_REMOVEXATTRAT = 466;

// What a rule looks at in one argument.
enum class Match : std::uint8_t { Any, Masked, OwnPid, Zero, AboveOwnPid, BelowOwnPid };

struct Arg {
    Match match = Match::Any;
    unsigned index = 0;
    std::uint64_t mask = 0, value = 0;
};

// A call, or a call with one argument so, that passes (refusal 0) or fails with that errno. The
// rules of one call never overlap: which one holds never depends on libseccomp's order.
struct Rule {
    int call;
    int refusal = 0;
    Arg arg = {};
};

constexpr Rule pass(int call, Arg arg = {}) { return {call, 0, arg}; }
constexpr Rule refuse(int call, int code, Arg arg = {}) { return {call, code, arg}; }

// The argument's bits under `mask` equal `value`.
constexpr Arg flags(unsigned index, std::uint64_t mask, std::uint64_t value) {
    return {Match::Masked, index, mask, value};
}
// ioctl and fcntl commands are 32-bit: the kernel drops the upper half of the argument, so the
// filter compares the lower half alone.
constexpr Arg command(unsigned index, std::uint64_t value) { return flags(index, 0xFFFF'FFFFull, value); }
// mmap's kind of mapping: its type (private, shared) and whether it is anonymous.
constexpr Arg mapping(std::uint64_t kind) { return flags(3, MAP_TYPE | MAP_ANONYMOUS, kind); }
constexpr Arg own_pid(unsigned index) { return {Match::OwnPid, index}; }
constexpr Arg zero(unsigned index) { return {Match::Zero, index}; }
constexpr Arg above_own_pid(unsigned index) { return {Match::AboveOwnPid, index}; }
constexpr Arg below_own_pid(unsigned index) { return {Match::BelowOwnPid, index}; }

constexpr std::uint64_t NEW_NAMESPACES = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                         CLONE_NEWPID | CLONE_NEWNET;
constexpr std::uint64_t READ_ONLY_TRUNCATE = O_RDONLY | O_TRUNC;
// What clone's flags say of the new task's process, table of descriptors and namespaces: a thread
// shares the program's table (the C library's threads always do), for a count reads the table of
// one task of each process. Every other mix fails as missing.
constexpr std::uint64_t CLONE_KIND = NEW_NAMESPACES | CLONE_THREAD | CLONE_FILES;

// What the preview program (tools/quarvel-preview) and bsdtar call while a preview runs: every
// kind of preview and thumbnail (text, image, audio and PDF facts; ZIP, 7z, tar and single
// streams; encrypted entries with right and wrong passwords; RAR, CAB and ISO members through
// bsdtar, their first part and their links; a joined volume set), traced with strace -f in the
// release and the sanitized builds, with and without namespaces. Checked on Debian 12: glibc 2.36,
// bsdtar 3.6.2 (libarchive 3.6.2), Linux 6.18. Another C library or bsdtar may need a row more.
// Left out on purpose: openat2 and clone3, whose flags a filter cannot read (the C library then
// takes openat and clone), and a thread with a table of descriptors of its own (CLONE_KIND).
constexpr Rule ALLOWED[] = {
    // Memory: private mappings, and shared ones of files only (the C library's gconv cache, read
    // only; a tarball's image in a file of the scratch folder). Shared anonymous memory, which
    // keeps every page written to it while one page stays mapped, is refused below.
    pass(SCMP_SYS(brk)),
    pass(SCMP_SYS(mmap), mapping(MAP_PRIVATE)),
    pass(SCMP_SYS(mmap), mapping(MAP_PRIVATE | MAP_ANONYMOUS)),
    pass(SCMP_SYS(mmap), mapping(MAP_SHARED)),
    pass(SCMP_SYS(munmap)),
    pass(SCMP_SYS(mremap)),
    pass(SCMP_SYS(mprotect)),
    pass(SCMP_SYS(madvise)),                  // malloc gives memory back
    // The C library's start and upkeep.
    pass(SCMP_SYS(arch_prctl)),               // the loader sets the thread pointer
    pass(SCMP_SYS(set_tid_address)),
    pass(SCMP_SYS(set_robust_list)),
    pass(SCMP_SYS(rseq)),
    pass(SCMP_SYS(futex)),
    pass(SCMP_SYS(getrandom)),                // malloc's and the temporary names' randomness
    pass(SCMP_SYS(access)),                   // the loader looks for /etc/ld.so.preload
    pass(SCMP_SYS(rt_sigaction)),             // bsdtar's start; abort()
    pass(SCMP_SYS(rt_sigprocmask)),
    pass(SCMP_SYS(rt_sigreturn)),             // the end of a signal handler
    pass(SCMP_SYS(restart_syscall)),          // a wait the kernel interrupted goes on
    pass(SCMP_SYS(exit_group)),
    pass(SCMP_SYS(exit)),                     // a thread's end
    pass(SCMP_SYS(getpid)),                   // abort() signals itself
    pass(SCMP_SYS(gettid)),
    pass(SCMP_SYS(geteuid)),                  // the temporary root's name; bsdtar
    pass(SCMP_SYS(clock_gettime)),            // where the vDSO does not answer (the sanitizer's own calls)
    pass(SCMP_SYS(time)),                     // bsdtar, likewise
    pass(SCMP_SYS(clock_nanosleep)),          // the pause between tries of a busy file
    pass(SCMP_SYS(prlimit64), zero(0)),       // the C library reads its stack limit
    pass(SCMP_SYS(prlimit64), own_pid(0)),
    // Files: the input, the scratch folder (Landlock keeps writes there), the system's libraries.
    // Below Landlock ABI 3 a read-only open must not truncate (see TRUNCATION below).
    pass(SCMP_SYS(openat), flags(2, O_ACCMODE, O_WRONLY)),
    pass(SCMP_SYS(openat), flags(2, O_ACCMODE, O_RDWR)),
    pass(SCMP_SYS(read)),
    pass(SCMP_SYS(pread64)),
    pass(SCMP_SYS(write)),
    pass(SCMP_SYS(lseek)),
    pass(SCMP_SYS(close)),
    pass(SCMP_SYS(newfstatat)),
    pass(SCMP_SYS(readlink)),                 // a link member's target
    pass(SCMP_SYS(getdents64)),               // finding bsdtar's files; emptying a folder to remove it
    pass(SCMP_SYS(mkdir)),
    pass(SCMP_SYS(rmdir)),
    pass(SCMP_SYS(unlink)),
    pass(SCMP_SYS(unlinkat)),
    pass(SCMP_SYS(symlink)),                  // bsdtar makes a link member
    pass(SCMP_SYS(linkat)),                   // bsdtar makes a hard-link member
    pass(SCMP_SYS(chdir)),                    // bsdtar -C
    pass(SCMP_SYS(umask)),                    // bsdtar
    pass(SCMP_SYS(fcntl), command(1, F_GETFD)),  // bsdtar
    pass(SCMP_SYS(fcntl), command(1, F_GETFL)),  // fdopendir()
    pass(SCMP_SYS(fcntl), command(1, F_SETFD)),  // fdopendir()
    pass(SCMP_SYS(fcntl), command(1, F_DUPFD_CLOEXEC)),  // a tar image too large for memory, mapped
    pass(SCMP_SYS(ftruncate)),
    pass(SCMP_SYS(dup2)),                     // standard error to /dev/null; bsdtar's pipes
    pass(SCMP_SYS(dup)),                      // the listing of a folder being emptied (fdopendir)
    // The one process it starts, bsdtar: its pipes, its start, its end.
    pass(SCMP_SYS(pipe2)),
    pass(SCMP_SYS(poll)),
    pass(SCMP_SYS(clone), flags(0, CLONE_KIND, 0)),  // a process, never new namespaces
    pass(SCMP_SYS(clone), flags(0, CLONE_KIND, CLONE_FILES)),  // a process that shares the table
    pass(SCMP_SYS(clone), flags(0, CLONE_KIND, CLONE_THREAD | CLONE_FILES)),  // a thread, as the C library makes one
    pass(SCMP_SYS(fork)),
    pass(SCMP_SYS(vfork)),
    pass(SCMP_SYS(prctl), command(0, PR_SET_PDEATHSIG)),  // bsdtar ends with the program
    pass(SCMP_SYS(getppid)),                  // and starts only while the program lives
    pass(SCMP_SYS(setsid)),                   // bsdtar leads a session of its own
    // bsdtar starts with no other descriptor; a table of a thread's own is refused as clone's is.
    pass(SCMP_SYS(close_range), flags(2, CLOSE_RANGE_UNSHARE, 0)),
    pass(SCMP_SYS(execve)),
    pass(SCMP_SYS(wait4)),                    // its own children only
    // Signals to itself alone: abort(). Its children end when their output is closed.
    pass(SCMP_SYS(tgkill), own_pid(0)),
    pass(SCMP_SYS(kill), own_pid(0)),
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own runtime: /proc/self files by open(), and their signal stack.
    pass(SCMP_SYS(open), flags(1, O_ACCMODE, O_WRONLY)),
    pass(SCMP_SYS(open), flags(1, O_ACCMODE, O_RDWR)),
    pass(SCMP_SYS(sigaltstack)),
#endif
};

// Refused for a reason the caller is told.
constexpr Rule REFUSED[] = {
    // No shared anonymous memory (see the rows of mmap above).
    refuse(SCMP_SYS(mmap), EPERM, mapping(MAP_SHARED | MAP_ANONYMOUS)),
    refuse(SCMP_SYS(mmap), EPERM, mapping(MAP_SHARED_VALIDATE | MAP_ANONYMOUS)),
    // No socket of any kind.
    refuse(SCMP_SYS(socket), EACCES),
    refuse(SCMP_SYS(socketpair), EACCES),
    // No change of a file's mode, owner, extended attributes, times or flags.
    refuse(SCMP_SYS(chmod), EPERM),
    refuse(SCMP_SYS(fchmod), EPERM),          // the removal of a folder opens it to its owner first: harmless
    refuse(SCMP_SYS(fchmodat), EPERM),
    refuse(NR_FCHMODAT2, EPERM),
    refuse(SCMP_SYS(chown), EPERM),
    refuse(SCMP_SYS(fchown), EPERM),
    refuse(SCMP_SYS(lchown), EPERM),
    refuse(SCMP_SYS(fchownat), EPERM),
    refuse(SCMP_SYS(setxattr), EPERM),
    refuse(SCMP_SYS(lsetxattr), EPERM),
    refuse(SCMP_SYS(fsetxattr), EPERM),
    refuse(SCMP_SYS(removexattr), EPERM),
    refuse(SCMP_SYS(lremovexattr), EPERM),
    refuse(SCMP_SYS(fremovexattr), EPERM),
    refuse(NR_SETXATTRAT, EPERM),
    refuse(NR_REMOVEXATTRAT, EPERM),
    refuse(SCMP_SYS(utime), EPERM),
    refuse(SCMP_SYS(utimes), EPERM),
    refuse(SCMP_SYS(utimensat), EPERM),      // bsdtar sets an extracted member's times: it goes on
    refuse(SCMP_SYS(futimesat), EPERM),
    refuse(SCMP_SYS(ioctl), EPERM, command(1, FS_IOC_SETFLAGS)),
    refuse(SCMP_SYS(ioctl), EPERM, command(1, FS_IOC32_SETFLAGS)),
    refuse(SCMP_SYS(ioctl), EPERM, command(1, FS_IOC_FSSETXATTR)),
    refuse(SCMP_SYS(ioctl), EPERM, command(1, FAT_IOCTL_SET_ATTRIBUTES)),  // a chmod on vfat
    refuse(SCMP_SYS(ioctl), EPERM, command(1, FS_IOC_ENABLE_VERITY)),      // read-only for good
    // No lock or lease (record locks and leases are fcntl commands left out above): none is
    // needed, and one on the previewed file would stall its other users. ENOLCK, as where a file
    // system keeps no locks, so the temporary root and held files go on without theirs.
    refuse(SCMP_SYS(flock), ENOLCK),
    // No SIGIO to another process.
    refuse(SCMP_SYS(fcntl), EPERM, command(1, F_SETOWN)),
    refuse(SCMP_SYS(fcntl), EPERM, command(1, F_SETOWN_EX)),
    refuse(SCMP_SYS(ioctl), EPERM, command(1, FIOSETOWN)),
    refuse(SCMP_SYS(ioctl), EPERM, command(1, SIOCSPGRP)),
    // No open with access mode 3 (neither read nor write, for ioctls only), which asks Landlock for
    // no right.
    refuse(SCMP_SYS(openat), EACCES, flags(2, O_ACCMODE, O_ACCMODE)),
    refuse(SCMP_SYS(open), EACCES, flags(1, O_ACCMODE, O_ACCMODE)),
    // Truncation by path, which Landlock covers only from ABI 3: refused on every ABI, no preview
    // truncates a file.
    refuse(SCMP_SYS(truncate), EACCES),
    // No signal to, and no tracing of, another process.
    refuse(SCMP_SYS(kill), EPERM, above_own_pid(0)),
    refuse(SCMP_SYS(kill), EPERM, below_own_pid(0)),
    refuse(SCMP_SYS(tgkill), EPERM, above_own_pid(0)),
    refuse(SCMP_SYS(tgkill), EPERM, below_own_pid(0)),
    refuse(SCMP_SYS(tkill), EPERM),
    refuse(SCMP_SYS(rt_sigqueueinfo), EPERM),
    refuse(SCMP_SYS(rt_tgsigqueueinfo), EPERM),
    refuse(SCMP_SYS(pidfd_send_signal), EPERM),
    refuse(SCMP_SYS(ptrace), EPERM),
    refuse(SCMP_SYS(process_vm_readv), EPERM),
    refuse(SCMP_SYS(process_vm_writev), EPERM),
};

// Read-only opens: below Landlock ABI 3 one with O_TRUNC would cut a readable file short, and
// Landlock lets it through.
constexpr Rule READ_ONLY_OPENS[] = {
    pass(SCMP_SYS(openat), flags(2, O_ACCMODE, O_RDONLY)),
#if defined(__SANITIZE_ADDRESS__)
    pass(SCMP_SYS(open), flags(1, O_ACCMODE, O_RDONLY)),
#endif
};
constexpr Rule TRUNCATION[] = {
    pass(SCMP_SYS(openat), flags(2, O_ACCMODE | O_TRUNC, O_RDONLY)),
    refuse(SCMP_SYS(openat), EACCES, flags(2, O_ACCMODE | O_TRUNC, READ_ONLY_TRUNCATE)),
#if defined(__SANITIZE_ADDRESS__)
    pass(SCMP_SYS(open), flags(1, O_ACCMODE | O_TRUNC, O_RDONLY)),
#endif
    refuse(SCMP_SYS(open), EACCES, flags(1, O_ACCMODE | O_TRUNC, READ_ONLY_TRUNCATE)),
};

scmp_arg_cmp comparison(const Arg& arg) {
    switch (arg.match) {
    case Match::Masked: return {arg.index, SCMP_CMP_MASKED_EQ, arg.mask, arg.value};
    case Match::OwnPid: return {arg.index, SCMP_CMP_EQ, OWN_PID_MARK, 0};
    case Match::Zero: return {arg.index, SCMP_CMP_EQ, 0, 0};
    case Match::AboveOwnPid: return {arg.index, SCMP_CMP_GT, OWN_PID_MARK, 0};
    case Match::BelowOwnPid: return {arg.index, SCMP_CMP_LT, OWN_PID_MARK, 0};
    case Match::Any: break;
    }
    return {};
}

}  // namespace

Result<SeccompContext> seccomp_context(std::uint32_t default_action) {
    SeccompContext ctx(seccomp_init(default_action), &seccomp_release);
    if (!ctx) return fail(step_failed("seccomp_init", ENOMEM));
    return ctx;
}

Result<std::vector<sock_filter>> make_syscall_filter(int landlock_abi, bool allocations_answered) {
    // Only the native architecture: libseccomp's filter kills a call made by any other.
    const SeccompContext ctx = QV_TRY(seccomp_context(SCMP_ACT_ERRNO(ENOSYS)));
    const auto add = [&](const Rule& rule) -> Status {
        // A call this architecture lacks needs no rule.
        if (rule.call < 0) return {};
        const std::uint32_t action = rule.refusal == 0 ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(rule.refusal);
        const scmp_arg_cmp arg = comparison(rule.arg);
        const int r = rule.arg.match == Match::Any
                          ? seccomp_rule_add_array(ctx.get(), action, rule.call, 0, nullptr)
                          : seccomp_rule_add_array(ctx.get(), action, rule.call, 1, &arg);
        if (r != 0) return fail(step_failed(fmt::format("seccomp_rule_add {}", rule.call), -r));
        return {};
    };
    for (const Rule& rule : ALLOWED) QV_TRY(add(rule));
    for (const Rule& rule : REFUSED) QV_TRY(add(rule));
    // A tarball's image too large for memory, in a file of its own: its blocks are allocated only
    // once the keeper has weighed them (tasks.h). Where no keeper answers, as if the file system
    // could not allocate ahead: the preview program then grows a sparse file.
    QV_TRY(add(allocations_answered ? pass(SCMP_SYS(fallocate)) : refuse(SCMP_SYS(fallocate), EOPNOTSUPP)));
    if (landlock_abi < 3)
        for (const Rule& rule : TRUNCATION) QV_TRY(add(rule));
    else
        for (const Rule& rule : READ_ONLY_OPENS) QV_TRY(add(rule));

    return filter_as_bpf(ctx.get());
}

Result<std::vector<sock_filter>> filter_as_bpf(scmp_filter_ctx ctx) {
    const Fd file(static_cast<int>(::syscall(SYS_memfd_create, "seccomp", MFD_CLOEXEC)));
    if (file.get() < 0) return fail(step_failed("memfd_create", errno));
    if (const int r = seccomp_export_bpf(ctx, file.get()); r != 0) return fail(step_failed("seccomp_export_bpf", -r));
    const off_t bytes = ::lseek(file.get(), 0, SEEK_END);
    if (bytes <= 0 || bytes % static_cast<off_t>(sizeof(sock_filter)) != 0)
        return fail(step_failed("seccomp_export_bpf", EINVAL));
    std::vector<sock_filter> program(static_cast<std::size_t>(bytes) / sizeof(sock_filter));
    if (::pread(file.get(), program.data(), static_cast<std::size_t>(bytes), 0) != bytes)
        return fail(step_failed("seccomp_export_bpf", errno));
    return program;
}

void name_own_pid(sock_fprog& filter) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (unsigned short i = 0; i < filter.len; ++i)
        if (filter.filter[i].k == OWN_PID_MARK) filter.filter[i].k = pid;
}

}  // namespace qv::platform
