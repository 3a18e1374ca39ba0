#include "platform/sandbox/tasks.h"

#include <cerrno>
#include <cstring>

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/sandbox/plan.h"
#include "platform/sandbox/proc.h"
#include "platform/sandbox/syscalls.h"
#include "platform/unique_fd.h"

namespace qv::platform {

namespace {

// The notification and the answer as this kernel sizes them (at least as the headers do), in
// buffers of the keeper's stack.
constexpr std::size_t NOTICE_BUFFER = 256;

bool kernel_at_least(unsigned major, unsigned minor) {
    utsname names{};
    if (::uname(&names) != 0) return false;
    const char* text = names.release;
    const auto have_major = static_cast<unsigned>(parse_number(text));
    if (*text == '.') ++text;
    const auto have_minor = static_cast<unsigned>(parse_number(text));
    return have_major > major || (have_major == major && have_minor >= minor);
}

bool notice_sizes_fit() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
    return sizes.seccomp_notif <= NOTICE_BUFFER && sizes.seccomp_notif_resp <= NOTICE_BUFFER;
}

// A message of one byte with room for one descriptor.
struct DescriptorMessage {
    DescriptorMessage() {
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 'L';
    iovec part{&byte, 1};
    msghdr message{};
};

// Whether the kernel gives this process a notification listener: it refuses a second one (EBUSY)
// where a filter above already has one, as in a container whose manager answers some calls.
bool listener_allowed() {
    const pid_t child = raw_fork(0);
    if (child == 0) {
        sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog filter{1, &allow_all};
        const bool made = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter) >= 0;
        ::_exit(made ? 0 : 1);
    }
    return child > 0 && wait_child(child) == 0;
}

}  // namespace

bool task_bound_available() {
    static const bool available =
        kernel_at_least(5, 5) && notice_sizes_fit() && run_listing_available() && listener_allowed();
    return available;
}

Result<std::vector<sock_filter>> make_task_filter() {
    if (!task_bound_available()) return std::vector<sock_filter>{};
    const SeccompContext ctx = QV_TRY(seccomp_context(SCMP_ACT_ALLOW));
    // A call of another architecture could make a task unseen.
    int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
    for (const int nr : {SCMP_SYS(clone), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(fallocate)})
        if (r == 0) r = seccomp_rule_add(ctx.get(), SCMP_ACT_NOTIFY, nr, 0);
    if (r == 0) r = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // libseccomp refuses notifications where the kernel has none.
    if (r == -EOPNOTSUPP) return std::vector<sock_filter>{};
    if (r != 0) return fail(step_failed("seccomp_rule_add", -r));
    return filter_as_bpf(ctx.get());
}

TaskHandOver hand_over_task_listener(const sock_fprog& filter, int socket) {
    const int listener = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    if (listener < 0) return TaskHandOver::Refused;
    DescriptorMessage sending;
    cmsghdr* rights = CMSG_FIRSTHDR(&sending.message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &listener, sizeof listener);
    const bool sent = ::sendmsg(socket, &sending.message, MSG_NOSIGNAL) == 1;
    ::close(listener);
    return sent ? TaskHandOver::Sent : TaskHandOver::Failed;
}

int receive_task_listener(int socket) {
    DescriptorMessage received;
    ssize_t n;
    do n = ::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    const cmsghdr* rights = n == 1 ? CMSG_FIRSTHDR(&received.message) : nullptr;
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS || rights->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
    int listener;
    std::memcpy(&listener, CMSG_DATA(rights), sizeof listener);
    return listener;
}

bool receive_request(int listener, ListenerRequest& request) {
    alignas(seccomp_notif) unsigned char notice_bytes[NOTICE_BUFFER] = {};
    auto* notice = reinterpret_cast<seccomp_notif*>(notice_bytes);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notice) != 0) return false;
    request.id = notice->id;
    request.task = static_cast<pid_t>(notice->pid);
    // fallocate(fd, mode, offset, length); the filter sends only calls of this architecture.
    request.allocation = notice->data.nr == SYS_fallocate;
    request.bytes = request.allocation ? notice->data.args[3] : 0;
    return true;
}

void answer_request(int listener, const ListenerRequest& request, int error) {
    alignas(seccomp_notif_resp) unsigned char answer_bytes[NOTICE_BUFFER] = {};
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(answer_bytes);
    answer->id = request.id;
    if (error == 0)
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
        answer->error = -error;
    // A task killed while it waited has no answer to take.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
}

bool still_asking(int listener, const ListenerRequest& request) {
    std::uint64_t id = request.id;
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// Only one task can ask at a time while a new one may still come: a task is let through only
// when it is the run's only task, so the next request comes from it (its call has returned) or
// from the task it made (which is in /proc by then), and the count sees every task there is.
void answer_task_request(int listener, const ListenerRequest& request) {
    const RunProcesses run = list_run_processes();
    answer_request(listener, request, run.complete && run.tasks < RUN_TASKS ? 0 : EAGAIN);
}

}  // namespace qv::platform
