/*
 * Builds a Landlock ruleset fitted to the kernel's ABI and puts the calling thread under it. A
 * ruleset first names the rights it handles, which are then denied everywhere, and each path rule
 * hands some of them back for one file or folder tree. The ABI number decides which rights can be
 * named at all, so it is needed before the ruleset is made. The rules hold open handles rather
 * than path text, and restricting comes last, once they are in place.
 */
#include "platform/sandbox/landlock.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sandbox/plan.h"

namespace qv::platform {

namespace {

// Landlock rights by their ABI bits; the kernel headers of older systems lack the newer ones.
constexpr std::uint64_t FS_EXECUTE = 1ull << 0;
constexpr std::uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t FS_READ_FILE = 1ull << 2;
constexpr std::uint64_t FS_READ_DIR = 1ull << 3;
constexpr std::uint64_t FS_REMOVE_DIR = 1ull << 4;
constexpr std::uint64_t FS_REMOVE_FILE = 1ull << 5;
// Seven adjacent bits, 6 to 12, one for each kind of file that can be created.
constexpr std::uint64_t FS_MAKE_ALL = 0x7Full << 6;  // char, dir, reg, sock, fifo, block, sym
constexpr std::uint64_t FS_REFER = 1ull << 13;       // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ull << 14;    // ABI 3
constexpr std::uint64_t NET_BIND_TCP = 1ull << 0;    // ABI 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ull << 1;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX = 1ull << 0;  // ABI 6
constexpr std::uint64_t SCOPE_SIGNAL = 1ull << 1;
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | (1ull << 15);
constexpr std::uint64_t FS_READ_RIGHTS = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
// Packed to 12 bytes like the kernel's own struct; unpacked it would be padded to 16.
struct PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

// What the child reads besides its input: the system's programs and libraries, the loader's
// cache, time zones and the processor list.
constexpr const char* SYSTEM_READABLE[] = {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/bin", "/sbin",
                                           "/etc/ld.so.cache", "/etc/localtime", "/sys/devices/system/cpu",
                                           "/dev/zero", "/dev/urandom", "/dev/random"};

Status add_path_rule(int ruleset, const char* path, std::uint64_t rights) {
    const int opened = ::open(path, O_PATH | O_CLOEXEC);
    if (opened < 0) return {};  // what is not there needs no rule
    const Fd at(opened);
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return fail(step_failed("fstat", errno));
    // The kernel refuses folder rights on a file with EINVAL. For /etc/ld.so.cache the read rights
    // 13 (bits 0, 2, 3) become 5, without FS_READ_DIR.
    if (!S_ISDIR(st.st_mode)) rights &= FS_FILE_RIGHTS;
    PathBeneathAttr beneath{rights, at.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
        return fail(step_failed("landlock_add_rule", errno));
    return {};
}

}  // namespace

int landlock_abi() {
    // With a null attribute, size 0 and the version flag, the call returns the ABI number instead
    // of a descriptor.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

Result<Fd> make_ruleset(int abi, const std::filesystem::path& scratch, const std::filesystem::path& program_folder,
                        const std::vector<std::filesystem::path>& readable) {
    if (abi < 1) return Fd{};
    std::uint64_t write_rights = FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_ALL;
    // Without this right handled and granted, Landlock refuses renames and links from one folder
    // to another, even within the scratch folder.
    if (abi >= 2) write_rights |= FS_REFER;
    if (abi >= 3) write_rights |= FS_TRUNCATE;
    const std::uint64_t all_rights = write_rights | FS_READ_RIGHTS;
    // No rule below grants a TCP right, so handling them denies every TCP bind and connect.
    RulesetAttr attr{all_rights, abi >= 4 ? NET_BIND_TCP | NET_CONNECT_TCP : 0,
                     abi >= 6 ? SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL : 0};
    // Covers just the fields the ABI knows: 8 bytes for ABI 1 to 3, 16 for 4 and 5, 24 from 6.
    const std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    Fd ruleset = QV_TRY(above_stdio(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)),
                                    "landlock_create_ruleset"));
    QV_TRY(add_path_rule(ruleset.get(), scratch.c_str(), all_rights));
    // A rule may grant only handled rights, so truncation is masked out below ABI 3.
    QV_TRY(add_path_rule(ruleset.get(), "/dev/null", FS_READ_FILE | FS_WRITE_FILE | (write_rights & FS_TRUNCATE)));
    for (const char* path : SYSTEM_READABLE) QV_TRY(add_path_rule(ruleset.get(), path, FS_READ_RIGHTS));
    if (!program_folder.empty()) QV_TRY(add_path_rule(ruleset.get(), program_folder.c_str(), FS_READ_RIGHTS));
    // No execute right here: these paths can be read but not run by this rule.
    for (const auto& path : readable) QV_TRY(add_path_rule(ruleset.get(), path.c_str(), FS_READ_FILE | FS_READ_DIR));
    return ruleset;
}

bool restrict_to_ruleset(int ruleset) {
    const int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (self >= 0) {
        PathBeneathAttr beneath{FS_READ_FILE | FS_READ_DIR, self};
        ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        ::close(self);
    }
    // Needs no_new_privs or CAP_SYS_ADMIN, and cannot be undone; only this call decides the
    // result, not the /proc rule above.
    return ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}

}  // namespace qv::platform
