// SPDX-License-Identifier: MIT
// A test program: forks a child that ends at once, reaps it REAP_MS milliseconds
// after the fork and ends END_MS milliseconds after the fork, so that the child
// is a zombie for about REAP_MS while its parent lives on well past the reaping.
// It ends with status 0 if the child did.
//
//   late_reaper REAP_MS END_MS
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Sleeps until ms milliseconds after start; never less, whatever interrupts it.
void sleep_until(const timespec& start, long ms)
{
    timespec at = start;
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: late_reaper REAP_MS END_MS\n", stderr);
        return 2;
    }
    const long reap_ms = std::strtol(argv[1], nullptr, 10);
    const long end_ms = std::strtol(argv[2], nullptr, 10);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("late_reaper: fork");
        return 1;
    }
    if (child == 0)
        _exit(0);
    sleep_until(start, reap_ms);
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        std::perror("late_reaper: waitpid");
        return 1;
    }
    sleep_until(start, end_ms);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
