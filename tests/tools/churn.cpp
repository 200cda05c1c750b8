// SPDX-License-Identifier: MIT
// A test program: forks COUNT children one after another, each ending at once,
// and reaps each before the next, as fast as it can: a churn of short processes.
//
//   churn COUNT
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: churn COUNT\n", stderr);
        return 2;
    }
    for (long left = std::strtol(argv[1], nullptr, 10); left > 0; --left) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("churn: fork");
            return 1;
        }
        if (child == 0)
            _exit(0);
        if (waitpid(child, nullptr, 0) != child) {
            std::perror("churn: waitpid");
            return 1;
        }
    }
    return 0;
}
