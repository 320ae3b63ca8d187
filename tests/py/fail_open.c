// Preloaded (LD_PRELOAD), makes opens of one file fail as they do when the
// process has no descriptor left (EMFILE), while a switch file exists:
//   ORVAN_FAIL_OPEN_PATH    the file whose opens fail
//   ORVAN_FAIL_OPEN_FLAGS   "path": opens asking for O_PATH only;
//                           "rdwr": opens asking for reading and writing only
//   ORVAN_FAIL_OPEN_SWITCH  the file whose presence turns the failure on
// Other opens, and every open while the switch is absent, go through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fails(const char* path, int flags) {
    const char* target = getenv("ORVAN_FAIL_OPEN_PATH");
    const char* which = getenv("ORVAN_FAIL_OPEN_FLAGS");
    const char* on = getenv("ORVAN_FAIL_OPEN_SWITCH");
    if (!target || !which || !on || !path || strcmp(path, target) != 0) return 0;
    const int match = strcmp(which, "path") == 0 ? (flags & O_PATH) != 0 : (flags & O_ACCMODE) == O_RDWR;
    if (!match) return 0;
    static int (*real_access)(const char*, int);
    if (!real_access) real_access = (int (*)(const char*, int))dlsym(RTLD_NEXT, "access");
    const int saved = errno;
    const int present = real_access(on, F_OK) == 0;
    errno = saved;
    return present;
}

#define MODE_ARG(flags)                                            \
    mode_t mode = 0;                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                         \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        mode = va_arg(ap, mode_t);                                 \
        va_end(ap);                                                \
    }

#define WRAP_OPEN(name)                                                               \
    int name(const char* path, int flags, ...) {                                      \
        static int (*real)(const char*, int, ...);                                    \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);    \
        MODE_ARG(flags)                                                               \
        if (fails(path, flags)) {                                                     \
            errno = EMFILE;                                                           \
            return -1;                                                                \
        }                                                                             \
        return real(path, flags, mode);                                               \
    }

#define WRAP_OPENAT(name)                                                                  \
    int name(int dir, const char* path, int flags, ...) {                                  \
        static int (*real)(int, const char*, int, ...);                                    \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);    \
        MODE_ARG(flags)                                                                    \
        if (fails(path, flags)) {                                                          \
            errno = EMFILE;                                                                \
            return -1;                                                                     \
        }                                                                                  \
        return real(dir, path, flags, mode);                                               \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
