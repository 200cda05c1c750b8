// SPDX-License-Identifier: MIT
// cleavehusk: a child that ends at once stays a zombie while its parent sleeps.
//
// No input is needed: the run ends by itself after about 10 seconds. Meanwhile, in a
// second terminal, run
//     ps -o pid,ppid,stat,cmd --forest
// and the child shows as Z <defunct> under the sleeping parent (S). It has ended but
// is not yet reaped: only its exit status is left. When the parent wakes, wait()
// reaps it and the zombie is gone.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    pid_t pid = fork();
    if (pid < 0) {
        puts("error occurred!");
        return 1;
    }
    if (pid == 0) {
        puts("Hi father! I'm a ZOMBIE");
        exit(0);
    }
    sleep(10); // leave the ended child unreaped for 10 s, long enough to look at it
    wait(NULL);
    return 0;
}
