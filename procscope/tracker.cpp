// SPDX-License-Identifier: MIT
#include "tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

namespace procscope {
long Process::thread_count() const
{
    long count = 0;
    for (const auto& [activity, threads_doing_it] : threads)
        count += threads_doing_it;
    return count > 0 ? count : 1;
}

void Tracker::started(pid_t root, const std::string& name, Clock::time_point at, std::vector<Change>& changes,
                      std::optional<pid_t> parent, const std::string& cmdline)
{
    root_ = root;
    auto& process = create(root, parent.value_or(self_), at, changes);
    process.name = name;
    process.cmdline = cmdline;
    // A process watched with -p was running before the watch began: its start,
    // as the watch knows it, is no earlier than the true one.
    process.found_running = parent.has_value();
    changes.back().process = process;
}

void Tracker::apply(const Event& event, std::vector<Change>& changes)
{
    std::visit([&](const auto& what) { on(what, event.at, changes); }, event.what);
}

const Process* Tracker::find(pid_t pid) const
{
    const auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

Process* Tracker::process(pid_t pid)
{
    const auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

std::vector<pid_t> Tracker::pids() const
{
    std::vector<pid_t> pids;
    pids.reserve(processes_.size());
    for (const auto& [pid, process] : processes_)
        pids.push_back(pid);
    return pids;
}

std::vector<pid_t> Tracker::children_of(pid_t pid) const
{
    const auto it = children_.find(pid);
    if (it == children_.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

void Tracker::link(pid_t child, pid_t parent)
{
    if (child != parent)
        children_[parent].insert(child);
}

void Tracker::unlink(pid_t child, pid_t parent)
{
    const auto it = children_.find(parent);
    if (it == children_.end())
        return;
    it->second.erase(child);
    if (it->second.empty())
        children_.erase(it);
}

void Tracker::touch(Process& process)
{
    process.version = ++version_;
}

Process& Tracker::create(pid_t pid, pid_t parent, Clock::time_point at, std::vector<Change>& changes,
                         const ProcessCreated* found)
{
    Process& process = processes_[pid];
    process = Process{};
    process.pid = pid;
    process.parent = process.parent_at_birth = parent;
    const pid_t maker = found != nullptr && found->maker != 0 ? found->maker : parent;
    const Process* forker = maker != pid ? find(maker) : nullptr;
    // A fork copies its parent's memory, and so its name and command line, until
    // the child runs a program of its own; one found running says what it runs.
    if (found != nullptr && found->name) {
        process.name = found->name->empty() ? std::string(unknown_name) : *found->name;
        process.cmdline = found->cmdline.value_or(std::string());
    } else if (forker != nullptr) {
        process.name = forker->name;
        process.cmdline = forker->cmdline;
    } else {
        process.name = std::string(unknown_name);
    }
    process.order = next_order_++;
    if (const Process* born_to = parent != pid ? find(parent) : nullptr)
        process.parent_order = born_to->order;
    process.found_running = found != nullptr && found->name.has_value();
    process.born = at;
    process.activity_since = at;
    process.parent_since = at;
    link(pid, parent);
    touch(process);
    ++tally_.created;
    ++tally_.alive;
    if (tally_.alive > tally_.most_alive) {
        tally_.most_alive = tally_.alive;
        tally_.most_alive_at = at;
    }
    // A birth told at its fork with procscope as its parent was made by one of
    // procscope's children with CLONE_PARENT: no orphan.
    const bool told_at_fork = found != nullptr && !found->name;
    if (told_at_fork && found->maker != 0)
        process.maker = found->maker;
    else if (told_at_fork && parent == self_ && pid != root_)
        process.maker = -1;
    if (parent == self_ && pid != root_ && !told_at_fork) {
        // Seen first when its parent had already ended and procscope had taken it over.
        process.adopted = true;
        ++tally_.adopted;
    }
    changes.push_back({.kind = ChangeKind::Created, .at = at, .process = process, .other = parent});
    return process;
}

const Process* Tracker::last_of(pid_t pid) const
{
    // A parent's reaping may come before its children's adoption is told: then
    // it is the last of that pid in the history.
    if (const auto it = processes_.find(pid); it != processes_.end())
        return &it->second;
    const auto lived = std::find_if(history_.rbegin(), history_.rend(),
                                    [&](const Lived& l) { return l.process.pid == pid; });
    return lived != history_.rend() ? &lived->process : nullptr;
}

void Tracker::reparent(Process& process, pid_t parent, Clock::time_point at, std::vector<Change>& changes)
{
    // A report timed before the parent last seen is stale: an end reported with
    // the parent it had, read after a look showed its adoption.
    if (parent == process.parent || parent == 0 || at < process.parent_since)
        return;
    process.parent_since = at;
    const pid_t former = process.parent;
    unlink(process.pid, former);
    link(process.pid, parent);
    process.parent = parent;
    if (parent == self_ && !process.adopted && process.pid != root_) {
        process.adopted = true;
        ++tally_.adopted;
    }
    if (parent == self_ && process.exited) {
        // A zombie whose parent ended: it was one under that parent from its end
        // (exited_at at the latest) until that parent's end (at the earliest the
        // kernel's report leaves it, else the last time the parent was seen alive).
        // A parent is made before its children: a younger process of that pid
        // is another, given the pid since.
        if (const Process* left = last_of(former);
            left != nullptr && left->order < process.order) {
            const auto left_after =
                left->exited && !left->end_found_by_look ? left->exited_not_before : left->seen_alive_at;
            process.zombie_under_the_run = left_after - process.exited_at;
        }
    }
    touch(process);
    changes.push_back({.kind = ChangeKind::Reparented, .at = at, .process = process, .other = former});
}

void Tracker::exit(Process& process, std::optional<int> status, Clock::time_point at, std::vector<Change>& changes,
                   bool found_by_look, std::optional<std::uint64_t> cpu_ticks,
                   std::optional<Clock::time_point> not_before)
{
    // A process ends after its creation was reported (it runs only after that).
    const auto earliest_end = [&](Clock::time_point latest) {
        return std::min(std::max(not_before.value_or(latest), process.born), latest);
    };
    if (status)
        process.exit_status = status;
    if (cpu_ticks)
        process.cpu_ticks = cpu_ticks;
    if (found_by_look && !process.exited)
        note_checked_alive(process); // an end known only from above
    if (process.exited) {
        // The kernel's report of an end a look found first: its time is the real
        // one where it is stamped before that look (the connector stamps the end
        // itself). One stamped after it (ptrace stamps the end when it takes it)
        // tells the status, not when the end came: that stays bounded by the look.
        if (process.end_found_by_look && !found_by_look && at <= process.exited_at) {
            process.end_found_by_look = false;
            process.exited_at = std::min(process.exited_at, at);
            process.exited_not_before = earliest_end(process.exited_at);
            look_at_zombie(process.pid, process.exited_at, 0);
        }
        return;
    }
    process.exited = true;
    process.exited_at = at;
    process.exited_not_before = found_by_look ? at : earliest_end(at);
    process.end_found_by_look = found_by_look;
    const auto before = process.activity;
    process.activity = procfs::Activity::Zombie;
    process.cpu_share.reset(); // a zombie uses none: its last figure is of a process that ran
    process.resident_bytes.reset();
    --tally_.alive;
    ++tally_.zombies;
    // Kept short where no one asks: a look a second overdue is past any margin.
    while (!zombie_looks_.empty() && zombie_looks_.top().due + std::chrono::seconds(1) <= at)
        zombie_looks_.pop();
    look_at_zombie(process.pid, at, 0);
    touch(process);
    changes.push_back({.kind = ChangeKind::Exited, .at = at, .process = process, .status = process.exit_status,
                       .before = before});
}

void Tracker::note_checked_alive(Process& process) const
{
    // Every process not found ended at the last look that checked each one's end
    // was alive then, this one too if it was there.
    if (checked_alive_at_ && process.born <= *checked_alive_at_)
        process.seen_alive_at = std::max(process.seen_alive_at, *checked_alive_at_);
}

void Tracker::look_at_zombie(pid_t pid, Clock::time_point ended, int step)
{
    zombie_looks_.push({.due = ended + zombie_threshold * (1 << step), .pid = pid, .ended = ended, .step = step});
}

std::optional<Clock::time_point> Tracker::next_zombie_threshold(Clock::time_point now, Clock::duration margin)
{
    constexpr int last_step = 3;
    while (!zombie_looks_.empty()) {
        const ZombieLook look = zombie_looks_.top();
        const auto it = processes_.find(look.pid);
        const bool still = it != processes_.end() && it->second.exited && it->second.exited_at == look.ended;
        if (still && look.due + margin > now)
            return look.due + margin;
        zombie_looks_.pop();
        if (still && look.step < last_step)
            look_at_zombie(look.pid, look.ended, look.step + 1);
    }
    return std::nullopt;
}

void Tracker::reap(Process& process, pid_t reaper, std::optional<int> status, Clock::time_point at,
                   std::vector<Change>& changes, std::optional<Clock::time_point> not_before, bool found_by_look,
                   bool by_kernel)
{
    if (status)
        process.exit_status = status;
    if (!process.exited)
        note_checked_alive(process); // reaped with no end seen
    // A look at its zombie read the name it ended with; else it is the last look's.
    process.name_as_last_seen = names_from_looks_ && !process.end_found_by_look;
    const auto life_end = process.exited ? process.exited_at : process.born;
    const auto earliest = found_by_look ? life_end : std::clamp(not_before.value_or(at), life_end, std::max(at, life_end));
    // The kernel reaps a child of a parent that ignores SIGCHLD as it ends, never
    // a zombie: one surely a zombie for a while (seen so by a look, or reaped
    // surely after its end) was reaped by a wait, whatever the parent ignores now.
    const bool surely_a_zombie = process.exited && (process.end_found_by_look || earliest > process.exited_at);
    by_kernel = by_kernel && !surely_a_zombie;
    if (process.exited) {
        --tally_.zombies;
        // A zombie is counted only where it surely stayed one that long: a
        // reaping found by a look, or read late, may have come at once.
        if (reaper != self_ && earliest - process.exited_at >= zombie_threshold)
            ++tally_.zombies_seen;
        else if (reaper == self_ && process.zombie_under_the_run >= zombie_threshold)
            ++tally_.zombies_seen; // its parent left it a zombie, and ended
        else if (reaper != self_ && !found_by_look && at - process.exited_not_before >= zombie_threshold)
            ++tally_.reapings_late;
    } else {
        --tally_.alive;
    }
    if (found_by_look)
        ++tally_.reapings_found;
    ++tally_.ended;
    ++tally_.exit_statuses[process.exit_status];
    if (process.pid == root_)
        command_status_ = process.exit_status;
    ++version_;
    changes.push_back({.kind = ChangeKind::Reaped, .at = at, .process = process, .other = reaper,
                       .status = process.exit_status, .before = process.activity, .not_before = earliest,
                       .at_the_latest = found_by_look, .by_kernel = by_kernel});
    unlink(process.pid, process.parent);
    history_.push_back({.process = std::move(process), .reaper = reaper, .reaped_at = at, .reaped_not_before = earliest,
                        .reaped_at_the_latest = found_by_look, .by_kernel = by_kernel});
    history_.back().process.threads.clear(); // what its threads did last says nothing of its history
    processes_.erase(history_.back().process.pid);
}

void Tracker::on(const ProcessCreated& e, Clock::time_point at, std::vector<Change>& changes)
{
    if (processes_.count(e.pid))
        return;
    create(e.pid, e.parent, at, changes, &e);
}

void Tracker::on(const ThreadCreated& e, Clock::time_point at, std::vector<Change>& changes)
{
    ++tally_.threads_created;
    if (Process* process = this->process(e.process)) {
        touch(*process);
        changes.push_back({.kind = ChangeKind::ThreadCreated, .at = at, .process = *process, .other = e.tid});
    }
}

void Tracker::on(const ThreadEnded& e, Clock::time_point at, std::vector<Change>& changes)
{
    if (Process* process = this->process(e.process)) {
        touch(*process);
        changes.push_back({.kind = ChangeKind::ThreadEnded, .at = at, .process = *process, .other = e.tid});
    }
}

void Tracker::on(const ProgramRun& e, Clock::time_point at, std::vector<Change>& changes)
{
    Process* process = this->process(e.pid);
    if (process == nullptr)
        return;
    // The command's start was told with what procscope ran: its report adds what
    // could be read of it (the kernel's name for what it runs), and a command
    // line not in place yet when it was read leaves the one it was given, which
    // its children copy at their forks.
    const bool the_start = e.pid == root_ && !std::exchange(root_ran_, true);
    // A process gone before its new program could be read is not called by the
    // name it had before.
    if (!(the_start && e.name.empty())) {
        process->name = e.name.empty() ? std::string(unknown_name) : e.name;
        process->named_at_end = e.named_at_end && !e.name.empty();
    }
    if (e.cmdline || !the_start)
        process->cmdline = e.cmdline.value_or(std::string()); // else read at the next sample
    process->without_privilege = e.without_privilege;
    tally_.runs_without_privilege += e.without_privilege;
    if (the_start && !e.without_privilege)
        return; // the command's start, already told (but not that it lost its privilege)
    touch(*process);
    changes.push_back({.kind = ChangeKind::Ran, .at = at, .process = *process});
}

void Tracker::on(const ProcessExited& e, Clock::time_point at, std::vector<Change>& changes)
{
    // One whose creation never came is created by its end.
    Process* process = this->process(e.pid);
    const bool told_first = process == nullptr;
    if (told_first)
        process = &create(e.pid, e.parent, at, changes);
    // A program whose name was not read is named by the kernel's record of its
    // end; what was read stays (a process may rename itself). Its command line
    // stays not known.
    if (process->name == unknown_name && e.name_at_end && !e.name_at_end->empty()) {
        process->name = *e.name_at_end;
        process->named_at_end = true;
        if (told_first)
            changes.back().process = *process; // its creation, told with the name
    }
    reparent(*process, e.parent, at, changes);
    exit(*process, e.status, at, changes, e.found_by_look, e.cpu_ticks, e.not_before);
}

void Tracker::on(const ProcessReaped& e, Clock::time_point at, std::vector<Change>& changes)
{
    if (e.reaper == 0) {
        // The kernel told the moment (a pidfd hung up): its parent reaped it. One no
        // longer here was told already, by procscope's own reaping.
        if (Process* process = this->process(e.pid))
            reap(*process, process->parent, e.status, reaping_time(*process, at), changes, e.not_before, false,
                 e.by_kernel);
        return;
    }
    Process* process = this->process(e.pid);
    if (process == nullptr)
        process = &create(e.pid, e.reaper, at, changes);
    if (e.cpu_ticks)
        process->cpu_ticks = e.cpu_ticks;
    // procscope reaps only its own children: the command, and orphans it took over.
    if (e.reaper == self_)
        reparent(*process, self_, at, changes);
    reap(*process, e.reaper, e.status, at, changes, std::nullopt, false, e.by_kernel);
}

void Tracker::on(const ProcessVanished& e, Clock::time_point at, std::vector<Change>& changes)
{
    // Gone from /proc with no report of who reaped it: only its parent can have
    // (procscope reports what it reaps itself).
    if (Process* process = this->process(e.pid))
        reap(*process, process->parent, std::nullopt, reaping_time(*process, at), changes, std::nullopt, true);
}

Clock::time_point Tracker::reaped_by(pid_t parent, Clock::time_point seen) const
{
    if (const auto it = processes_.find(parent); it != processes_.end())
        return it->second.exited ? std::min(seen, it->second.exited_at) : seen;
    return seen;
}

Clock::time_point Tracker::reaping_time(const Process& process, Clock::time_point seen) const
{
    return std::max(reaped_by(process.parent, seen), process.exited ? process.exited_at : process.born);
}

void Tracker::on(const ParentChanged& e, Clock::time_point at, std::vector<Change>& changes)
{
    if (Process* process = this->process(e.pid))
        reparent(*process, e.parent, at, changes);
}

void Tracker::on(const JobControlStop& e, Clock::time_point at, std::vector<Change>& changes)
{
    Process* process = this->process(e.pid);
    if (process == nullptr || process->group_stopped == e.stopped || process->exited)
        return;
    process->group_stopped = e.stopped;
    const auto before = process->activity;
    process->activity = e.stopped ? procfs::Activity::Stopped : procfs::Activity::Running;
    process->activity_since = at;
    process->activity_since_by_look = false;
    touch(*process);
    changes.push_back({.kind = ChangeKind::StateChanged, .at = at, .process = *process, .before = before});
}

void Tracker::on(const ProcessSeen& e, Clock::time_point at, std::vector<Change>& changes)
{
    Process* process = this->process(e.pid);
    if (process == nullptr)
        return;
    reparent(*process, e.parent, at, changes);
    process->pgrp = e.group; // nothing shows it: no change to draw
    process->ignores_children = e.ignores_children;
    bool changed = false;
    const auto update = [&](auto& field, const auto& value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    update(process->name, e.name);
    if (e.cmdline)
        update(process->cmdline, *e.cmdline);
    if (e.start_ticks)
        update(process->start_ticks, e.start_ticks);
    update(process->threads, e.threads);
    // A change of its busiest thread is drawn where the thread or its whole
    // percent changes (as a process's own share is).
    const auto shown_thread = [](const std::optional<BusiestThread>& t) {
        return t ? std::pair(t->tid, std::lround(t->share * 100)) : std::pair(pid_t{0}, 0L);
    };
    changed = changed || shown_thread(process->busiest_thread) != shown_thread(e.busiest_thread);
    process->busiest_thread = e.threads.empty() ? std::nullopt : e.busiest_thread;
    if (e.activity == procfs::Activity::Zombie && !process->exited) {
        exit(*process, e.exit_status, at, changes, true, e.cpu_ticks_at_end); // a sampler learns of an end this way
        return;
    }
    if (process->exited && !process->exit_status && e.exit_status)
        update(process->exit_status, e.exit_status);
    const auto before = process->activity;
    const bool first_seen = e.activity && !process->exited && !process->seen;
    if (e.activity && !process->exited) {
        update(process->activity, *e.activity);
        process->seen = true;
        process->seen_alive_at = std::max(process->seen_alive_at, at);
    }
    update(process->call, e.call);
    if (process->activity != before) {
        process->activity_since = at;
        process->activity_since_by_look = true;
    }
    if (!process->exited) {
        if (e.cpu)
            read_cpu(*process, *e.cpu);
        if (e.resident_bytes)
            update(process->resident_bytes, e.resident_bytes);
    }
    if (changed)
        touch(*process);
    if (process->activity != before || first_seen)
        changes.push_back({.kind = ChangeKind::StateChanged, .at = at, .process = *process, .before = before});
}

void Tracker::on(const ProcessesUnchanged& e, Clock::time_point, std::vector<Change>&)
{
    if (e.checked_at)
        checked_alive_at_ = std::max(checked_alive_at_.value_or(*e.checked_at), *e.checked_at);
    for (const auto& [pid, use] : e.idle) {
        if (Process* process = this->process(pid); process != nullptr && !process->exited) {
            process->seen_alive_at = std::max(process->seen_alive_at, use.to.at);
            read_cpu(*process, use);
        }
    }
}

void Tracker::read_cpu(Process& process, const CpuUse& use)
{
    if (use.to.at <= use.from.at || use.to.used_ns < use.from.used_ns)
        return; // not two readings in order: nothing to take from them
    const Clock::duration interval = use.to.at - use.from.at;
    const double share = static_cast<double>(use.to.used_ns - use.from.used_ns) /
                         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
    // The rows give whole percents (and "<1%" for some but less than half of
    // one): a change within those is not a change to draw.
    const auto shown = [](double value) { return std::pair(std::lround(value * 100), value > 0); };
    const bool shown_changed = !process.cpu_share || shown(share) != shown(*process.cpu_share);
    process.cpu_share = share;
    process.cpu_interval = interval;
    if (shown_changed)
        touch(process);
}

void Tracker::on(const TerminalForeground& e, Clock::time_point, std::vector<Change>&)
{
    if (e.group != foreground_group_) {
        foreground_group_ = e.group;
        ++version_; // the header's words may change
    }
}

void Tracker::on(const EventsLost& e, Clock::time_point at, std::vector<Change>& changes)
{
    tally_.lost_events = true;
    tally_.events_lost += e.count;
    ++version_;
    changes.push_back({.kind = ChangeKind::EventsLost, .at = at, .status = static_cast<int>(e.count)});
}

} // namespace procscope
