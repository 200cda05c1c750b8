// SPDX-License-Identifier: MIT
// cascade_hold SECONDS: 1024 processes that all exist at once for SECONDS, made as
// cleavecascade makes them (ten forks in a loop, every child looping on), but
// sleeping instead of waiting for keys. A steady 1024-process run for procscope.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    for (int i = 0; i < 10; i++) {
        if (fork() < 0)
            return 1;
    }
    sleep(seconds);
    while (wait(NULL) > 0) {
    }
    return 0;
}
