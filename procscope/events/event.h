// SPDX-License-Identifier: MIT
// What an event source tells procscope about the run: plain records of what the
// kernel reported or /proc showed, with the time procscope saw them. They hold
// facts only (pids, parents, statuses, states); the tracker keeps the books and
// the view puts them into words.
#pragma once

#include "procfs/procfs.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace procscope {

using Clock = std::chrono::steady_clock;

// A process (a new thread group) was made by fork, vfork or clone: it runs its
// maker's program until it runs one of its own. Its maker is its parent, but
// for a clone with CLONE_PARENT, which gives it its maker's parent. One found
// already running (by a look at /proc, not told at its fork) comes with what it
// runs.
struct ProcessCreated {
    pid_t pid = 0;
    pid_t parent = 0;
    std::optional<std::string> name{};    // found running: its name (empty: not readable)
    std::optional<std::string> cmdline{}; // found running: its command line, when read
    pid_t maker = 0;                      // where known and not its parent (CLONE_PARENT)
};

// A thread was made in a process.
struct ThreadCreated {
    pid_t tid = 0;
    pid_t process = 0;
};

struct ThreadEnded {
    pid_t tid = 0;
    pid_t process = 0;
};

// The process ran a new program. Its name and command line are read when the
// source learns of the exec; a process that has already ended (or run yet another
// program) by then leaves them empty or tells the later one.
struct ProgramRun {
    pid_t pid = 0;
    std::string name; // its new command name; empty when it could not be read
    std::optional<std::string> cmdline{}; // NUL-separated, when it could be read
    // A set-user-ID or set-group-ID program that runs without the user or group
    // its file gives, because it is traced: the kernel does not give a traced
    // program privileges its tracer could then use.
    bool without_privilege = false;
    // The process was gone before its name could be read: name is the one the
    // kernel's record of its end gives (the last program it ran), and its
    // command line is not known.
    bool named_at_end = false;
};

// The process ended and is a zombie of parent until parent reaps it.
struct ProcessExited {
    pid_t pid = 0;
    std::optional<int> status{}; // a raw wait status, when the source saw it
    pid_t parent = 0;          // 0 when not known
    // Found a zombie by a look at /proc, not told by the kernel: it ended at the
    // latest at the event's time.
    bool found_by_look = false;
    // The user and system time of all its threads, in clock ticks, where /proc
    // showed it while the process was a zombie, or the kernel's record of its
    // end gave it for a process of one thread (so final).
    std::optional<std::uint64_t> cpu_ticks{};
    // The name the kernel's record of its end gives (the last program it ran),
    // where that record was read.
    std::optional<std::string> name_at_end{};
    // Where the kernel's report of the end came late (stamped after procscope
    // had already seen the process ended): the earliest the end can have been.
    // The event's time is then the latest.
    std::optional<Clock::time_point> not_before{};
};

// The process was reaped: it is gone for good.
struct ProcessReaped {
    pid_t pid = 0;
    // The process that reaped it; 0 when the kernel told the moment (a pidfd hung
    // up) but not who: then it is the process's parent.
    pid_t reaper = 0;
    std::optional<int> status{}; // a raw wait status, when the source saw it
    // Where it was learnt a while after it happened (a pidfd's hang-up read late):
    // the earliest it can have been. The event's time is then the latest.
    std::optional<Clock::time_point> not_before{};
    // Its parent (reaper, or the tracker's parent where reaper is 0) ignored
    // SIGCHLD as it ended: the kernel reaped it then, and no wait did.
    bool by_kernel = false;
    // The user and system time of all its threads, in clock ticks, where the
    // wait that reaped it (procscope's own) gave them, final.
    std::optional<std::uint64_t> cpu_ticks{};
};

// The process is no longer in /proc, and nothing told who reaped it or when: it
// was reaped at the latest now.
struct ProcessVanished {
    pid_t pid = 0;
};

// The process has a new parent (its parent ended and a reaper took it over).
struct ParentChanged {
    pid_t pid = 0;
    pid_t parent = 0;
};

// The process entered or left a group stop (SIGSTOP, SIGTSTP and the like), as
// its tracer saw it.
struct JobControlStop {
    pid_t pid = 0;
    bool stopped = false;
};

// The CPU time a process has used so far (all its threads), in nanoseconds, read
// from its CPU clock at a moment procscope read its own clock.
struct CpuReading {
    std::uint64_t used_ns = 0;
    Clock::time_point at{};
};

// Two readings of one process's CPU time, at two looks in a row: its CPU share
// over the interval between them is (to.used_ns - from.used_ns) / (to.at - from.at).
struct CpuUse {
    CpuReading from{};
    CpuReading to{};
};

// The thread of a process that used most CPU time between two looks at its
// threads, interval apart: its share of one CPU over that interval, from its clock
// ticks (so known to a tick, 1/CLK_TCK s, over the interval).
struct BusiestThread {
    pid_t tid = 0;
    double share = 0;
    Clock::duration interval{};
    bool operator==(const BusiestThread&) const = default;
};

// What one process is doing, as /proc showed it at a sample.
struct ProcessSeen {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0; // its process group
    std::string name{};
    // What its main thread does; not known during a stop of procscope's own
    // tracing, which lasts only until procscope continues the task.
    std::optional<procfs::Activity> activity{};
    long call = -1; // the system call it sleeps in, -1 when none is known
    // For a process with more than one thread: how many threads do what. The
    // counts add up to the threads listed at this sample.
    std::map<procfs::Activity, long> threads{};
    // Of those threads, the one that used most CPU time since the look before at
    // them all; none where no thread used a tick since, or at the first look.
    std::optional<BusiestThread> busiest_thread{};
    std::optional<int> exit_status{}; // a zombie's, where the kernel shows it
    std::optional<std::uint64_t> start_ticks{}; // clock ticks after boot
    std::optional<std::string> cmdline{};       // NUL-separated, when it was read
    // Its CPU time at the look before and at this one (not told at its first look).
    std::optional<CpuUse> cpu{};
    std::optional<std::uint64_t> resident_bytes{}; // its resident memory at this look
    bool ignores_children = false; // it ignores SIGCHLD: the kernel reaps its children as they end
    // A zombie's user and system time, in clock ticks: final, as its end left it.
    std::optional<std::uint64_t> cpu_ticks_at_end{};
};

// Processes that a look found as they were at the last one, not run since (their
// CPU time is the same to the nanosecond), where that is news: their CPU share
// since the look before is 0, and the last one told was not. One event for the
// whole look; a process found so again is not told again.
//
// checked_at: where no kernel report tells ends, a look at every process of the
// run that had each one's end watched (a pidfd polled for each) says so: every
// process it did not find ended was alive then.
struct ProcessesUnchanged {
    std::vector<std::pair<pid_t, CpuUse>> idle;
    std::optional<Clock::time_point> checked_at{};
};

// The process group in the foreground of the command's terminal, as the observer
// read it from the terminal (0 where the run has no terminal of procscope's).
struct TerminalForeground {
    pid_t group = 0;
};

// The source knows it lost track of some events (a full receive buffer).
struct EventsLost {
    std::uint64_t count = 0; // 0 when the number is not known
};

using EventData = std::variant<ProcessCreated, ThreadCreated, ThreadEnded, ProgramRun, ProcessExited, ProcessReaped,
                               ProcessVanished, ParentChanged, JobControlStop, ProcessSeen, ProcessesUnchanged,
                               TerminalForeground, EventsLost>;

struct Event {
    Clock::time_point at;
    EventData what;
};

} // namespace procscope
