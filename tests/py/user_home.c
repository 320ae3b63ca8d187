// Preloaded (LD_PRELOAD), gives the process's own user the home folder
// ORVAN_USER_HOME in the system's user database (getpwuid_r, getpwuid),
// while that variable is set: a test can then place a file in the folder
// a program falls back to when HOME is unset, without touching the real
// one. Every other field, and every other user's entry, are the system's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

static void rehome(uid_t uid, struct passwd* entry) {
    const char* home = getenv("ORVAN_USER_HOME");
    if (entry && home && uid == geteuid()) entry->pw_dir = (char*)home;
}

int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen, struct passwd** result) {
    static int (*real)(uid_t, struct passwd*, char*, size_t, struct passwd**);
    if (!real) real = (int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**))dlsym(RTLD_NEXT, "getpwuid_r");
    const int rc = real(uid, pwd, buf, buflen, result);
    if (rc == 0) rehome(uid, *result);
    return rc;
}

struct passwd* getpwuid(uid_t uid) {
    static struct passwd* (*real)(uid_t);
    if (!real) real = (struct passwd * (*)(uid_t)) dlsym(RTLD_NEXT, "getpwuid");
    struct passwd* entry = real(uid);
    rehome(uid, entry);
    return entry;
}
