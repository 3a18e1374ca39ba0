/* Preloaded into a program, kills it (SIGKILL, as kill -9 would) the moment it would rename
 * anything onto a name whose last component is QV_KILL_AT_RENAME: a run cut at one exact step,
 * such as after one piece of a set took its name and before the next did. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void kill_if_named(const char* to) {
    const char* name = getenv("QV_KILL_AT_RENAME");
    if (name == NULL || *name == '\0' || to == NULL) return;
    const char* slash = strrchr(to, '/');
    if (strcmp(slash ? slash + 1 : to, name) == 0) kill(getpid(), SIGKILL);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    kill_if_named(to);
    return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return renameat2(from_dir, from, to_dir, to, 0);
}

int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }
