// SPDX-License-Identifier: MIT
// cleavecascade: ten forks in a loop, and every child keeps looping.
//
// Before any key, the started process has forked ten children (lines 0 to 9) and
// waits; each child waits for Enter after its line. In a second terminal run
//     pstree -p $(pgrep -o cleavecascade) | head -40
// A released child goes on with the loop and forks one child for each index left,
// so the run doubles with every index: 1024 processes and 2047 keys in all (or run
// it with </dev/null). The parent text has no newline, so at a terminal it runs on
// into the next line written.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    int status = 0; // 1 in a process whose fork failed

    for (int i = 0; i < 10; i++) {
        switch (fork()) {
        case -1:
            puts("error!");
            status = 1;
            break;
        case 0:
            status = 0; // a new process: its parent's failures are not its own
            printf("This is the child process %d!\n", i);
            getchar(); // hold this child until Enter, then it forks on
            break;
        default:
            break;
        }
    }

    printf("This is the parent process!");
    getchar(); // one more Enter before this process waits for one child
    wait(NULL);
    return status;
}
