// SPDX-License-Identifier: MIT
// cleavetree: a two-way fork tree of depth three that keeps growing as keys arrive.
//
// At each level a process forks two children, one after the other, and each child
// forks its own two before it waits for Enter. Before any key, 15 processes form a
// full binary tree; each child line "This is the child process I_N" gives the
// sibling index I (0 or 1) and the depth N still to fork below it (2, 1 or 0). In a
// second terminal run
//     pstree -p $(pgrep -o cleavetree)
// A released child goes on with the loop of its level, so it forks again: the run
// grows to 676 processes and needs 2485 keys (or run it with </dev/null).
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static int fork_failed; // a process whose fork failed ends with status 1

void btree_fork(int depth)
{
    int n = depth - 1;
    if (n == -1)
        return;

    for (int i = 0; i < 2; i++) {
        switch (fork()) {
        case -1:
            puts("error!");
            fork_failed = 1;
            break;
        case 0:
            fork_failed = 0; // a new process: its parent's failures are not its own
            printf("This is the child process %d_%d\n", i, n);
            btree_fork(n);
            getchar(); // hold this branch until Enter, then go on with the loop
            break;
        default:
            break;
        }
    }
}

int main()
{
    btree_fork(3);
    puts("This is the parent process!");
    getchar(); // one more Enter before this process waits for one child
    wait(NULL);
    return fork_failed;
}
