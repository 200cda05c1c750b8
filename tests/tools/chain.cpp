// SPDX-License-Identifier: MIT
// A test program: a chain of DEPTH processes, each the only child of the one
// before. The deepest ends at once; every other waits for its child, then ends.
//
//   chain DEPTH
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: chain DEPTH\n", stderr);
        return 2;
    }
    long left = std::strtol(argv[1], nullptr, 10) - 1;
    while (left-- > 0) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("chain: fork");
            return 1;
        }
        if (child > 0) {
            waitpid(child, nullptr, 0);
            return 0;
        }
    }
    return 0;
}
