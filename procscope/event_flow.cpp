// SPDX-License-Identifier: MIT
#include "event_flow.h"

#include "events/exit_records.h"
#include "procfs/procfs.h"

#include <signal.h>

#include <algorithm>

namespace procscope {
namespace {

// An event that the kernel's record of its process's end may complete: an end
// the source reported, or a program run whose name could not be read.
bool takes_a_record(const Event& event)
{
    if (const auto* exited = std::get_if<ProcessExited>(&event.what))
        return !exited->found_by_look;
    const auto* ran = std::get_if<ProgramRun>(&event.what);
    return ran != nullptr && ran->name.empty();
}

// Whether the events before a process's end hold its reaping (after its
// creation, where that is among them too): /proc has nothing of it left, and
// its pid may name another process already.
bool reaped_before(pid_t pid, std::span<const Event> before)
{
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (const auto* created = std::get_if<ProcessCreated>(&it->what); created && created->pid == pid)
            return false;
        if (const auto* reaped = std::get_if<ProcessReaped>(&it->what); reaped && reaped->pid == pid)
            return true;
    }
    return false;
}

} // namespace

EventFlow::EventFlow(Tracker& tracker, EventSource& source, ReapWatch* reaps, Displays& displays,
                     ExitRecords* records)
    : tracker_(tracker), source_(source), displays_(displays), records_(records),
      order_(tracker, CausalOrder::kernel_ways(source, reaps, [this](const Event& event) { apply(event); }),
             source.follows_every_process())
{
    if (!source.follows_every_process())
        tracker.names_from_looks();
}

void EventFlow::hand_on(std::vector<Event>& events)
{
    // The records of these ends were sent before the ends were reported, so
    // are queued by now. Only ends and programs not read take records: a batch
    // with none leaves the queue to the next one that has (or to the tick).
    if (records_ != nullptr && std::any_of(events.begin(), events.end(), takes_a_record))
        records_->drain();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto before = std::span<const Event>(events).first(i);
        if (auto* exited = std::get_if<ProcessExited>(&events[i].what)) {
            // /proc's figure where the zombie is still there (the record's is
            // the same count, but not scaled to the time the task truly ran).
            // Not where its reaping came first (a parent that reaps at once, as
            // a shell does, often has by the time its child's end is reported).
            if (!exited->cpu_ticks && !reaped_before(exited->pid, before))
                read_cpu_at_end(*exited);
            if (records_ != nullptr && !exited->found_by_look)
                take_record(*exited, events[i].at, before);
        } else if (auto* ran = std::get_if<ProgramRun>(&events[i].what); ran && ran->name.empty() && records_) {
            name_from_record(*ran, events[i].at, before);
        } else if (auto* reaped = std::get_if<ProcessReaped>(&events[i].what); reaped && reaped->reaper != tracker_.self()) {
            note_reaped_by_kernel(*reaped, before);
        }
    }
    order_.hand_on(events);
}

std::optional<Clock::time_point> EventFlow::fork_of(pid_t pid, std::span<const Event> before) const
{
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        // Told at its fork (one found running comes with its name).
        if (const auto* created = std::get_if<ProcessCreated>(&it->what); created && created->pid == pid)
            return created->name ? std::nullopt : std::optional(it->at);
    }
    const Process* known = tracker_.find(pid);
    if (known == nullptr || known->found_running || known->order == 0)
        return std::nullopt; // the command's start is told after its fork, at its exec
    return known->born;
}

void EventFlow::take_record(ProcessExited& exited, Clock::time_point at, std::span<const Event> before)
{
    const auto forked = fork_of(exited.pid, before);
    if (!forked)
        return;
    const auto record = records_->take(exited.pid, {.forked = *forked, .alive_at = *forked, .ended_by = at});
    if (!record)
        return;
    exited.name_at_end = record->name;
    const long ticks_per_second = procfs::ticks_per_second();
    // The kernel's own count, final at its end, where /proc had nothing left: in
    // clock ticks, as /proc gives it.
    if (record->cpu_us && ticks_per_second > 0 && !exited.cpu_ticks)
        exited.cpu_ticks = *record->cpu_us * static_cast<std::uint64_t>(ticks_per_second) / 1'000'000;
}

