#include "reaper.h"

#include <sys/wait.h>

#include <cerrno>

namespace procscope {

Pending reap_children(pid_t self, std::vector<Event>& out, std::size_t limit)
{
    for (std::size_t tries = 0; tries < limit; ++tries) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return errno == ECHILD ? Pending::NoChildren : Pending::None;
        if (pid == 0)
            return Pending::None;
        out.push_back({Clock::now(), ProcessReaped{pid, self, status}});
        return Pending::More; // its children are looked at before anything else
    }
    return Pending::More;
}

} // namespace procscope
