// SPDX-License-Identifier: MIT
// floor_trace COMMAND [ARG...]: the least a ptrace tracker of a whole run can cost.
// It seizes COMMAND before it execs, with fork, vfork and clone followed (so every
// process and thread of the run is traced), a stop at every exec and at every
// task's exit (the stops a tracker that follows a run's lifetimes takes), and the
// run killed if the tracker dies; then, in one waitpid(-1, __WALL) loop, it only
// continues each stopped task, passing on whatever signal stopped it. Nothing is
// read from the tasks. Ends with COMMAND's status once no traced task is left.
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const long trace_options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                          PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;

// Starts argv stopped, seizes it and lets it go on to its exec. Returns its pid,
// or -1 after saying what failed.
pid_t start_traced(char** argv)
{
    const pid_t child = fork();
    if (child < 0) {
        perror("floor_trace: fork");
        return -1;
    }
    if (child == 0) {
        raise(SIGSTOP); // stopped until the tracker has seized it
        execvp(argv[0], argv);
        perror("floor_trace: exec");
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
        fprintf(stderr, "floor_trace: the command did not stop before its exec\n");
        return -1;
    }
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(trace_options)) != 0) {
        perror("floor_trace: PTRACE_SEIZE");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    kill(child, SIGCONT);
    return child;
}

// The signal to pass on when a task resumes from this stop: none after a ptrace
// event (a fork, an exec, an exit, a new task's first stop, a group-stop), the
// stopping signal else.
int signal_to_deliver(int status)
{
    return (status >> 16) != 0 ? 0 : WSTOPSIG(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: floor_trace COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t root = start_traced(argv + 1);
    if (root < 0)
        return 125;
    int root_status = 0;
    for (;;) {
        int status = 0;
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0)
            break; // ECHILD: no task of the run is left
        if (WIFSTOPPED(status)) {
            ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_to_deliver(status))));
        } else if (tid == root) {
            root_status = status;
        }
    }
    if (WIFSIGNALED(root_status))
        return 128 + WTERMSIG(root_status);
    return WEXITSTATUS(root_status);
}
