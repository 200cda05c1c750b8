// SPDX-License-Identifier: MIT
#include "run_control.h"

#include "procfs/procfs.h"

#include <signal.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace procscope {

std::vector<pid_t> orphaned_stopped_groups(const Tracker& tracker)
{
    struct Group {
        bool stopped = false;
        bool tied = false; // a member's parent is in the session, outside the group
    };
    std::unordered_map<pid_t, Group> groups;
    for (const auto& [pid, p] : tracker.processes()) {
        if (p.exited || p.pgrp <= 0)
            continue;
        auto& group = groups[p.pgrp];
        group.stopped = group.stopped || p.activity == procfs::Activity::Stopped;
        // procscope stands outside the session for what it adopted, but it is the
        // command's parent inside it.
        const Process* parent = tracker.find(p.parent);
        group.tied = group.tied || (p.parent == tracker.self() && !p.adopted) ||
                     (parent != nullptr && parent->pgrp != p.pgrp);
    }
    std::vector<pid_t> orphaned;
    for (const auto& [pgrp, group] : groups) {
        if (group.stopped && !group.tied)
            orphaned.push_back(pgrp);
    }
    return orphaned;
}

std::vector<pid_t> OrphanedGroups::to_hang_up(const Tracker& tracker)
{
    std::vector<pid_t> due;
    std::unordered_set<pid_t> found;
    for (const pid_t pgrp : orphaned_stopped_groups(tracker)) {
        if (last_look_.count(pgrp))
            due.push_back(pgrp);
        else
            found.insert(pgrp);
    }
    last_look_ = std::move(found);
    return due;
}

std::vector<pid_t> run_processes(const Tracker& tracker)
{
    // The command first: signalled before its children, it cannot see one of
    // them die and end by a status of its own (a shell's 137) before its signal
    // reaches it.
    std::vector<pid_t> pids = tracker.pids();
    if (const auto root = std::find(pids.begin(), pids.end(), tracker.root()); root != pids.end())
        std::rotate(pids.begin(), root, root + 1);
    // Every process of the run descends from procscope, which leads its session
    // and takes over its orphans: a walk of procscope's descendants finds those
    // not reported yet, at the cost of the run's size (not of the machine's).
    const pid_t self = tracker.self();
    std::unordered_set<pid_t> known(pids.begin(), pids.end());
    for (const pid_t pid : procfs::descendants(self)) {
        if (pid != self && known.insert(pid).second)
            pids.push_back(pid);
    }
    return pids;
}

std::vector<pid_t> stopped_processes(const Tracker& tracker, std::span<const pid_t> pids)
{
    std::vector<pid_t> stopped;
    for (const pid_t pid : pids) {
        const Process* process = tracker.find(pid);
        const auto stat = procfs::read_stat(pid);
        if ((stat && stat->state == 'T') || (process != nullptr && process->activity == procfs::Activity::Stopped))
            stopped.push_back(pid);
    }
    return stopped;
}

void continue_the_run(const Tracker& tracker)
{
    for (const pid_t pid : stopped_processes(tracker, run_processes(tracker)))
        kill(pid, SIGCONT);
}

void RunEnding::hang_up(std::span<const pid_t> pids, Clock::time_point now)
{
    if (kill_at_)
        return;
    for (const pid_t pid : pids) {
        kill(pid, SIGHUP);
        kill(pid, SIGCONT);
    }
    kill_at_ = now + kill_grace;
}

void control_the_run(const Tracker& tracker, OrphanedGroups& orphaned, const RunEnding& ending,
                     Clock::time_point now)
{
    for (const pid_t pgrp : orphaned.to_hang_up(tracker)) {
        kill(-pgrp, SIGHUP);
        kill(-pgrp, SIGCONT);
    }
    if (ending.kill_due(now)) {
        for (const pid_t pid : run_processes(tracker))
            kill(pid, SIGKILL);
    }
}

} // namespace procscope
