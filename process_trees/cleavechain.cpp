// SPDX-License-Identifier: MIT
// cleavechain: a chain of ten forks, each child the only child of the one before.
//
// Each child prints its remaining depth (9 down to 0) and forks the next link, so
// 11 processes wait for Enter. In a second terminal run
//     pstree -p $(pgrep -o cleavechain)
// to see the chain, or ps -o pid,ppid,stat,cmd --forest -C cleavechain. Each key
// lets one process unwind one level; it takes 66 keys in all, and since every
// process waits for its child, the started process ends last. Into a pipe each child
// line is written again by every descendant that copied it with its stdio buffer.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static int fork_failed; // a process whose fork failed ends with status 1

void recursive_fork(int depth)
{
    int n = depth - 1;
    if (n == -1)
        return;

    switch (pid_t pid = fork(); pid) {
    case -1:
        puts("error!");
        fork_failed = 1;
        return;
    case 0:
        printf("This is the child process %d!\n", n);
        recursive_fork(n);
        getchar(); // hold this link until Enter: one pause per level unwound
        return;
    default:
        return;
    }
}

int main()
{
    recursive_fork(10);
    puts("This is the parent process!");
    getchar(); // one more Enter before this process waits for its child
    wait(NULL);
    return fork_failed;
}
