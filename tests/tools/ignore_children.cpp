// SPDX-License-Identifier: MIT
// A test program that ignores SIGCHLD and then starts COUNT children running
// PROGRAM: the kernel reaps each as it ends (it never is a zombie), and no wait
// of this program's reaps anything; its wait returns once all have gone.
//
//   ignore_children COUNT PROGRAM [ARG...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: ignore_children COUNT PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    signal(SIGCHLD, SIG_IGN);
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            execv(argv[2], argv + 2);
            std::perror("ignore_children: exec");
            _exit(127);
        }
        if (child < 0) {
            std::perror("ignore_children: fork");
            return 1;
        }
    }
    // With SIGCHLD ignored, wait blocks until every child has gone, then fails.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    return errno == ECHILD ? 0 : 1;
}
