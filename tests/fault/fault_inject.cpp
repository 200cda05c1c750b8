// SPDX-License-Identifier: MIT
// Preload library for the tests: makes fork() or pthread_create() fail with EAGAIN
// after a set number of successful calls, the way they fail at a process limit.
//
//   FAULT_FORK_AFTER=N            fork() succeeds N times, then fails
//   FAULT_PTHREAD_CREATE_AFTER=N  pthread_create() likewise
//   FAULT_FAILURES=M              only M calls fail, then the call succeeds again
//                                 (default: every call after the first N fails)
//   FAULT_REPORT=FILE             each process appends "loaded PID" when the library
//                                 is loaded, "fork PID" or "pthread_create PID" for
//                                 each call it made fail, and "exit PID CODE" when it
//                                 ends through exit() or a return from main
//
// The count lives in the process's memory, so a child starts with its parent's
// count: FAULT_FORK_AFTER=2 lets a tree grow two generations deep from the started
// process. The library links against the C library only, like the demos.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using ForkFunction = pid_t (*)();
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

ForkFunction real_fork;
CreateFunction real_pthread_create;
long fork_limit = -1;   // -1: never fail
long create_limit = -1;
long failure_limit = -1; // -1: no end to the failures
long forks_done;
long creates_done;
long failures_done;

// Whether the call that has succeeded `done` times under `limit` must fail now.
bool must_fail(long limit, long done)
{
    return limit >= 0 && done >= limit && (failure_limit < 0 || failures_done < failure_limit);
}

long limit_from(const char* name)
{
    const char* text = getenv(name);
    return text != nullptr ? strtol(text, nullptr, 10) : -1;
}

void report(const char* what, const char* extra = "")
{
    const char* path = getenv("FAULT_REPORT");
    if (path == nullptr)
        return;
    char line[96];
    const int length = snprintf(line, sizeof line, "%s %d%s\n", what, static_cast<int>(getpid()), extra);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write with O_APPEND: lines from many processes never interleave.
    if (write(fd, line, static_cast<size_t>(length)) < 0) {
        // Nothing to do: the test sees the missing line.
    }
    close(fd);
}

// Registered once; a child inherits it with the rest of its parent's memory.
void report_exit(int status, void*)
{
    char code[16];
    snprintf(code, sizeof code, " %d", status);
    report("exit", code);
}

__attribute__((constructor)) void load()
{
    real_fork = reinterpret_cast<ForkFunction>(dlsym(RTLD_NEXT, "fork"));
    real_pthread_create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    fork_limit = limit_from("FAULT_FORK_AFTER");
    create_limit = limit_from("FAULT_PTHREAD_CREATE_AFTER");
    failure_limit = limit_from("FAULT_FAILURES");
    on_exit(report_exit, nullptr);
    report("loaded");
}

} // namespace

extern "C" pid_t fork()
{
    if (must_fail(fork_limit, forks_done)) {
        ++failures_done;
        report("fork");
        errno = EAGAIN;
        return -1;
    }
    const pid_t pid = real_fork();
    if (pid >= 0)
        ++forks_done;
    return pid;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*body)(void*), void* argument)
{
    if (must_fail(create_limit, creates_done)) {
        ++failures_done;
        report("pthread_create");
        return EAGAIN;
    }
    const int result = real_pthread_create(thread, attributes, body, argument);
    if (result == 0)
        ++creates_done;
    return result;
}
