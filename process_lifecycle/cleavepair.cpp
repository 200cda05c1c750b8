// SPDX-License-Identifier: MIT
// cleavepair: one fork makes two processes; the parent reaps its child.
//
// Both processes print who they are and wait for Enter. In a second terminal run
//     ps -o pid,ppid,stat,cmd --forest
// and the child's PPID is the parent's PID. Press Enter once and look again: if the
// child took the key it shows as Z <defunct> until the parent takes the second key
// and reaps it with wait(); if the parent took it, the parent sits in wait() (S).
// The shell prompt returns only when both have ended.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    switch (pid_t pid = fork(); pid) {
    case -1:
        puts("error!");
        return 1;
    case 0:
        puts("This is the child process!");
        getchar(); // keep the child alive until Enter, so the pair shows in ps
        return 0;
    default:
        printf("This is the parent process! child process id = %d\n", pid);
        getchar(); // keep the parent alive until Enter; a child that ends meanwhile is a zombie
        wait(NULL);
        return 0;
    }
}
