#include "probe.h"

#include <sys/syscall.h>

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

ProgramRun read_program(pid_t pid)
{
    ProgramRun run{pid, procfs::read_file(procfs::process_path(pid, "comm")).value_or("")};
    if (!run.name.empty() && run.name.back() == '\n')
        run.name.pop_back();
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
    : stat(procfs::process_path(pid, "stat"), budget), syscall(procfs::process_path(pid, "syscall"), budget),
      schedstat(procfs::process_path(pid, "schedstat"), budget)
{
}

Probe::Probe(std::size_t fd_budget, bool ends_reported) : budget_(fd_budget), ends_reported_(ends_reported) {}

void Probe::look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out)
{
    ++generation_;
    for (const pid_t pid : pids) {
        auto it = entries_.find(pid);
        if (it == entries_.end())
            it = entries_.try_emplace(pid, pid, budget_).first;
        it->second.generation = generation_;
        look_at(pid, it->second, out);
    }
    if (sweep)
        std::erase_if(entries_, [&](const auto& item) { return item.second.generation != generation_; });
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

void Probe::refresh(pid_t pid)
{
    if (const auto it = entries_.find(pid); it != entries_.end())
        it->second.full = it->second.cmdline = true;
}

void Probe::look_at(pid_t pid, Entry& entry, std::vector<Event>& out)
{
    constexpr int most_looks_left_out = 3;
    if (!entry.full && entry.skip > 0) {
        --entry.skip;
        return;
    }
    // The run time first: a run between it and the stat makes the next look a full one.
    const bool timed = entry.schedstat.read(text_) == ReadResult::Ok;
    if (timed && !entry.full && entry.idle && text_ == entry.run_time) {
        entry.idle_looks = ends_reported_ ? std::min(entry.idle_looks + 1, most_looks_left_out) : 0;
        entry.skip = entry.idle_looks;
        return;
    }
    entry.idle_looks = 0;
    entry.skip = 0;
    std::string run_time = timed ? text_ : std::string();
    const ReadResult read = entry.stat.read(text_);
    if (read == ReadResult::Gone) {
        out.push_back({Clock::now(), ProcessVanished{pid}});
        entry.full = true;
        return;
    }
    const auto stat = read == ReadResult::Ok ? procfs::parse_stat(text_) : std::nullopt;
    if (!stat)
        return; // unreadable now: nothing learnt, nothing lost
    ProcessSeen seen{.pid = pid, .parent = stat->ppid, .group = stat->pgrp, .name = stat->name};
    seen.activity = activity_of(pid, stat->state, seen.call, entry);
    seen.exit_status = stat->exit_status;
    seen.start_ticks = stat->start_time;
    if (stat->threads > 1)
        seen.threads = threads_of(pid, *stat, entry);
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
    entry.idle = timed && stat->threads == 1 && seen.activity && *seen.activity != Activity::Running;
    entry.run_time = std::move(run_time);
    out.push_back({Clock::now(), std::move(seen)});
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

std::map<procfs::Activity, long> Probe::threads_of(pid_t pid, const procfs::ProcessStat& stat, Entry& entry)
{
    // Threads that used no CPU time since the last look at each of them (the
    // process's time and thread count are as they were) are taken to do what they
    // did: each is looked at again after a few samples all the same, since a
    // thread can move from one wait to another within a clock tick.
    if (!entry.full && entry.thread_looks_left > 0 && stat.cpu_ticks == entry.threads_cpu_ticks &&
        stat.threads == entry.threads_count) {
        --entry.thread_looks_left;
        return entry.threads;
    }
    entry.threads = thread_activities(pid);
    entry.threads_cpu_ticks = stat.cpu_ticks;
    entry.threads_count = stat.threads;
    entry.thread_looks_left = thread_looks_left_out;
    return entry.threads;
}

std::map<procfs::Activity, long> Probe::thread_activities(pid_t pid)
{
    std::map<Activity, long> counts;
    for (const pid_t tid : procfs::list_threads(pid)) {
        const auto stat = procfs::read_thread_stat(pid, tid);
        if (!stat)
            continue; // ended since the listing
        if (stat->state == 't' && group_stopped_ && !group_stopped_->count(tid))
            ++counts[Activity::Running];
        else
            ++counts[procfs::read_thread_activity(pid, *stat)];
    }
    return counts;
}

} // namespace procscope
