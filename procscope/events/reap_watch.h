// SPDX-License-Identifier: MIT
// When each process of the run ends and when it is reaped, as the kernel tells
// it: a pidfd (pidfd_open) of a process polls readable when the process ends and
// hangs up when it is reaped, and a poller is woken at that moment. Every event
// source watches its processes through one of these, so that a reaping is an
// event with its time, not an inference from a later look at /proc.
//
// Where asked (time_ends), the watch also notes when it first saw each process
// ended: the kernel wakes a pidfd's poller at the very moment the process becomes
// a zombie, while the connector's report of that end is stamped a moment later,
// after the ending task's next steps, and a task preempted (or a virtual
// processor paused by its host) between the two gets a report stamped late.
//
// One descriptor per live process, within a budget. A process the watch could
// not take (the budget spent, or already reaped by the time it was known) is
// left to the /proc looks, which find it gone later: its reaping is then timed
// at the latest, and the tracker counts it so the summary can say so.
#pragma once

#include "event.h"
#include "posix/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace procscope {

class ReapWatch {
public:
    // How much earlier than the last read that found nothing a reaping the watch
    // tells may have come: the kernel wakes the epoll set as it reaps, but on a
    // loaded machine a hang-up was seen here up to about 3.4 ms after the parent's
    // wait returned (a spinning reader, 1000 reapings), so the earliest moment is
    // kept that much wider.
    static constexpr auto wake_margin = std::chrono::milliseconds(5);

    // A watch, or none (with why) where the kernel has no pidfd_open or does not
    // wake a poller when a process is reaped (before Linux 6.9 or so).
    static std::unique_ptr<ReapWatch> open(std::size_t fd_budget, std::string& why_not);

    ReapWatch(posix::UniqueFd epoll, std::size_t fd_budget);

    // From now on, each process watched is watched for its end too (end_seen).
    void time_ends() { time_ends_ = true; }

    // Becomes readable when a watched process has been reaped.
    int fd() const { return epoll_.get(); }

    // Starts watching a process (a thread group's leader). One it cannot take
    // (already gone, or no descriptor left) is left to the looks.
    void watch(pid_t pid);
    // procscope's own reapings among events (ProcessReaped by self) carry their
    // status: the watch stops watching those processes, so as not to tell them again.
    void forget_reaped_by(pid_t self, std::span<const Event> events);
    bool watching(pid_t pid) const { return watched_.contains(pid); }

    // The reapings of watched processes since the last call, each a ProcessReaped
    // with no reaper (the tracker knows the parent), timed when it was read, and
    // not before the last read that found nothing more (less a few milliseconds
    // for the kernel's wake-up): one before that read would have been in it.
    void read(std::vector<Event>& out);
    // Notes that no reaping is waiting now, if none is, without telling any: the
    // observer calls it before it waits, so that a reaping that wakes it is known
    // to have come after that moment. False where a reaping waits for read(),
    // which the observer then calls without waiting (an edge-triggered hang-up
    // read here no longer makes fd() readable).
    bool note_quiet();

    // When the watch first saw a process ended (at: the end came before it) and
    // the last moment before that when it was seen not ended (not_before: the
    // end came after it), taken once; std::nullopt where it did not see the end
    // on its own (not asked to, or not watched). Where no read since the watch
    // began found it not ended, not_before is the clock's start: not known.
    // Asked before the watch saw the end, it stops watching for it (the
    // source was told the end first) and watches for the reaping alone.
    struct EndSeen {
        Clock::time_point at{};
        Clock::time_point not_before{};
    };
    std::optional<EndSeen> take_end_seen(pid_t pid);

    // Whether a watched process has ended (its pidfd polls readable), as the
    // kernel says now; std::nullopt for one not watched.
    std::optional<bool> has_ended(pid_t pid) const;

    // A watched process's parent now, read through its pidfd (no /proc file is
    // opened for it); std::nullopt for one not watched, reaped, or where the
    // kernel cannot tell it so: /proc is then asked.
    std::optional<pid_t> parent_of(pid_t pid);

    // One watched process's reaping, if its pidfd has hung up, timed as read()
    // times it; the others wait for read().
    std::optional<Event> take_reaping(pid_t pid);
    // The processes whose reaping the watch has told (by read or take_reaping)
    // since this was last asked, each with the moment it was read (the reaping
    // came before it).
    std::vector<std::pair<pid_t, Clock::time_point>> take_told() { return std::exchange(told_, {}); }

    // A watched process that a look at /proc found gone has its reaping waiting
    // here, with its time: the looks' ProcessVanished in out[from...] for watched
    // processes are replaced by what the watch tells.
    void replace_vanishings(std::vector<Event>& out, std::size_t from);

private:
    posix::UniqueFd epoll_;
    std::size_t budget_;
    bool time_ends_ = false;
    bool parents_by_pidfd_ = true; // until the kernel says it cannot
    Clock::time_point all_read_at_{}; // when the last read that took everything began
    struct Watched {
        posix::UniqueFd pidfd;
        Clock::time_point since{}; // when it was added to the epoll set
        bool end_asked = false;     // watched for its end once, not seen yet
    };
    std::unordered_map<pid_t, Watched> watched_;
    std::unordered_map<pid_t, EndSeen> ends_seen_;       // ends seen, until taken
    std::vector<std::pair<pid_t, Clock::time_point>> told_; // reapings told since take_told
    // Edge-triggered hang-ups note_quiet read, each with when: read() tells them.
    std::vector<std::pair<pid_t, Clock::time_point>> hung_up_;
    void note_told(pid_t pid, Clock::time_point at);
    // Tells the reaping of a watched process, read at `at`, and stops watching it.
    void tell_reaping(pid_t pid, Clock::time_point at, std::vector<Event>& out);
    // An event of a watched process's pidfd that says it has ended (and perhaps
    // been reaped), read at `at`: its end is noted once, where it was asked for.
    // Says whether it was a hang-up.
    bool take_end(pid_t pid, std::uint32_t events, Clock::time_point at);
};

} // namespace procscope
