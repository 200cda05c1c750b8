// SPDX-License-Identifier: MIT
// hold_processes N SECONDS [READY_FILE]: N processes that all exist at once for
// SECONDS, then end. The first process stands for all N; each process forks up to
// four children and hands each a share of the processes it stands for, so the
// tree is a few levels deep. Each process, once its children are made, says so
// on a pipe and waits, blocked in a read of another pipe, until the first process
// closes that pipe: SECONDS after all N have said so. When all are there, the
// first process creates READY_FILE, if one is named. Ends with status 1 when a
// fork failed (a processes limit too low).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const long fan_out = 4;

struct Pipes {
    int made[2];    // each process writes a byte here once its children are made
    int release[2]; // its end, closed by the first process, lets them all go
};

// Forks the children of a process that stands for `processes` processes, itself
// included; in each child, goes on as that child. Returns false when a fork failed.
bool make_children(long processes)
{
    long rest = processes - 1;
    for (long slot = 0; slot < fan_out && rest > 0; ++slot) {
        const long share = (rest + (fan_out - slot) - 1) / (fan_out - slot);
        const pid_t pid = fork();
        if (pid < 0) {
            perror("hold_processes: fork");
            return false;
        }
        if (pid == 0) {
            rest = share - 1; // the child's own share, less itself
            slot = -1;        // its children start from the first slot
            continue;
        }
        rest -= share;
    }
    return true;
}

bool reap_children()
{
    bool all_well = true;
    int status = 0;
    while (wait(&status) > 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_well = false;
    }
    return all_well;
}

// In the first process: waits until `processes` bytes have come (or every
// writer is gone, when a fork failed).
bool all_made(int made, long processes)
{
    char bytes[4096];
    long count = 0;
    while (count < processes) {
        const ssize_t n = read(made, bytes, sizeof bytes);
        if (n <= 0)
            return false;
        count += n;
    }
    return true;
}

void announce(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        perror("hold_processes: the ready file");
    else
        close(fd);
}

// In every process but the first: says it is there, then waits to be let go.
int be_held(const Pipes& pipes, bool made)
{
    close(pipes.release[1]);
    close(pipes.made[0]);
    made = made && write(pipes.made[1], "", 1) == 1;
    close(pipes.made[1]);
    char byte;
    while (read(pipes.release[0], &byte, 1) > 0) {
    }
    return reap_children() && made ? 0 : 1;
}

// In the first process: waits for all the others, holds them, lets them go.
int be_first(const Pipes& pipes, bool made, long processes, int seconds, const char* ready_file)
{
    close(pipes.made[1]);
    made = made && all_made(pipes.made[0], processes - 1);
    if (made && ready_file)
        announce(ready_file);
    if (made)
        sleep(static_cast<unsigned>(seconds));
    close(pipes.release[1]);
    const bool reaped = reap_children();
    return made && reaped ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || atol(argv[1]) < 1) {
        fprintf(stderr, "usage: hold_processes N SECONDS [READY_FILE]\n");
        return 2;
    }
    const long processes = atol(argv[1]);
    Pipes pipes;
    if (pipe(pipes.made) != 0 || pipe(pipes.release) != 0) {
        perror("hold_processes: pipe");
        return 1;
    }
    const pid_t first = getpid();
    const bool made = make_children(processes);
    if (getpid() != first)
        return be_held(pipes, made);
    return be_first(pipes, made, processes, atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
}
