// SPDX-License-Identifier: MIT
// What the ptrace source asks of a stopped or ended tracee, and the family it
// keeps of the processes it follows.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace procscope::ptrace_tasks {

// Whether waitid reported a stop (a tracer is told of stops whatever it asks).
bool is_stop(const siginfo_t& info);

// What a clone the stopped task is making shares: its clone flags, as the system
// call it is in was given them; none where they cannot be read (an architecture
// or a 32-bit task whose registers are not read here).
std::optional<unsigned long> clone_flags(pid_t tid);

// Whether the program the stopped task has just started is set-user-ID or
// set-group-ID and runs without what its file gives, being traced.
bool runs_without_privilege(pid_t tid);

// Whether a traced process has ended, as a wait that takes nothing tells; none
// for one this process does not trace.
std::optional<bool> traced_has_ended(pid_t pid);

// What the children this process has reaped used, summed from
// getrusage(RUSAGE_CHILDREN): it grows at each reaping this process makes (a
// traced child stops at least once, so counts a switch), while a tracer's wait
// that hands a tracee on to its own parent adds nothing to the tracer's.
long long reaped_children_usage();

// Each followed process's parent (0 where not known), and each parent's children:
// a parent changes only at that parent's end, which hands its children to a
// reaper that /proc shows.
class Family {
public:
    pid_t parent(pid_t pid) const;
    void set_parent(pid_t pid, pid_t parent);
    // A look at /proc saw the process with this parent: taken in, where the
    // process is followed and its parent was not known so.
    void saw(pid_t pid, pid_t parent);
    // The process is gone: forgotten as a child, and its children's parent is not
    // known until a look or their own end tells it. Returns whether it had any.
    bool forget(pid_t pid);

private:
    std::unordered_map<pid_t, pid_t> parent_of_;
    std::unordered_map<pid_t, std::unordered_set<pid_t>> children_of_;
};

} // namespace procscope::ptrace_tasks
