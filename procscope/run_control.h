// SPDX-License-Identifier: MIT
// The run's job control, as procscope does it for the run it started: it leads
// the run's session and is its child subreaper, so what a shell and the kernel
// would do for a terminal's jobs falls to it. Each rule reads the tracker's
// state and says what to signal; the observer sends the signals.
#pragma once

#include "tracker.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace procscope {

// The process groups of the run that are orphaned (no member's parent is in the
// session outside the group) and have a stopped member. The kernel hangs up on
// such a group, since nobody is left to continue it; procscope adopts orphans
// inside the session, which keeps the kernel from seeing one, so procscope does
// it itself, standing outside the session for the orphans it adopted.
std::vector<pid_t> orphaned_stopped_groups(const Tracker& tracker);

// The groups to hang up on: found orphaned and stopped at two looks in a row,
// so that a stop about to be continued is let be.
class OrphanedGroups {
public:
    std::vector<pid_t> to_hang_up(const Tracker& tracker);

private:
    std::unordered_set<pid_t> last_look_;
};

// Every process of the run, the command first, each once: those the tracker
// knows, and any other descendant of procscope (one the source has not reported
// yet).
std::vector<pid_t> run_processes(const Tracker& tracker);

// Those of the processes that are stopped, as /proc shows them now (the last
// sample may not have seen a stop that just came) or as the source told it: what
// a shell's fg would continue.
std::vector<pid_t> stopped_processes(const Tracker& tracker, std::span<const pid_t> pids);
// As a shell's fg would: every stopped process of the run goes on.
void continue_the_run(const Tracker& tracker);

// Ending the run as a closed terminal would: a hang-up (with a continue, so that
// a stopped process takes it), then a kill of what is left a moment later.
class RunEnding {
public:
    static constexpr auto kill_grace = std::chrono::seconds(2);

    // Whether the hang-up has been sent; the processes to send it to, once.
    bool begun() const { return kill_at_.has_value(); }
    void hang_up(std::span<const pid_t> pids, Clock::time_point now);
    // Whether the grace is over by now: what is left is to be killed.
    bool kill_due(Clock::time_point now) const { return kill_at_ && now >= *kill_at_; }

private:
    std::optional<Clock::time_point> kill_at_;
};

// What the run's job control sends at a tick, as of now: a hang-up and a
// continue to each orphaned stopped group, and, once the ending's grace is over,
// a kill to every process of the run.
void control_the_run(const Tracker& tracker, OrphanedGroups& orphaned, const RunEnding& ending,
                     Clock::time_point now);

} // namespace procscope
