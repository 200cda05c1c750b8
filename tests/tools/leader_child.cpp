// SPDX-License-Identifier: MIT
// A test program: forks a child whose main thread ends (pthread_exit) at once
// while another thread waits for a line on standard input, then ends the
// process with exit(STATUS). The parent waits for the child's end without
// reaping it, says so, and reaps it only at the next line: until then the
// child is its zombie.
//
//   leader_child STATUS
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int status_to_end_with = 0;

void wait_for_a_line()
{
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

void* last_thread(void*)
{
    wait_for_a_line();
    std::exit(status_to_end_with);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: leader_child STATUS\n", stderr);
        return 2;
    }
    status_to_end_with = std::atoi(argv[1]);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("leader_child: fork");
        return 1;
    }
    if (child == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, last_thread, nullptr) != 0)
            _exit(125);
        pthread_exit(nullptr);
    }
    // The child's end, left for a reaping later (the kernel tells a process's
    // end once its last thread has ended).
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
        std::perror("leader_child: waitid");
        return 1;
    }
    std::puts("leader_child: the child ended");
    std::fflush(stdout);
    wait_for_a_line();
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    std::printf("leader_child: reaped the child, status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
