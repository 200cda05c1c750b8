// SPDX-License-Identifier: MIT
// A test program: makes one new process by a clone that a tracer cannot tell
// from its event alone, writes what it made, and reaps it.
//
//   clone_kinds signal        clone() with no exit signal: a process, reported
//                             as a clone event, as threads are
//   clone_kinds spawn         posix_spawn of /bin/true: clone3 with CLONE_VM and
//                             CLONE_VFORK, the new process runs in its maker's memory
//   clone_kinds parent-vfork  clone() with CLONE_PARENT, CLONE_VFORK and CLONE_VM:
//                             a vfork whose child is its maker's parent's child
//                             (a sibling, reaped by that parent, not by the maker)
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// The raw system call, without CLONE_VM: the child returns from it, as from a
// fork, with a copy of its maker's memory and stack.
long raw_clone(unsigned long flags)
{
    return syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
}

// A child that shares its maker's memory runs on a stack of its own, and only ends.
alignas(16) char child_stack[64 * 1024];

int end_at_once(void*)
{
    _exit(0);
}

int reap(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, __WALL) != child) {
        std::perror("clone_kinds: waitpid");
        return 1;
    }
    std::printf("clone_kinds: reaped %d\n", static_cast<int>(child));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* kind = argc == 2 ? argv[1] : "";
    if (std::strcmp(kind, "signal") == 0) {
        const long made = raw_clone(0);
        if (made == 0)
            _exit(0);
        if (made < 0) {
            std::perror("clone_kinds: clone");
            return 1;
        }
        std::printf("clone_kinds: made %ld\n", made);
        return reap(static_cast<pid_t>(made));
    }
    if (std::strcmp(kind, "spawn") == 0) {
        pid_t made = 0;
        char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
        if (const int error = posix_spawn(&made, "/bin/true", nullptr, nullptr, args, environ); error != 0) {
            std::fprintf(stderr, "clone_kinds: posix_spawn: %s\n", std::strerror(error));
            return 1;
        }
        std::printf("clone_kinds: made %d\n", static_cast<int>(made));
        return reap(made);
    }
    if (std::strcmp(kind, "parent-vfork") == 0) {
        const int made = clone(end_at_once, child_stack + sizeof child_stack, CLONE_PARENT | CLONE_VFORK | CLONE_VM | SIGCHLD,
                               nullptr);
        if (made < 0) {
            std::perror("clone_kinds: clone");
            return 1;
        }
        std::printf("clone_kinds: made %d, not a child of mine\n", made);
        return 0;
    }
    std::fprintf(stderr, "usage: clone_kinds signal|spawn|parent-vfork\n");
    return 2;
}
