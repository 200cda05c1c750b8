// SPDX-License-Identifier: MIT
#include "probe.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace procscope {
namespace {

using procfs::Activity;
using procfs::ReadResult;

bool asleep(char state)
{
    return state == 'S' || state == 'D';
}

// The longest command line kept: enough for any row, bounded for any program.
constexpr std::size_t cmdline_limit = 4096;

std::optional<std::string> read_cmdline(pid_t pid)
{
    auto text = procfs::read_file(procfs::process_path(pid, "cmdline"));
    if (text && text->size() > cmdline_limit)
        text->resize(cmdline_limit);
    return text;
}

} // namespace

ProgramRun read_program(pid_t pid, bool with_cmdline)
{
    ProgramRun run{pid, procfs::read_file(procfs::process_path(pid, "comm")).value_or("")};
    if (!run.name.empty() && run.name.back() == '\n')
        run.name.pop_back();
    if (!with_cmdline)
        return run;
    if (auto cmdline = read_cmdline(pid); cmdline && !cmdline->empty())
        run.cmdline = std::move(*cmdline);
    return run;
}

ProcessCreated found_running(pid_t pid, pid_t parent)
{
    auto program = read_program(pid);
    return {pid, parent, std::move(program.name), std::move(program.cmdline)};
}

Probe::Entry::Entry(pid_t pid, procfs::FdBudget& budget)
    : handle(pid, budget), stat(procfs::process_path(pid, "stat"), budget),
      syscall(procfs::process_path(pid, "syscall"), budget)
{
}

Probe::Probe(std::size_t fd_budget, bool ends_reported, CpuClock cpu_clock)
    : budget_(fd_budget), ends_reported_(ends_reported), cpu_clock_(cpu_clock),
      page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)))
{
}

void Probe::look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out, bool whole_run)
{
    ++generation_;
    // Every run time first, then one poll of every pidfd: a pidfd that says its
    // process lives (or is the zombie it was) after its time was read says the
    // time was that process's, not a newer one's that was given its pid.
    looked_.clear();
    left_out_.clear();
    // A look at every process (a sample's) where no report tells ends, each end
    // watched by its pidfd, says when each process not found ended was alive:
    // before the first poll.
    bool every_end_watched = whole_run && !ends_reported_;
    for (const pid_t pid : pids) {
        auto it = entries_.find(pid);
        if (it == entries_.end())
            it = entries_.try_emplace(pid, pid, budget_).first;
        Entry& entry = it->second;
        entry.generation = generation_;
        every_end_watched = every_end_watched && entry.handle.held();
        if (!entry.full && entry.skip > 0) {
            --entry.skip;
            if (!ends_reported_)
                left_out_.push_back({pid, &entry, std::nullopt, {}});
            continue;
        }
        const auto run_time = cpu_clock_(pid);
        looked_.push_back({pid, &entry, run_time, Clock::now()});
    }
    const auto checked_at = Clock::now();
    look_at_ended_left_out();
    handles_.clear();
    for (const auto& one : looked_)
        handles_.push_back(&one.entry->handle);
    states_.assign(looked_.size(), procfs::HandleState::Unknown);
    procfs::poll_handles(handles_, states_);
    gone_.clear();
    ProcessesUnchanged unchanged;
    for (std::size_t i = 0; i < looked_.size(); ++i) {
        if (!look_at(looked_[i], states_[i], unchanged, out))
            gone_.push_back(looked_[i].pid);
    }
    if (every_end_watched)
        unchanged.checked_at = checked_at;
    if (!unchanged.idle.empty() || unchanged.checked_at)
        out.push_back({Clock::now(), std::move(unchanged)});
    for (const pid_t pid : gone_)
        entries_.erase(pid); // a process given its pid later is another, looked at afresh
    if (sweep)
        std::erase_if(entries_, [&](const auto& item) { return item.second.generation != generation_; });
}

void Probe::look_at_ended_left_out()
{
    // Where no source reports ends, a process left out is still watched for its
    // end by its pidfd (left out only where one is held): one that has ended, or
    // been reaped, is looked at now, as if it had not been left out.
    if (left_out_.empty())
        return;
    handles_.clear();
    for (const auto& one : left_out_)
        handles_.push_back(&one.entry->handle);
    states_.assign(left_out_.size(), procfs::HandleState::Unknown);
    procfs::poll_handles(handles_, states_);
    for (std::size_t i = 0; i < left_out_.size(); ++i) {
        if (still_there(*left_out_[i].entry, states_[i]))
            continue;
        left_out_[i].entry->skip = 0;
        left_out_[i].run_time = cpu_clock_(left_out_[i].pid);
        left_out_[i].read_at = Clock::now();
        looked_.push_back(left_out_[i]);
    }
}

void Probe::sweep(std::span<const pid_t> pids)
{
    ++generation_;
    for (const pid_t pid : pids) {
        if (const auto it = entries_.find(pid); it != entries_.end())
            it->second.generation = generation_;
    }
    std::erase_if(entries_, [&](const auto& item) { return item.second.generation != generation_; });
}

bool Probe::holds_another(pid_t pid)
{
    const auto it = entries_.find(pid);
    if (it == entries_.end())
        return false;
    const Entry& entry = it->second;
    bool another = false;
    if (entry.handle.held()) {
        another = procfs::poll_handle(entry.handle) == procfs::HandleState::Reaped;
    } else if (entry.start_time) {
        const auto stat = procfs::read_stat(pid);
        another = stat && stat->start_time != *entry.start_time;
    }
    if (another)
        entries_.erase(it);
    return another;
}

void Probe::refresh(pid_t pid)
{
    if (const auto it = entries_.find(pid); it != entries_.end())
        it->second.full = it->second.cmdline = true;
}

std::optional<procfs::ProcessStat> Probe::read_own_stat(Entry& entry, bool& gone)
{
    const ReadResult read = entry.stat.read(text_);
    gone = read == ReadResult::Gone;
    auto stat = read == ReadResult::Ok ? procfs::parse_stat(text_) : std::nullopt;
    // Another process has the pid now (read through a file opened by its
    // number): the one looked at before has gone.
    if (stat && entry.start_time && stat->start_time != *entry.start_time) {
        gone = true;
        stat.reset();
    }
    return stat;
}

void Probe::look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out)
{
    for (const pid_t pid : pids) {
        auto it = entries_.find(pid);
        if (it == entries_.end())
            it = entries_.try_emplace(pid, pid, budget_).first;
        bool gone = false;
        const auto stat = read_own_stat(it->second, gone);
        if (gone) {
            out.push_back({Clock::now(), ProcessVanished{pid}});
            entries_.erase(it); // a process given its pid later is another, looked at afresh
            continue;
        }
        if (!stat)
            continue; // unreadable now: nothing learnt, nothing lost
        it->second.start_time = stat->start_time;
        out.push_back({Clock::now(), ParentChanged{pid, stat->ppid}});
    }
}

std::optional<bool> Probe::ignores_children(pid_t pid)
{
    const auto it = entries_.find(pid);
    if (it == entries_.end() || !it->second.start_time)
        return std::nullopt;
    bool gone = false;
    const auto stat = read_own_stat(it->second, gone);
    if (!stat)
        return std::nullopt;
    return stat->ignores(SIGCHLD);
}

std::optional<std::uint64_t> Probe::cpu_at_end(pid_t pid)
{
    const auto it = entries_.find(pid);
    if (it == entries_.end() || !it->second.start_time)
        return std::nullopt;
    bool gone = false;
    const auto stat = read_own_stat(it->second, gone);
    if (!stat || stat->state != 'Z')
        return std::nullopt;
    return stat->cpu_ticks;
}

bool Probe::still_there(const Entry& entry, procfs::HandleState held)
{
    if (!entry.handle.held())
        return true;
    return held == procfs::HandleState::Alive || (held == procfs::HandleState::Ended && entry.zombie);
}

void Probe::still_idle(Entry& entry, const Looked& looked, ProcessesUnchanged& unchanged)
{
    constexpr int most_looks_left_out = 3;
    // Left out only where its end cannot pass unseen: reported, or watched by its pidfd.
    const bool end_watched = ends_reported_ || entry.handle.held();
    entry.idle_looks = end_watched ? std::min(entry.idle_looks + 1, most_looks_left_out) : 0;
    entry.skip = entry.idle_looks;
    if (const auto use = cpu_use(entry, looked)) {
        if (!entry.idle_told)
            unchanged.idle.push_back({looked.pid, *use});
        entry.idle_told = true;
    }
}

bool Probe::look_at(const Looked& looked, procfs::HandleState held, ProcessesUnchanged& unchanged,
                    std::vector<Event>& out)
{
    const pid_t pid = looked.pid;
    Entry& entry = *looked.entry;
    const auto& run_time = looked.run_time;
    if (held == procfs::HandleState::Reaped) {
        out.push_back({Clock::now(), ProcessVanished{pid}});
        return false;
    }
    // A process whose CPU clock has not moved since it was read in full has
    // mostly not run. Not always: the kernel was seen to stop a process (SIGSTOP,
    // Ctrl-Z) and leave its clock where it was, the run too short to count. So
    // the clock alone stands for a read only a few looks in a row; the next
    // reads its stat.
    const bool clock_still =
        run_time && !entry.full && entry.idle && run_time == entry.run_time && still_there(entry, held);
    if (clock_still && entry.unread_looks < most_looks_unread) {
        ++entry.unread_looks;
        still_idle(entry, looked, unchanged);
        return true;
    }
    entry.unread_looks = 0;
    // The stat after the run time: a run between the two makes the next look a full one.
    bool gone = false;
    const auto stat = read_own_stat(entry, gone);
    if (gone) {
        out.push_back({Clock::now(), ProcessVanished{pid}});
        return false;
    }
    if (!stat)
        return true; // unreadable now: nothing learnt, nothing lost
    entry.start_time = stat->start_time;
    // Its state letter, parent and group as they were: a stop, an end or a new
    // parent would show. (The call a sleeper sleeps in is not read again here:
    // that read would double the cost; a new one shows once its clock moves.)
    if (clock_still && stat->threads == 1 && stat->state == entry.seen_state && stat->ppid == entry.seen_parent &&
        stat->pgrp == entry.seen_group) {
        still_idle(entry, looked, unchanged);
        return true;
    }
    entry.idle_looks = 0;
    entry.skip = 0;
    entry.seen_state = stat->state;
    entry.seen_parent = stat->ppid;
    entry.seen_group = stat->pgrp;
    ProcessSeen seen{.pid = pid, .parent = stat->ppid, .group = stat->pgrp, .name = stat->name};
    seen.ignores_children = stat->ignores(SIGCHLD);
    seen.activity = activity_of(pid, stat->state, seen.call, entry);
    seen.exit_status = stat->exit_status;
    seen.start_ticks = stat->start_time;
    seen.cpu = cpu_use(entry, looked);
    entry.idle_told = seen.cpu && seen.cpu->to.used_ns == seen.cpu->from.used_ns;
    if (stat->resident_pages && stat->state != 'Z')
        seen.resident_bytes = *stat->resident_pages * page_size_;
    if (stat->threads > 1)
        threads_of(pid, *stat, entry, seen);
    if (stat->state == 'Z' && stat->threads > 1) {
        // Its main thread has ended (pthread_exit) but others go on: the process
        // lives, and does what most of its other threads do.
        seen.activity = busiest_activity(seen.threads);
        seen.exit_status.reset();
    }
    // A command line that reads empty says nothing: a zombie's does, and so does
    // that of a process that is ending (its memory is gone first). The one it had,
    // read while it ran or copied at its fork, stands.
    if (entry.cmdline) {
        seen.cmdline = read_cmdline(pid);
        if (seen.cmdline && seen.cmdline->empty())
            seen.cmdline.reset();
        entry.cmdline = !seen.cmdline;
    }
    entry.full = false;
    entry.idle = run_time && stat->threads == 1 && seen.activity && *seen.activity != Activity::Running;
    entry.zombie = stat->state == 'Z' && stat->threads <= 1;
    if (entry.zombie)
        seen.cpu_ticks_at_end = stat->cpu_ticks;
    entry.run_time = run_time;
    out.push_back({Clock::now(), std::move(seen)});
    return true;
}

std::optional<CpuUse> Probe::cpu_use(Entry& entry, const Looked& looked)
{
    if (!looked.run_time)
        return std::nullopt;
    const CpuReading now{*looked.run_time, looked.read_at};
    std::optional<CpuUse> use;
    if (entry.last_reading && now.used_ns >= entry.last_reading->used_ns && now.at > entry.last_reading->at)
        use = CpuUse{*entry.last_reading, now};
    entry.last_reading = now;
    return use;
}

std::optional<procfs::Activity> Probe::activity_of(pid_t pid, char state, long& call, Entry& entry)
{
    if (state == 't' && group_stopped_ && !group_stopped_->count(pid))
        return std::nullopt;
    // Only what a call says is kept: a sleep that resumes after a stop (as
    // restart_syscall) is the sleep it was, not the stop.
    if (!asleep(state))
        return procfs::activity_of_state(state);
    // A call that cannot be read (another user's process, a kernel without the
    // file) says nothing of what the sleep waits for: not known, not blocked.
    if (entry.syscall.read(text_) != ReadResult::Ok)
        return Activity::Unknown;
    const auto parsed = procfs::parse_syscall(text_);
    if (!parsed)
        return Activity::Unknown;
    // A signal makes a sleep resume as restart_syscall (reads and waits start
    // again as themselves), and a traced process stops for every signal, even an
    // ignored SIGCHLD. So it still does what it did, or, seen first like this,
    // sleeps: the kernel restarts this way only sleeps and timed waits.
    if (!parsed->running && parsed->number == SYS_restart_syscall) {
        if (entry.last_activity)
            return entry.last_activity;
        return Activity::Sleeping;
    }
    call = parsed->running ? -1 : parsed->number;
    return entry.last_activity = procfs::activity_of_syscall(*parsed);
}

procfs::Activity Probe::busiest_activity(const std::map<procfs::Activity, long>& threads)
{
    procfs::Activity busiest = Activity::Running;
    long most = 0;
    for (const auto& [activity, count] : threads) {
        if (activity != Activity::Zombie && count > most) {
            busiest = activity;
            most = count;
        }
    }
    return busiest;
}

void Probe::threads_of(pid_t pid, const procfs::ProcessStat& stat, Entry& entry, ProcessSeen& seen)
{
    // Threads that used no CPU time since the last look at each of them (the
    // process's time and thread count are as they were) are taken to do what they
    // did: each is looked at again after a few samples all the same, since a
    // thread can move from one wait to another within a clock tick.
    if (!entry.full && entry.thread_looks_left > 0 && stat.cpu_ticks == entry.threads_cpu_ticks &&
        stat.threads == entry.threads_count) {
        --entry.thread_looks_left;
        seen.threads = entry.threads; // and none used a tick since: no busiest thread
        return;
    }
    thread_activities(pid, entry, seen);
    entry.threads = seen.threads;
    entry.threads_cpu_ticks = stat.cpu_ticks;
    entry.threads_count = stat.threads;
    entry.thread_looks_left = thread_looks_left_out;
}

void Probe::thread_activities(pid_t pid, Entry& entry, ProcessSeen& seen)
{
    const long ticks_per_second = procfs::ticks_per_second();
    const auto at = Clock::now();
    const bool looked_before = !entry.thread_ticks.empty();
    std::map<pid_t, std::uint64_t> ticks;
    std::uint64_t most = 0;
    for (const pid_t tid : procfs::list_threads(pid)) {
        const auto stat = procfs::read_thread_stat(pid, tid);
        if (!stat)
            continue; // ended since the listing
        if (stat->state == 't' && group_stopped_ && !group_stopped_->count(tid))
            ++seen.threads[Activity::Running];
        else
            ++seen.threads[procfs::read_thread_activity(pid, *stat)];
        ticks[tid] = stat->cpu_ticks;
        // A thread new since the last look used what it shows, all of it since then.
        const auto before = entry.thread_ticks.find(tid);
        const std::uint64_t used = stat->cpu_ticks - std::min(stat->cpu_ticks, before != entry.thread_ticks.end() ? before->second : 0);
        if (looked_before && used > most && ticks_per_second > 0) {
            most = used;
            const auto interval = at - entry.threads_at;
            const double seconds = std::chrono::duration<double>(interval).count();
            if (seconds > 0)
                seen.busiest_thread = BusiestThread{
                    .tid = tid, .share = static_cast<double>(used) / static_cast<double>(ticks_per_second) / seconds,
                    .interval = interval};
        }
    }
    entry.thread_ticks = std::move(ticks);
    entry.threads_at = at;
}

} // namespace procscope
