// SPDX-License-Identifier: MIT
// The books of one run: every process and thread it made, kept once each, and
// what became of them. The tracker learns only from Event records (events/event.h)
// through apply; it reads nothing itself and holds facts, not sentences: the view
// puts them into words.
#pragma once

#include "events/event.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace procscope {

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;          // now
    pid_t parent_at_birth = 0; // its parent when it was made (0 when not known)
    // Who made it, where that is not its parent: a process of the run that made
    // it with CLONE_PARENT (-1: one of procscope's children, not known which).
    pid_t maker = 0;
    pid_t pgrp = 0;            // its process group, once seen
    bool ignores_children = false; // it ignored SIGCHLD at the last look at it
    std::string name;
    // Its name is the one the kernel's record of its end gives, not one read
    // from /proc: it was gone before its program could be read there.
    bool named_at_end = false;
    // Its name is the one the last look at it saw: the source reports no
    // programs run (it samples), and it ended unseen, so a program it ran after
    // that look is not known.
    bool name_as_last_seen = false;
    std::string cmdline; // as /proc/PID/cmdline gives it (NUL-separated); empty until read
    std::uint64_t order = 0; // creation order, 0 for the command
    // The creation order of its parent at its birth, where that parent was a
    // process of the run: pids come round again, orders do not.
    std::optional<std::uint64_t> parent_order;
    bool found_running = false; // first seen by a look, running: it was born before born
    Clock::time_point born{};
    Clock::time_point parent_since{}; // when its parent was last learnt
    std::optional<std::uint64_t> start_ticks; // its start, in clock ticks after boot
    procfs::Activity activity = procfs::Activity::Running; // assumed until seen
    bool seen = false;          // what it does has been read from /proc
    long call = -1;             // the system call it sleeps in, -1 when none is known
    bool group_stopped = false; // in a group stop, as its tracer saw it
    // For a process with more than one thread: how many threads do what, and
    // the one that used most CPU between the last two looks at them all.
    std::map<procfs::Activity, long> threads;
    std::optional<BusiestThread> busiest_thread;
    bool adopted = false; // its parent ended and procscope took it over
    bool without_privilege = false; // its set-user-ID or set-group-ID program runs without it (traced)
    bool exited = false;  // it has ended: a zombie until it is reaped
    Clock::time_point exited_at{}; // when its end was learnt, once exited
    // The earliest its end can have been: exited_at itself where the kernel's
    // report timed it, earlier where that report came late and the end is known
    // only between the two (so its time as a zombie is bounded from above by
    // this, from below by exited_at).
    Clock::time_point exited_not_before{};
    // The kernel's report of its end came late: the end is known only between
    // exited_not_before and exited_at.
    bool end_reported_late() const { return exited_not_before < exited_at; }
    // Its end was found by a look at /proc, not told by the kernel: it ended at
    // exited_at at the latest, so its time as a zombie is known from below only.
    bool end_found_by_look = false;
    // A zombie procscope took over: how long it was one while a process of the
    // run was its parent (from its end to that parent's, as the kernel told
    // both), where both are known. procscope reaps it at once, and whatever
    // procscope adds is its own, not the run's.
    std::optional<Clock::duration> zombie_under_the_run;
    // The last moment it was seen alive (not ended) by a look at /proc.
    Clock::time_point seen_alive_at{};
    std::optional<int> exit_status; // a raw wait status, once known
    // The user and system time of all its threads, in clock ticks, read at its
    // end while it was a zombie or from the kernel's record of its end (so
    // final); not known where it was reaped first and had no such record.
    std::optional<std::uint64_t> cpu_ticks;
    // The share of one CPU it used between the two looks that last read its CPU
    // time (1.0: one CPU the whole interval; above 1 with threads on several
    // CPUs): an average over that interval, cpu_interval long. Not known until
    // two looks have read it.
    std::optional<double> cpu_share;
    Clock::duration cpu_interval{};
    std::optional<std::uint64_t> resident_bytes; // its resident memory at the last full look
    // When what it does (activity) was last seen to change, and whether that is
    // the moment (told by its tracer) or the latest it can have been (a look).
    Clock::time_point activity_since{};
    bool activity_since_by_look = true;
    std::uint64_t version = 0;      // the tracker's version when it last changed

    long thread_count() const;
};

// The name of a process whose name is not known: one seen first through its end,
// or one gone before the program it ran could be read.
inline constexpr std::string_view unknown_name = "?";

// A process reaped sooner than this after its end was reaped at once: it is not
// told or counted as a zombie. procscope's own wake-up takes well under a
// millisecond; this leaves room for a loaded machine.
inline constexpr auto zombie_threshold = std::chrono::milliseconds(10);

