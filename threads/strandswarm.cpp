// SPDX-License-Identifier: MIT
// strandswarm: one hundred threads at once, joined in the order they were made.
//
// All hundred sleep at the same time, so the run takes about 10 s, not 1000 s.
// During the sleep, in a second terminal run
//     ps -L -p $(pgrep strandswarm) | wc -l     (101 threads, plus the header line)
// or pstree -p $(pgrep strandswarm), which folds them as 100*[{strandswarm}].
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void *thread(void *)
{
    puts("This is a pthread.");
    sleep(10); // keep all hundred alive at once for 10 s, long enough to count them
    return NULL;
}

int main()
{
    pthread_t ids[100];

    for (int i = 0; i < 100; i++) {
        if (pthread_create(&ids[i], NULL, thread, NULL) != 0) {
            // exit() writes out stdout's buffer without taking its lock, so a thread
            // writing its line at that moment could make the buffer go out twice.
            // Holding the lock from here on keeps the other threads out until the end.
            flockfile(stdout);
            puts("Create pthread error!");
            exit(1);
        }
    }
    puts("This is the main process.");
    for (int i = 0; i < 100; i++)
        pthread_join(ids[i], NULL);
    return 0;
}
