// Preloaded (LD_PRELOAD), makes fsync and fdatasync 2 ms slower, as a
// network or spinning disk is (ORVAN_SLOW_SYNC_MS, read once, sets another
// delay): the SQLite log tests and bench_sqlite_log.py build it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
static useconds_t delay_us(void) {
    static long us = -1;
    if (us < 0) {
        const char* ms = getenv("ORVAN_SLOW_SYNC_MS");
        us = ms ? atol(ms) * 1000 : 2000;
    }
    return (useconds_t)us;
}
int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    usleep(delay_us());
    return real(fd);
}
int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    usleep(delay_us());
    return real(fd);
}