struct Tally {
    std::size_t created = 0;
    std::size_t alive = 0;   // created and not yet ended
    std::size_t zombies = 0; // ended, not yet reaped
    std::size_t ended = 0;   // reaped
    std::size_t adopted = 0;
    std::size_t most_alive = 0;
    Clock::time_point most_alive_at{}; // when most_alive was first reached
    std::size_t threads_created = 0; // beyond each process's first
    // Processes of the run that stayed zombies for zombie_threshold or longer
    // before a parent of the run reaped them, as the kernel told the reaping (one
    // reaped at once is not one; one whose reaping was found later is not known),
    // or before the parent that left them so ended and procscope took them over.
    std::size_t zombies_seen = 0;
    // Reapings found by a look at /proc rather than told by the kernel when they
    // happened: each is timed at the latest, its zombie time bounded, not exact.
    std::size_t reapings_found = 0;
    // Reapings the kernel told but procscope could not time closely enough (read
    // late, or within the watch's margin of the threshold) to know whether the
    // process was a zombie for zombie_threshold: not counted as one.
    std::size_t reapings_late = 0;
    // Set-user-ID or set-group-ID programs that ran without their privilege,
    // because they were traced.
    std::size_t runs_without_privilege = 0;
    std::map<std::optional<int>, std::size_t> exit_statuses; // raw wait status (none: not seen) -> processes
    std::uint64_t events_lost = 0; // reports the source lost, where it knows how many
    bool lost_events = false;      // the source lost reports: the counts are not exact
};

enum class ChangeKind {
    Created,       // other: the parent
    ThreadCreated, // other: the thread's id
    ThreadEnded,   // other: the thread's id
    Ran,           // a new program; process.name is its name
    Reparented,    // other: the former parent; process.parent the new one
    Exited,        // a zombie now; status
    Reaped,        // gone; other: the reaper; status
    StateChanged,  // before: what it did until now
    EventsLost,
};

// A process of the run after its reaping, as it was at its end, with who reaped
// it and when: the run's history, which the end-of-run tree and the time summary
// are made of.
struct Lived {
    Process process;
    pid_t reaper = 0;
    Clock::time_point reaped_at{};         // the latest it can have been
    Clock::time_point reaped_not_before{}; // the earliest (reaped_at where it is known)
    bool reaped_at_the_latest = false;     // found gone by a look: no earliest moment
    bool by_kernel = false;                // reaped by the kernel at its end: reaper, its parent, ignored SIGCHLD
};

// One thing that happened to one process, as the tracker recorded it.
struct Change {
    ChangeKind kind = ChangeKind::Created;
    Clock::time_point at{};
    Process process{}; // after the change; for Reaped, as it was at its end
    pid_t other = 0;
    std::optional<int> status{};
    procfs::Activity before = procfs::Activity::Running;
    // Reaped: at is the latest it can have been, and this the earliest (at itself
    // where the moment is known).
    Clock::time_point not_before{};
    // Reaped: found gone by a look at /proc, which tells no earliest moment.
    bool at_the_latest = false;
    // Reaped: by the kernel as it ended, because other, its parent, ignored SIGCHLD.
    bool by_kernel = false;
};

class Tracker {
public:
    // self is procscope's own pid: the adopter of the run's orphans.
    explicit Tracker(pid_t self) : self_(self) {}

    // The started command, once it runs its program; or the process watched, whose
    // parent is its own (an attached run).
    void started(pid_t root, const std::string& name, Clock::time_point at, std::vector<Change>& changes,
                 std::optional<pid_t> parent = std::nullopt, const std::string& cmdline = {});
    // Records what the event says; what changed is appended to changes.
    void apply(const Event& event, std::vector<Change>& changes);
    // The source reports no program a process runs: names come from looks at /proc.
    void names_from_looks() { names_from_looks_ = true; }

