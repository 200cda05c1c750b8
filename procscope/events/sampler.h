// SPDX-License-Identifier: MIT
// The run followed by reading /proc alone, where it may not be traced: ten times
// a second it looks for processes made since the last look and reads what every
// process of the run is doing. Processes and threads that live less than that
// may go unseen, so its counts are never exact. The reapings of those it has
// seen are told by their pidfds when they happen, where the kernel tells them.
//
// New processes are found among the pids the kernel handed out since the last
// sample, which /proc/loadavg names, so a sample costs little more than the number
// of processes in the run.
#pragma once

#include "probe.h"
#include "source.h"

#include <unordered_set>

namespace procscope {

class Sampler final : public EventSource {
public:
    // self is procscope's pid, and root the command, the first process of the
    // run: new processes are looked for among the pids handed out after it.
    Sampler(pid_t self, pid_t root, std::size_t fd_budget);
    // New processes are looked for among the pids handed out from now on; the
    // reapings of these are watched, and of those found later as they are found.
    void follow(std::span<const pid_t> running) override;

    std::string_view name() const override { return "sample"; }
    bool exact() const override { return false; }
    Pending read(std::vector<Event>& out, std::size_t limit) override;
    void sample(std::span<const pid_t> pids, std::vector<Event>& out) override;
    void look_at(std::span<const pid_t> pids, std::vector<Event>& out) override;
    void refresh(pid_t pid) override { probe_.refresh(pid); }
    std::optional<bool> ignores_children(pid_t pid) override { return probe_.ignores_children(pid); }

private:
    // Appends creations for the tasks made since the last sample whose parent is
    // in the run (pids, and procscope); returns the new processes' pids.
    std::vector<pid_t> discover(std::span<const pid_t> pids, std::vector<Event>& out);
    // Looks at the processes through the probe; a watched one found gone is told
    // by the watch.
    void look(std::span<const pid_t> pids, std::vector<Event>& out, bool whole_run = false);
    // Reaps up to limit of procscope's ended children, each looked at first.
    Pending look_and_reap_children(std::vector<Event>& out, std::size_t limit);

    // The run during one discovery: the processes known before it (sorted), those
    // it finds, and those it finds gone, their pids handed out again.
    struct Run {
        std::vector<pid_t> known;
        std::unordered_set<pid_t> joined;
        std::vector<pid_t> left;
        bool contains(pid_t pid) const;
    };

    pid_t self_;
    pid_t last_pid_;
    pid_t pid_max_;
    Probe probe_;
    Run run_;                 // kept from sample to sample for its room
    std::vector<pid_t> all_; // every process of the last sample, for the probe's sweep
};

} // namespace procscope
