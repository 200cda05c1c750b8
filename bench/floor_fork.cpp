// SPDX-License-Identifier: MIT
// floor_fork N: the least a run of N processes can cost. It forks N - 1 children
// one after another; each ends at once and is reaped before the next is made.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int processes = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 1; i < processes; i++) {
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0)
            _exit(0);
        waitpid(pid, NULL, 0);
    }
    return 0;
}
