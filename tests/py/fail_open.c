// Preloaded (LD_PRELOAD), makes opens of one file fail as they do when the
// process has no descriptor left (EMFILE), while a switch file exists:
//   ORVAN_FAIL_OPEN_PATH    the file whose opens fail
//   ORVAN_FAIL_OPEN_FLAGS   "path": opens asking for O_PATH only;
//                           "rdwr": opens asking for reading and writing only
//   ORVAN_FAIL_OPEN_SWITCH  the file whose presence turns the failure on
// Other opens, and every open while the switch is absent, go through.
//
// A process that preloads it may also arm it through ctypes: after
// orvan_fail_next_opens(suffix, count, error), the next `count` opens of
// any path ending in `suffix` fail with `error` (ENOENT: the folder away a
// moment; EMFILE: no descriptor left), whatever their flags; a forked child
// inherits what is left of the count. orvan_failed_opens() tells how many
// opens it has failed so.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char armed_suffix[256];
static int armed_left;
static int armed_error;
static int armed_failed;

void orvan_fail_next_opens(const char* suffix, int count, int error) {
    strncpy(armed_suffix, suffix, sizeof armed_suffix - 1);
    armed_error = error;
    __atomic_store_n(&armed_left, count, __ATOMIC_SEQ_CST);
}

int orvan_failed_opens(void) { return __atomic_load_n(&armed_failed, __ATOMIC_SEQ_CST); }

// The error an armed failure gives this open of `path`, or 0.
static int armed(const char* path) {
    if (!path || __atomic_load_n(&armed_left, __ATOMIC_SEQ_CST) <= 0) return 0;
    const size_t n = strlen(path), k = strlen(armed_suffix);
    if (n < k || strcmp(path + n - k, armed_suffix) != 0) return 0;
    if (__atomic_sub_fetch(&armed_left, 1, __ATOMIC_SEQ_CST) < 0) return 0;
    __atomic_add_fetch(&armed_failed, 1, __ATOMIC_SEQ_CST);
    return armed_error;
}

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
        const int error = armed(path);                                                \
        if (error) {                                                                  \
            errno = error;                                                            \
            return -1;                                                                \
        }                                                                             \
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
        const int error = armed(path);                                                     \
        if (error) {                                                                       \
            errno = error;                                                                 \
            return -1;                                                                     \
        }                                                                                  \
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
