// SPDX-License-Identifier: MIT
#include "reaper.h"

#include <sys/wait.h>

#include <cerrno>

namespace procscope {

namespace {

// Waits for one child (or any, with -1) without blocking: its pid if it was
// reaped, 0 if it has not ended, -1 with errno (ECHILD: no such child of
// procscope's, as for a process another reaper took over).
pid_t reap_one(pid_t which, int& status)
{
    for (;;) {
        const pid_t pid = waitpid(which, &status, WNOHANG);
        if (pid >= 0 || errno != EINTR)
            return pid;
    }
}

} // namespace

Pending reap_children(pid_t self, std::vector<Event>& out, std::size_t limit, std::span<const pid_t> ended)
{
    std::size_t reaped = 0;
    for (const pid_t child : ended) {
        if (reaped == limit)
            return Pending::More;
        int status = 0;
        if (reap_one(child, status) == child) {
            out.push_back({Clock::now(), ProcessReaped{child, self, status}});
            ++reaped;
        }
    }
    // Every child that has ended by now, each timed as it is reaped: the ordering
    // stage puts each reaping after its end and before what follows from it, so
    // that they need not come one a turn of the loop (a run being ended leaves
    // thousands at once).
    while (reaped < limit) {
        int status = 0;
        const pid_t pid = reap_one(-1, status);
        if (pid < 0)
            return errno == ECHILD ? Pending::NoChildren : Pending::None;
        if (pid == 0)
            return Pending::None;
        out.push_back({Clock::now(), ProcessReaped{pid, self, status}});
        ++reaped;
    }
    return Pending::More;
}

} // namespace procscope
