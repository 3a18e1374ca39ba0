/* Preloaded into a program, kills it (SIGKILL, as kill -9 would) the moment it would rename
 * anything onto a name whose last component is QV_KILL_AT_RENAME: a run cut at one exact step,
 * such as after one piece of a set took its name and before the next did.
 * With QV_PAUSE_AT_RENAME and QV_PAUSE_FLAG instead, it pauses there: it makes the file
 * QV_PAUSE_FLAG and goes on once that file is gone (the first time only), so that a test changes
 * the world (turns the drive read-only) at that very step, however slow the machine. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int names(const char* variable, const char* to) {
    const char* name = getenv(variable);
    if (name == NULL || *name == '\0' || to == NULL) return 0;
    const char* slash = strrchr(to, '/');
    return strcmp(slash ? slash + 1 : to, name) == 0;
}

static void pause_while_flagged(void) {
    const char* flag = getenv("QV_PAUSE_FLAG");
    if (flag == NULL || *flag == '\0') return;
    const int made = (int)syscall(SYS_openat, AT_FDCWD, flag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) return;
    close(made);
    const struct timespec tick = {0, 10 * 1000 * 1000};
    while (access(flag, F_OK) == 0) nanosleep(&tick, NULL);
}

static void at_rename(const char* to) {
    if (names("QV_KILL_AT_RENAME", to)) kill(getpid(), SIGKILL);
    if (names("QV_PAUSE_AT_RENAME", to)) {
        unsetenv("QV_PAUSE_AT_RENAME");  /* once */
        pause_while_flagged();
    }
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    at_rename(to);
    return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return renameat2(from_dir, from, to_dir, to, 0);
}

int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }
