// SPDX-License-Identifier: MIT
// Reads what the run's processes are doing from /proc: the probe behind every
// event source's samples.
//
// Per process it holds a pidfd and keeps /proc/PID/stat and /proc/PID/syscall
// open (within a descriptor budget, the pidfd first) and reads each file with one
// pread. A single-threaded process that has not run since the last look (its run
// time, to the nanosecond, is the same) cannot have changed its state, its call or
// its name, so it costs no file at all: its run time is read from its CPU clock,
// by its pid, and one poll of every pidfd after those reads says which pids still
// named the processes looked at then. Only a change of parent comes without
// running: when a parent ends, its children are looked at again, for their
// parent alone (look_at_parents) or in full (refresh).
// Each full read tells the process's CPU time at this look and at the one before
// (with the moments they were read) and its resident memory (from its stat
// line), so that the tracker can give its CPU share between the two; a process
// found not run since is told in one event for the look, once, and after that
// costs nothing more until it runs.
// A process found gone is forgotten, so that a new process given its pid is looked
// at afresh; one whose stat shows another start time than before is another
// process, and the one looked at before is gone. One found so look after look
// is looked at less often, down to every fourth sample, so that a large idle run
// costs little, where its end cannot pass unseen meanwhile: where ends are
// reported by the kernel, or else where its pidfd is held (polled at every look,
// with the others', so that one that ended is looked at at once).
#pragma once

#include "event.h"
#include "procfs/proc_file.h"
#include "procfs/process_handle.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace procscope {

// The program a process runs now, read at once when an exec is reported: its
// name (/proc/PID/comm) and command line. Both are empty for a process that has
// ended (or whose files cannot be read); a zombie has no command line, and for
// one known to have ended (with_cmdline false) it is not read.
ProgramRun read_program(pid_t pid, bool with_cmdline = true);
// A process found running, not told at its fork: its creation, with the program
// it runs.
ProcessCreated found_running(pid_t pid, pid_t parent);

class Probe {
public:
    // How a process's CPU time is read, in ns: procfs::cpu_time, or a test's own.
    using CpuClock = std::optional<std::uint64_t> (*)(pid_t pid);

    // ends_reported: the source learns of every end from the kernel, so a look may
    // be left out now and then.
    Probe(std::size_t fd_budget, bool ends_reported, CpuClock cpu_clock = procfs::cpu_time);

    // Tasks in a tracing stop ('t') that are in a group stop the tracer knows of;
    // any other tracing stop is the tracer's own, and says nothing about what the
    // task does. Null when procscope does not trace the run.
    void set_group_stopped(const std::unordered_set<pid_t>* group_stopped) { group_stopped_ = group_stopped; }

    // Looks at each process: appends a ProcessSeen for it, or a ProcessVanished
    // once it is gone. With sweep set, the files of processes not in pids are closed.
    // whole_run: pids are every process of the run known (a sample's look), so a
    // look that watched each one's end tells when (ProcessesUnchanged::checked_at).
    void look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out, bool whole_run = false);
    // Whether pid now names another process than the one looked at before (which
    // has then been reaped): that one is forgotten, so the next look at pid is
    // the new one's first. False for a pid not looked at yet.
    bool holds_another(pid_t pid);
    // The next look reads pid in full, command line included.
    void refresh(pid_t pid);
    // Where each process stands now, read from its stat alone (one pread of the
    // file kept open): a ParentChanged with the parent /proc shows, or a
    // ProcessVanished once it is gone. The children of a process that ended need
    // no more: their parent is what may have changed. Never left out, however
    // idle the process was.
    void look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out);
    // The user and system time of a process that has ended and is not reaped,
    // read through the stat file kept open for it since an earlier look (so
    // surely its own, never a newer process's under the same pid); none where
    // the probe has no such file, or the process is not a zombie now.
    std::optional<std::uint64_t> cpu_at_end(pid_t pid);
    // Whether the process ignores SIGCHLD now (alive, or a zombie not reaped),
    // read through the stat file kept for it as cpu_at_end does; none where the
    // probe has none, or the process is gone.
    std::optional<bool> ignores_children(pid_t pid);
    // Closes the files of processes not in pids.
    void sweep(std::span<const pid_t> pids);

    std::size_t files_open() const { return budget_.in_use(); }

private:
    struct Entry {
        Entry(pid_t pid, procfs::FdBudget& budget);
        procfs::ProcessHandle handle; // its pidfd, where the budget allows
        procfs::ProcFile stat;
        procfs::ProcFile syscall;
        std::optional<std::uint64_t> run_time;   // its CPU time when last read in full, in ns
        std::optional<CpuReading> last_reading;  // its CPU time at the last look that read it
        bool idle_told = false; // the last CPU use told was none: a look that finds it so again tells nothing
        std::optional<std::uint64_t> start_time; // its start (stat's field 22), once read
        bool zombie = false;   // ended and not reaped when last read
        bool full = true;      // read everything next time
        bool cmdline = true;   // read the command line next time
        bool idle = false;     // single-threaded and not running when last read
        int idle_looks = 0;    // looks in a row that found it as it was
        int skip = 0;          // looks still to leave out
        int unread_looks = 0;  // looks in a row that found it idle by its CPU clock alone
        // Its state letter, parent and group at the last read in full.
        char seen_state = 0;
        pid_t seen_parent = 0;
        pid_t seen_group = 0;
        // The call it was seen sleeping in last, other than resuming a call
        // (restart_syscall), as an activity.
        std::optional<procfs::Activity> last_activity;
        std::uint64_t generation = 0;
        // A process of many threads: what its threads did at the last look at
        // them all, and the process's state then, so that a process whose
        // threads have not run since is not looked at thread by thread at every
        // sample (at most thread_looks_left_out in a row are left out).
        std::map<procfs::Activity, long> threads;
        // Each thread's clock ticks at that look, and when it was.
        std::map<pid_t, std::uint64_t> thread_ticks;
        Clock::time_point threads_at{};
        std::uint64_t threads_cpu_ticks = 0;
        long threads_count = 0;
        int thread_looks_left = 0;
    };
    static constexpr int thread_looks_left_out = 9;
    // Looks in a row at an idle process that its unmoved CPU clock may answer:
    // with three left out between them, its stat is read at least every
    // sixteenth look (1.6 s at ten looks a second). Every eighth look was seen
    // to cost half again as much of procscope's CPU at 5000 idle processes.
    static constexpr int most_looks_unread = 3;

    // The processes of one look, reused from look to look: each with its run time,
    // the moment it was read, and what its pidfd then said.
    struct Looked {
        pid_t pid;
        Entry* entry;
        std::optional<std::uint64_t> run_time;
        Clock::time_point read_at;
    };
    // What one look at one process found, given its run time read just before and
    // what its pidfd said after that: false when it is gone (and is to be forgotten).
    // One found not run since goes into unchanged, with its use since the look
    // before, where the last use told of it was not already none.
    bool look_at(const Looked& looked, procfs::HandleState held, ProcessesUnchanged& unchanged,
                 std::vector<Event>& out);
    // A look that found the process as it was: it is left out of more looks
    // (up to three), and its use since the last look goes into unchanged.
    void still_idle(Entry& entry, const Looked& looked, ProcessesUnchanged& unchanged);
    // The process the entry was made for has its pid still, as far as its pidfd
    // tells (one without a pidfd is taken to).
    static bool still_there(const Entry& entry, procfs::HandleState held);
    // The CPU it used since the last look that read its CPU time (none at its
    // first), and this reading kept for the next.
    static std::optional<CpuUse> cpu_use(Entry& entry, const Looked& looked);
    std::optional<procfs::Activity> activity_of(pid_t pid, char state, long& call, Entry& entry);
    // What the threads of a process of many threads do: looked at again where
    // they may have changed, else as last seen.
    // What its threads do, and the one that used most CPU since the last look at them.
    void threads_of(pid_t pid, const procfs::ProcessStat& stat, Entry& entry, ProcessSeen& seen);
    void thread_activities(pid_t pid, Entry& entry, ProcessSeen& seen);
    // Its stat, read now: none when it cannot be read, and gone set when the
    // process it was made for is gone (the pid ended, or names another process).
    std::optional<procfs::ProcessStat> read_own_stat(Entry& entry, bool& gone);
    static procfs::Activity busiest_activity(const std::map<procfs::Activity, long>& threads);

    procfs::FdBudget budget_;
    bool ends_reported_;
    CpuClock cpu_clock_;
    std::unordered_map<pid_t, Entry> entries_;
    const std::unordered_set<pid_t>* group_stopped_ = nullptr;
    std::uint64_t generation_ = 0;
    std::uint64_t page_size_;
    std::string text_; // the buffer every read goes through
    // Left out of this look, where ends are not reported: looked at all the same
    // if their pidfd says they have ended.
    void look_at_ended_left_out();
    std::vector<Looked> looked_;
    std::vector<Looked> left_out_;
    std::vector<const procfs::ProcessHandle*> handles_;
    std::vector<procfs::HandleState> states_;
    std::vector<pid_t> gone_;
};

} // namespace procscope
