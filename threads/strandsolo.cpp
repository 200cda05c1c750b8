// SPDX-License-Identifier: MIT
// strandsolo: one thread beside the main thread, in one process.
//
// The thread prints its line and sleeps 10 s; the main thread prints its own and
// waits for it in pthread_join. During those 10 s, in a second terminal run
//     ps -L -o pid,lwp,stat,cmd -p $(pgrep strandsolo)
// and one PID shows two LWPs (threads); ls /proc/$(pgrep strandsolo)/task lists the
// same two ids, and pstree -p $(pgrep strandsolo) writes the thread in {braces}.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void *thread(void *)
{
    puts("This is a pthread.");
    sleep(10); // keep the thread alive for 10 s, long enough to list it
    return NULL;
}

int main()
{
    pthread_t id;

    if (pthread_create(&id, NULL, thread, NULL) != 0) {
        puts("Create pthread error!");
        exit(1);
    }
    puts("This is the main process.");
    pthread_join(id, NULL);
    return 0;
}
