// SPDX-License-Identifier: MIT
// A test program whose second thread, not its main one, runs PROGRAM (execv)
// while its main thread and a third wait: the kernel ends the other threads,
// and the one that runs the program takes over the process's id.
//
//   thread_exec PROGRAM [ARG...]
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

char** program = nullptr;

void* runner(void*)
{
    execv(program[0], program);
    std::perror("thread_exec: exec");
    _exit(127);
}

void* waiter(void*)
{
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: thread_exec PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    program = argv + 1;
    pthread_t waiting, running;
    if (pthread_create(&waiting, nullptr, waiter, nullptr) != 0 ||
        pthread_create(&running, nullptr, runner, nullptr) != 0)
        return 1;
    for (;;)
        pause();
}