    // The processes that exist now (zombies included), by pid.
    const std::unordered_map<pid_t, Process>& processes() const { return processes_; }
    const Process* find(pid_t pid) const;
    // Every process of the run that has been reaped, in the order of the reapings.
    const std::vector<Lived>& history() const { return history_; }
    // The pids of the processes that exist now, to look at in /proc.
    std::vector<pid_t> pids() const;
    // The children of pid that exist now (also when pid itself has ended).
    std::vector<pid_t> children_of(pid_t pid) const;
    const Tally& tally() const { return tally_; }
    pid_t root() const { return root_; }
    pid_t self() const { return self_; }
    // Grows with every change; a display that remembers it knows when to redraw.
    std::uint64_t version() const { return version_; }
    // The command's own wait status, once it has been reaped.
    const std::optional<int>& command_status() const { return command_status_; }
    // The process group in the foreground of the command's terminal, 0 when not known.
    pid_t foreground_group() const { return foreground_group_; }
    // The first moment, after now, at which some zombie of the run will have been
    // one for zombie_threshold and then margin, if it is not reaped before. A
    // reaping is counted as a zombie's only where a look found no reaping waiting
    // at least that long after the end: the observer looks then, rather than
    // sleep through it.
    std::optional<Clock::time_point> next_zombie_threshold(Clock::time_point now, Clock::duration margin);

private:
    Process* process(pid_t pid);
    void link(pid_t child, pid_t parent);
    void unlink(pid_t child, pid_t parent);
    // found: a process found running, with the program it runs; otherwise one
    // just forked, which runs its parent's.
    Process& create(pid_t pid, pid_t parent, Clock::time_point at, std::vector<Change>& changes,
                    const ProcessCreated* found = nullptr);
    void touch(Process& process);
    void reparent(Process& process, pid_t parent, Clock::time_point at, std::vector<Change>& changes);
    // The process of that pid now, or else the last one of that pid reaped.
    const Process* last_of(pid_t pid) const;
    // An end at at, or where not_before is given, between it and at.
    void exit(Process& process, std::optional<int> status, Clock::time_point at, std::vector<Change>& changes,
              bool found_by_look = false, std::optional<std::uint64_t> cpu_ticks = std::nullopt,
              std::optional<Clock::time_point> not_before = std::nullopt);
    // A reaping at at, or where not_before is given, between it and at; a
    // reaping found by a look has no earliest moment (found_by_look).
    void reap(Process& process, pid_t reaper, std::optional<int> status, Clock::time_point at,
              std::vector<Change>& changes, std::optional<Clock::time_point> not_before = std::nullopt,
              bool found_by_look = false, bool by_kernel = false);
    void count_alive();

    void on(const ProcessCreated& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ThreadCreated& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ThreadEnded& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ProgramRun& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ProcessExited& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ProcessReaped& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ProcessVanished& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ParentChanged& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const JobControlStop& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ProcessSeen& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const ProcessesUnchanged& e, Clock::time_point at, std::vector<Change>& changes);
    // The process's CPU share over the interval of the use.
    void read_cpu(Process& process, const CpuUse& use);
    void on(const TerminalForeground& e, Clock::time_point at, std::vector<Change>& changes);
    void on(const EventsLost& e, Clock::time_point at, std::vector<Change>& changes);

    bool names_from_looks_ = false;
    pid_t self_;
    pid_t root_ = 0;
    std::unordered_map<pid_t, Process> processes_;
    std::vector<Lived> history_;
    // The processes whose parent is the key: a parent that has ended stays a key
    // until its children have gone or moved on.
    std::unordered_map<pid_t, std::unordered_set<pid_t>> children_;
    // When a process found gone from /proc was reaped at the latest: a parent
    // reaps only while it lives, so by its end if that came first.
    Clock::time_point reaped_by(pid_t parent, Clock::time_point seen) const;
    // When the process was reaped, given a reaping learnt at seen: by its parent's
    // end, and not before its own.
    Clock::time_point reaping_time(const Process& process, Clock::time_point seen) const;
    Tally tally_;
    // Young zombies, each due for a look once it has been one for zombie_threshold,
    // then twice, four and eight times that: the first says whether it is one at
    // all, the others narrow a short zombie's time to within half of it (the
    // observer's ticks narrow a longer one's). Its pid and the moment of its end
    // know it for the same zombie.
    struct ZombieLook {
        Clock::time_point due;
        pid_t pid = 0;
        Clock::time_point ended;
        int step = 0;
        bool operator>(const ZombieLook& other) const { return due > other.due; }
    };
    std::priority_queue<ZombieLook, std::vector<ZombieLook>, std::greater<>> zombie_looks_;
    void look_at_zombie(pid_t pid, Clock::time_point ended, int step);
    // Where the end of a process is not known from below: the last time it was
    // surely alive, from the last look that checked every process's end.
    void note_checked_alive(Process& process) const;
    std::uint64_t next_order_ = 0;
    std::uint64_t version_ = 0;
    std::optional<int> command_status_;
    pid_t foreground_group_ = 0;
    bool root_ran_ = false; // the command's own exec, which started() already told
    // The last look that checked every process's end (a sample's, where no kernel
    // report tells ends): each process not found ended was alive then.
    std::optional<Clock::time_point> checked_alive_at_;
};

} // namespace procscope
