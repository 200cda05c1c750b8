// SPDX-License-Identifier: MIT
// strandmap: ten threads run one body; each prints that body's code address.
//
// All ten lines show the same address, and the main line shows the address of main:
// threads share the process's code, so one function has one address for all of
// them. Run it twice and the addresses move (address-space layout randomization),
// but the distance between the two stays the same. During the 10 s sleep, run
//     ps -L -o pid,lwp,stat,cmd -p $(pgrep strandmap)
// and grep r-xp /proc/$(pgrep strandmap)/maps shows the code mapping they lie in.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// ISO C++ does not let a program use main, not even to take its address (GCC says
// so under -Wpedantic), so the address comes from the linker instead: this names
// the symbol main as a second, ordinary declaration.
extern "C" const char main_code[] __asm__("main");

void *thread(void *)
{
    printf("This is a pthread. address is %p\n", (void *)thread);
    sleep(10); // keep all ten alive at once for 10 s, long enough to list them
    return NULL;
}

int main()
{
    pthread_t ids[10];

    for (int i = 0; i < 10; i++) {
        if (pthread_create(&ids[i], NULL, thread, NULL) != 0) {
            // exit() writes out stdout's buffer without taking its lock, so a thread
            // writing its line at that moment could make the buffer go out twice.
            // Holding the lock from here on keeps the other threads out until the end.
            flockfile(stdout);
            puts("Create pthread error!");
            exit(1);
        }
    }
    printf("This is the main process.address is %p\n", (void *)main_code);
    for (int i = 0; i < 10; i++)
        pthread_join(ids[i], NULL);
    return 0;
}
