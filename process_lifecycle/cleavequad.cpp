// SPDX-License-Identifier: MIT
// cleavequad: parent and child each fork once more, so four processes exist.
//
// Only two lines appear: the two processes made by the second forks write nothing of
// their own. In a second terminal run
//     ps -o pid,ppid,stat,cmd --forest
// to see all four; it takes four presses of Enter to end them. Into a pipe
// (cleavequad | cat) each line appears twice: it was still in the stdio buffer when
// its writer forked, so the new child writes its copy too when it ends.
#include <stdio.h>
#include <unistd.h>

int main()
{
    int status = 0;

    switch (pid_t pid = fork(); pid) {
    case -1:
        puts("error!");
        return 1;
    case 0:
        puts("This is the child process!");
        break;
    default:
        printf("This is the parent process! child process id = %d\n", pid);
        break;
    }

    // Parent and child both fork again; the new processes go straight to the pause.
    if (fork() == -1) {
        puts("error!");
        status = 1;
    }
    getchar(); // keep all four alive until Enter, one key each; nobody calls wait()
    return status;
}
