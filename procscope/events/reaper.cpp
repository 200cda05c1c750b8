// SPDX-License-Identifier: MIT
#include "reaper.h"

#include <sys/wait.h>

#include <cerrno>

namespace procscope {

Pending reap_children(pid_t self, std::vector<Event>& out, std::size_t limit)
{
    // Every child that has ended by now, each timed as it is reaped: the ordering
    // stage puts each reaping after its end and before what follows from it, so
    // that they need not come one a turn of the loop (a run being ended leaves
    // thousands at once).
    for (std::size_t reaped = 0; reaped < limit;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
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
