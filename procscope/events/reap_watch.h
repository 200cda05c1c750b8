// When each process of the run ends and when it is reaped, as the kernel tells
// it: a pidfd (pidfd_open) of a process polls readable when the process ends and
// hangs up when it is reaped, and a poller is woken at that moment. Every event
// source watches its processes through one of these, so that a reaping is an
// event with its time, not an inference from a later look at /proc.
//
// One descriptor per live process, within a budget. A process the watch could
// not take (the budget spent, or already reaped by the time it was known) is
// left to the /proc looks, which find it gone later: its reaping is then timed
// at the latest, and the watch counts it so the summary can say so.
#pragma once

#include "event.h"
#include "posix/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace procscope {

class ReapWatch {
public:
    // A watch, or none (with why) where the kernel has no pidfd_open or does not
    // wake a poller when a process is reaped (before Linux 6.9 or so).
    // tell_ends: also report each end, with the status /proc shows the zombie
    // with, for a source that learns of ends no other way.
    static std::unique_ptr<ReapWatch> open(std::size_t fd_budget, bool tell_ends, std::string& why_not);

    ReapWatch(posix::UniqueFd epoll, std::size_t fd_budget, bool tell_ends);

    // Becomes readable when a watched process has ended or been reaped.
    int fd() const { return epoll_.get(); }

    // Starts watching a process (a thread group's leader). False when it could not
    // be (already gone, or no descriptor left): its reaping is not exact.
    bool watch(pid_t pid);
    // Stops watching: procscope reaped it itself, and says so with its status.
    void forget(pid_t pid);
    bool watching(pid_t pid) const { return watched_.contains(pid); }

    // What the watched processes did since the last call: a ProcessReaped with no
    // reaper (the tracker knows the parent) for each reaping, and with tell_ends
    // a ProcessExited for each end, in that process's order.
    void read(std::vector<Event>& out);

    // A watched process that a look at /proc found gone has its reaping waiting
    // here, with its time: the looks' ProcessVanished in out[from...] for watched
    // processes are replaced by what the watch tells.
    void replace_vanishings(std::vector<Event>& out, std::size_t from);

    // Processes that could not be watched: their reapings were found, not seen.
    std::size_t missed() const { return missed_; }

private:
    void on_ready(pid_t pid, std::uint32_t events, Clock::time_point at, std::vector<Event>& out);

    posix::UniqueFd epoll_;
    std::size_t budget_;
    bool tell_ends_;
    struct Watched {
        posix::UniqueFd pidfd;
        bool ended = false; // its end was told; only the hang-up is waited for now
    };
    std::unordered_map<pid_t, Watched> watched_;
    std::size_t missed_ = 0;
};

} // namespace procscope
