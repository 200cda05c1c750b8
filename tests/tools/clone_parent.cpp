// SPDX-License-Identifier: MIT
// A test program: makes one process with clone(CLONE_PARENT), so that the new
// process is a child of this program's parent, not of this program (a sibling),
// then ends. The new process writes its pid and its parent's, then ends too;
// its parent reaps it.
//
//   clone_parent
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    const long made = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (made < 0) {
        std::perror("clone_parent: clone");
        return 1;
    }
    if (made == 0) {
        std::printf("clone_parent: made %d, a child of %d\n", static_cast<int>(getpid()), static_cast<int>(getppid()));
        return 0;
    }
    return 0;
}
