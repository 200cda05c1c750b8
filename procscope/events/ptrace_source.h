// SPDX-License-Identifier: MIT
// The run followed with ptrace, for fork, clone and exec events only (no system
// call is stopped), the way strace -f counts processes: no process or thread of
// the run goes unseen however short its life, and every exit status is known.
//
// Every other stop is passed on unchanged: a signal is delivered as if nobody
// watched, and a process stopped by a signal stays stopped until it is continued.
// A stopped task is continued first; whatever the event needs from /proc is read
// afterwards, and the states come from the probe at the next sample.
//
// The kernel reports the events of different tasks in no particular order: a
// new task's first stop can come before its parent's fork event. Such a task is
// held in that stop until the fork event has been taken, so that nothing it does
// is reported before its creation. A batch of reports ends after the end of a
// process that leaves children, so that the observer can look at them in /proc
// while that is still what the end left; other ends do not end it.
//
// Each process's parent is kept from its fork: the maker, or with CLONE_PARENT
// the maker's parent, as the fork's own flags tell (read from the stopped
// maker's registers). A parent changes only when it ends: its children's new
// parent (the reaper that took them) is read from /proc then. So an end needs
// no /proc: whether procscope's wait reaps the process, or its parent is told
// of it, follows from that parent.
#pragma once

#include "probe.h"
#include "ptrace_tasks.h"
#include "source.h"

#include <signal.h>
#include <sys/resource.h>

#include <optional>

#include <unordered_map>
#include <unordered_set>

namespace procscope {

class PtraceSource final : public EventSource {
public:
    // self is procscope's own pid; fd_budget bounds the /proc files kept open.
    // own_run: the run is procscope's (it started the command), and its tasks
    // die with procscope; otherwise (an attached run) they are let go.
    PtraceSource(pid_t self, std::size_t fd_budget, bool own_run);

    // Seizes a task with every option this source needs. Returns 0, or the errno
    // of the refusal (EPERM where tracing is not allowed).
    static int seize(pid_t pid, bool own_run = true);
    // The seized command, as the run's first task; or the processes of an
    // attached run, each seized already with seize_process.
    void follow(std::span<const pid_t> running) override;
    // Seizes every thread of a running process (of an attached run); its
    // children made after this are followed from their fork. Returns 0, or the
    // errno of the refusal to seize its main thread.
    int seize_process(pid_t pid);

    std::string_view name() const override { return "ptrace"; }
    bool exact() const override { return true; }
    bool follows_every_process() const override { return true; }
    Pending read(std::vector<Event>& out, std::size_t limit) override;
    void sample(std::span<const pid_t> pids, std::vector<Event>& out) override;
    void look_at(std::span<const pid_t> pids, std::vector<Event>& out) override;
    // The children of a process that ended: only their parent is read (their
    // stat), not the whole look; every other change of theirs is reported.
    void look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out) override;
    void refresh(pid_t pid) override { probe_.refresh(pid); }
    std::optional<bool> ignores_children(pid_t pid) override { return probe_.ignores_children(pid); }

private:
    // stop: the stop as waitid reports it (si_status); the report is taken already.
    void on_stop(pid_t tid, int stop, std::vector<Event>& out);
    // A fork, vfork or clone event of the stopped maker: continues it, and tells
    // the new task.
    void on_fork(pid_t maker_tid, int event, std::vector<Event>& out);
    // A new task, made by the maker's process: a thread, or a process with this parent.
    void on_new_task(pid_t maker, pid_t child, bool thread, pid_t parent, std::vector<Event>& out);
    void on_exec(pid_t tid, std::vector<Event>& out);
    void on_group_stop(pid_t tid, bool stopped, std::vector<Event>& out);
    // A task's end, reported and not yet taken: takes it. Returns whether it was
    // the end of a process that had children (now a reaper's).
    bool on_end(pid_t tid, std::vector<Event>& out);
    // The parent a process has now, when its end is to be taken: the one its
    // fork gave it, unless that parent has ended since (then /proc tells).
    pid_t parent_at_end(pid_t pid);
    // reaped_here: procscope's wait that took the end reaped the process (it was
    // procscope's child then), rather than handing it on to its parent.
    // cpu_ticks: its CPU time, where the wait that took the end told it.
    void on_process_end(pid_t pid, pid_t parent, int status, bool reaped_here, std::optional<std::uint64_t> cpu_ticks,
                        std::vector<Event>& out);
    // Its own CPU time, from what the wait that took its end said it and the
    // children it reaped used: where it made no process, what it used alone.
    std::optional<std::uint64_t> own_cpu_at_end(pid_t pid, const rusage& used) const;
    void look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out);
    // Keeps the parents that the looks from `before` on have read.
    void note_parents_read(std::vector<Event>& out, std::size_t before);
    // Lets go of tasks held longer than a tick: their parent's event was lost
    // (the parent was killed in its stop), so /proc tells what they are.
    void release_held(std::vector<Event>& out);
    pid_t process_of(pid_t tid) const;

    pid_t self_;
    bool own_run_;
    Probe probe_;
    // Every task followed, thread or process, and the process it belongs to.
    std::unordered_map<pid_t, pid_t> process_of_;
    // Tasks whose end came before their creation was reported: not followed again.
    std::unordered_set<pid_t> ended_early_;
    std::unordered_set<pid_t> group_stopped_;
    // New tasks held in their first stop until their creation is reported.
    std::unordered_map<pid_t, Clock::time_point> held_;
    ptrace_tasks::Family family_;
    // Processes followed since their fork (every child of theirs is seen), and
    // those that made a process: a wait's figure for one of the first that is
    // not one of the second holds no child's time.
    std::unordered_set<pid_t> from_birth_;
    std::unordered_set<pid_t> made_a_process_;
};

} // namespace procscope
