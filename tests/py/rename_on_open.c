// Preloaded (LD_PRELOAD), renames one file away at the moment the process
// opens it for reading and writing, once: the rename then falls between
// whatever the opener looked at before and the open itself.
//   ORVAN_RENAME_ON_OPEN_PATH    the file renamed away when opened
//   ORVAN_RENAME_ON_OPEN_TO      the name it is given
//   ORVAN_RENAME_ON_OPEN_SWITCH  a file whose presence arms the rename; the
//                                opener that removes it renames the file
// Every other open, and every open while the switch is absent, goes through
// untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void rename_if_armed(const char* path, int flags) {
    const char* target = getenv("ORVAN_RENAME_ON_OPEN_PATH");
    const char* to = getenv("ORVAN_RENAME_ON_OPEN_TO");
    const char* on = getenv("ORVAN_RENAME_ON_OPEN_SWITCH");
    if (!target || !to || !on || !path || strcmp(path, target) != 0) return;
    if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) != O_RDWR) return;
    const int saved = errno;
    if (unlink(on) == 0) rename(target, to);  // one opener wins the switch
    errno = saved;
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
        rename_if_armed(path, flags);                                                 \
        return real(path, flags, mode);                                               \
    }

#define WRAP_OPENAT(name)                                                                  \
    int name(int dir, const char* path, int flags, ...) {                                  \
        static int (*real)(int, const char*, int, ...);                                    \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);    \
        MODE_ARG(flags)                                                                    \
        rename_if_armed(path, flags);                                                      \
        return real(dir, path, flags, mode);                                               \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
