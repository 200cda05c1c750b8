// SPDX-License-Identifier: MIT
// cleavestray: one fork, and the parent never reaps its child.
//
// Both processes print who they are and wait for Enter. In a second terminal run
//     ps -o pid,ppid,stat,cmd --forest
// If the parent takes the first key, it ends and the shell prompt returns while the
// child is still waiting: look again and the child's PPID is now its adopter (init or
// a subreaper such as systemd --user). If the child takes the first key, it shows as
// Z <defunct> until the parent ends; then the adopter reaps it.
#include <stdio.h>
#include <unistd.h>

int main()
{
    switch (pid_t pid = fork(); pid) {
    case -1:
        puts("error!");
        return 1;
    case 0:
        puts("This is the child process!");
        getchar(); // keep the child alive until Enter; it may outlive its parent
        return 0;
    default:
        printf("This is the parent process! child process id = %d\n", pid);
        getchar(); // keep the parent alive until Enter; there is no wait() after it
        return 0;
    }
}
