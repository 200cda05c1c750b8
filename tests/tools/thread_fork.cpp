// SPDX-License-Identifier: MIT
// A test program whose second thread, not its main one, makes its children:
// it starts one running PROGRAM at once, a second one at a line on standard
// input, and at the next line lets both end (their standard input is a pipe
// whose last write end it then closes; cat, for one, ends there) and reaps them.
// The main thread waits for it in pthread_join.
//
//   thread_fork PROGRAM [ARG...]
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace {

char** program = nullptr;
int hold[2] = {-1, -1};

pid_t start_child()
{
    const pid_t child = fork();
    if (child == 0) {
        dup2(hold[0], STDIN_FILENO);
        execv(program[0], program);
        std::perror("thread_fork: exec");
        _exit(127);
    }
    return child;
}

void wait_for_a_line()
{
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

void* forker(void*)
{
    const pid_t first = start_child();
    wait_for_a_line();
    const pid_t second = start_child();
    wait_for_a_line();
    close(hold[1]);
    int ended = 0;
    for (const pid_t child : {first, second}) {
        int status = 0;
        ended += child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::printf("thread_fork: %d children ended with status 0\n", ended);
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: thread_fork PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    program = argv + 1;
    if (pipe2(hold, O_CLOEXEC) != 0) {
        std::perror("thread_fork: pipe");
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, forker, nullptr) != 0)
        return 1;
    pthread_join(thread, nullptr);
    return 0;
}
