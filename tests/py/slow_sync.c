// Preloaded (LD_PRELOAD), makes fsync and fdatasync 2 ms slower, as a
// network or spinning disk is: the SQLite log tests and bench_sqlite_log.py
// build it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>
int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    usleep(2000);
    return real(fd);
}
int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    usleep(2000);
    return real(fd);
}
