/* Preloaded into a program, stands for a file system that keeps no locks (NFS without a lock
 * service): every flock fails with the errno given in QV_FLOCK_ERRNO (ENOLCK when unset). */
#include <errno.h>
#include <stdlib.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    const char* code = getenv("QV_FLOCK_ERRNO");
    errno = code ? atoi(code) : ENOLCK;
    return -1;
}
