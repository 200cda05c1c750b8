// SPDX-License-Identifier: MIT
// A test program: says "burst: ready", waits for SIGUSR1, then forks COUNT
// children as fast as it can. Each child waits until this program lets it go;
// the program does so at a line on its standard input (or its end), reaps them
// all, says how many ended with status 0, and ends.
//
//   burst COUNT
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: burst COUNT\n", stderr);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int hold[2];
    if (sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0 || pipe(hold) != 0) {
        std::perror("burst: setup");
        return 1;
    }
    std::puts("burst: ready");
    std::fflush(stdout);
    int sig = 0;
    if (sigwait(&usr1, &sig) != 0)
        return 1;
    for (long made = 0; made < count; ++made) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("burst: fork");
            return 1;
        }
        if (child == 0) {
            // Held until every write end is closed: the parent's is the last.
            close(hold[1]);
            char byte = 0;
            while (read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
    }
    close(hold[0]);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
    close(hold[1]);
    long ended = 0;
    int status = 0;
    while (wait(&status) > 0)
        ended += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("burst: %ld ended with status 0\n", ended);
    return ended == count ? 0 : 1;
}
