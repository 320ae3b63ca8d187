// Test helper shared by the fork tests of several components.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace orvan::test {

// Forks a child that runs `work` (its exit status) and waits for it, at most
// 30 s; the child's status, or -1 when it did not end normally or in time
// (said on stderr, with the signal that ended it).
template <class F>
int run_in_child(F work) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = work();
        } catch (...) {
        }
        _exit(status);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            std::fprintf(stderr, "child %d had not ended after 30 s: killed\n", static_cast<int>(pid));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    std::fprintf(stderr, "child %d ended by signal %d\n", static_cast<int>(pid), WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return -1;
}

}  // namespace orvan::test