void EventFlow::name_from_record(ProgramRun& ran, Clock::time_point at, std::span<const Event> before) const
{
    // Its exec could not be read because it was gone: its record was sent
    // before its parent could reap it, so is here (unless it was lost). It is
    // left for the end's report to take.
    const auto forked = fork_of(ran.pid, before);
    if (!forked)
        return;
    const auto record = records_->find(ran.pid, {.forked = *forked, .alive_at = at, .ended_by = Clock::now()});
    if (!record || record->name.empty())
        return;
    ran.name = record->name;
    ran.named_at_end = true;
}

void EventFlow::read_cpu_at_end(ProcessExited& exited) const
{
    // Only a zombie's figure is final; one whose start differs is a new process
    // under a pid that came round again.
    const auto stat = procfs::read_zombie_stat(exited.pid);
    if (!stat)
        return;
    if (const Process* known = tracker_.find(exited.pid); known && known->start_ticks &&
                                                         *known->start_ticks != stat->start_time)
        return;
    exited.cpu_ticks = stat->cpu_ticks;
}

pid_t EventFlow::parent_of(pid_t pid, std::span<const Event> before) const
{
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (const auto* exited = std::get_if<ProcessExited>(&it->what); exited && exited->pid == pid && exited->parent)
            return exited->parent;
        if (const auto* moved = std::get_if<ParentChanged>(&it->what); moved && moved->pid == pid)
            return moved->parent;
    }
    const Process* known = tracker_.find(pid);
    return known != nullptr ? known->parent : 0;
}

void EventFlow::note_reaped_by_kernel(ProcessReaped& reaped, std::span<const Event> before)
{
    // A parent that ignores SIGCHLD (SIG_IGN) has its children reaped by the
    // kernel as they end: no wait of its took them. The disposition is read
    // now, as the reaping is handed on, right after the end it decided (a
    // zombie's stat still shows it): through the file the source keeps for the
    // parent, or else by its pid. A parent reaped already, often in the same
    // read, for it waited only for its children, is taken as the last look at
    // it found it. (SA_NOCLDWAIT does the same, but /proc does not show it.)
    const pid_t parent = reaped.reaper != 0 ? reaped.reaper : parent_of(reaped.pid, before);
    if (parent <= 0 || parent == tracker_.self())
        return;
    const Process* known = tracker_.find(parent);
    auto ignores = source_.ignores_children(parent);
    if (!ignores) {
        // One under a pid that came round again tells nothing of this parent.
        const auto stat = procfs::read_stat(parent);
        if (stat && (known == nullptr || !known->start_ticks || *known->start_ticks == stat->start_time))
            ignores = stat->ignores(SIGCHLD);
    }
    if (!ignores && known != nullptr)
        ignores = known->ignores_children;
    reaped.by_kernel = ignores.value_or(false);
}

void EventFlow::look(std::optional<pid_t> terminal_foreground, std::vector<Event>& events)
{
    source_.sample(tracker_.pids(), events);
    // Read each tick, so that the machine's other ends do not fill the queue
    // while the run is quiet.
    if (records_ != nullptr)
        records_->drain();
    // A job stopped inside the command's own shell is not a stopped run: whose
    // job has the terminal says which is.
    if (terminal_foreground)
        events.push_back({Clock::now(), TerminalForeground{*terminal_foreground}});
}

void EventFlow::apply(const Event& event)
{
    tracker_.apply(event, changes_);
    for (const auto& change : changes_) {
        if (change.kind == ChangeKind::Ran)
            source_.refresh(change.process.pid);
        displays_.changed(change);
    }
    changes_.clear();
}

} // namespace procscope
