// SPDX-License-Identifier: MIT
#include "causal_order.h"

#include "events/reap_watch.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace procscope {
namespace {

const ProcessReaped* reaping(const Event& event)
{
    return std::get_if<ProcessReaped>(&event.what);
}

// A reaping by a wait that took the process's status with it: it tells the end too.
bool carries_the_end(const Event& event)
{
    const auto* reaped = reaping(event);
    return reaped != nullptr && reaped->reaper != 0 && reaped->status.has_value();
}

// A look at /proc that found the process a zombie: its end, as a sampler learns it.
bool shows_a_zombie(const Event& event)
{
    const auto* seen = std::get_if<ProcessSeen>(&event.what);
    return seen != nullptr && seen->activity == procfs::Activity::Zombie;
}

// The event moved to a time no earlier than `earliest`, or no later than `latest`.
Event no_earlier(Event event, Clock::time_point earliest)
{
    event.at = std::max(event.at, earliest);
    if (auto* reaped = std::get_if<ProcessReaped>(&event.what); reaped && reaped->not_before)
        reaped->not_before = std::max(*reaped->not_before, earliest);
    return event;
}

Event no_later(Event event, Clock::time_point latest)
{
    event.at = std::min(event.at, latest);
    if (auto* reaped = std::get_if<ProcessReaped>(&event.what); reaped && reaped->not_before)
        reaped->not_before = std::min(*reaped->not_before, latest);
    return event;
}

} // namespace

pid_t pid_of(const Event& event)
{
    return std::visit(
        [](const auto& what) -> pid_t {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, ThreadCreated> || std::is_same_v<T, ThreadEnded>)
                return what.process;
            else if constexpr (std::is_same_v<T, EventsLost> || std::is_same_v<T, TerminalForeground> ||
                               std::is_same_v<T, ProcessesUnchanged>)
                return 0;
            else
                return what.pid;
        },
        event.what);
}

bool ends_a_process(const Event& event)
{
    return std::holds_alternative<ProcessExited>(event.what) || std::holds_alternative<ProcessReaped>(event.what) ||
           std::holds_alternative<ProcessVanished>(event.what);
}

CausalOrder::Ways CausalOrder::kernel_ways(EventSource& source, ReapWatch* reaps,
                                           std::function<void(const Event&)> apply)
{
    return {
        .apply = std::move(apply),
        .reaping_of = [reaps](pid_t pid) -> std::optional<Event> {
            // The pidfd of a watched child tells when it was reaped; one the watch
            // could not take is reaped if /proc no longer shows it.
            if (reaps && reaps->watching(pid))
                return reaps->take_reaping(pid);
            if (!procfs::read_stat(pid))
                return Event{Clock::now(), ProcessVanished{pid}};
            return std::nullopt;
        },
        .has_ended = [reaps](pid_t pid) {
            if (const auto ended = reaps ? reaps->has_ended(pid) : std::nullopt)
                return *ended;
            const auto stat = procfs::read_stat(pid);
            return !stat || stat->state == 'Z' || stat->state == 'X';
        },
        .look_at = [&source](std::span<const pid_t> pids, std::vector<Event>& out) {
            // A parent that ended may have handed them to a reaper.
            source.look_at_parents(pids, out);
        },
        .await_ends = [&source](std::span<const pid_t> pids, std::vector<Event>& out) { source.await_ends(pids, out); },
    };
}

CausalOrder::CausalOrder(const Tracker& tracker, Ways ways, bool follows_every_process)
    : tracker_(tracker), ways_(std::move(ways)), follows_every_process_(follows_every_process)
{
}

void CausalOrder::hand_on(std::span<const Event> events)
{
    // The ends this batch tells, each as first told: a reaping read from a pidfd
    // is timed when it was read, but a reaper's end told after it in the batch
    // came after it, and bounds it.
    for (const auto& event : events) {
        if (std::holds_alternative<ProcessExited>(event.what) || carries_the_end(event))
            batch_ends_.try_emplace(pid_of(event), event.at);
        if (carries_the_end(event))
            reaped_by_wait_.insert(pid_of(event));
    }
    std::vector<pid_t> ended;
    bool lost = false;
    for (const auto& event : events) {
        take(event, ended);
        lost = lost || std::holds_alternative<EventsLost>(event.what);
    }
    batch_ends_.clear();
    reaped_by_wait_.clear();
    settle_children(std::move(ended));
    if (lost)
        release(true, Clock::now()); // what is held may wait for a report among the lost
}

void CausalOrder::take(Event event, std::vector<pid_t>& ended)
{
    const pid_t pid = pid_of(event);
    if (std::holds_alternative<ProcessCreated>(event.what)) {
        tell(event, ended);
        if (auto waited = before_birth_.extract(pid)) {
            for (const auto& held : waited.mapped())
                take(held.event, ended);
        }
        return;
    }
    const Process* process = tracker_.find(pid);
    if (shows_a_zombie(event) && process != nullptr && !process->exited) {
        // A zombie at the first look at a process found running (by the walk a
        // watch with -p begins with, or a rescan) ended before procscope
        // followed it: no report of that end is to come, nor waited for.
        if (process->found_running && !process->seen)
            ends_reported_.insert(pid);
        tell_end(event, ended); // found ended by a look: the end, as the rules tell one
        return;
    }
    if (!ends_a_process(event)) {
        tell(event, ended);
        return;
    }
    const bool exit = std::holds_alternative<ProcessExited>(event.what);
    if (process == nullptr) {
        // An end before the report of the fork: the fork is still to come. A
        // vanishing or a pidfd's hang-up of a process never known tells nothing.
        if (follows_every_process_ && (exit || carries_the_end(event)))
            before_birth_[pid].push_back({event, Clock::now()});
        else
            tell(event, ended);
        return;
    }
    if (exit) {
        // A look may have found it a zombie before its end's report came.
        ends_reported_.insert(pid);
        tell_end(event, ended);
        return;
    }
    // A reaping. By its parent, it came before that parent's end.
    if (const auto parent_end = batch_ends_.find(process->parent);
        parent_end != batch_ends_.end() && !carries_the_end(event))
        event = no_later(std::move(event), parent_end->second);
    // Read while its reaper's end is still to be reported: it waits for that end.
    if (reaper_end_to_come(*process, event)) {
        before_reaper_end_[process->parent].push_back({std::move(event), Clock::now()});
        return;
    }
    // One whose end waits (for a child's reaping, or for its own report) waits
    // behind it: a fuller word of it takes the place of a vanishing.
    if (const auto held = before_end_.find(pid); held != before_end_.end()) {
        if (reaping(event) != nullptr)
            held->second.event = event;
        return;
    }
    if (ends_waiting_.count(pid)) {
        before_end_.insert_or_assign(pid, Held{event, Clock::now()});
        return;
    }
    if (process->exited && end_told(pid, event)) {
        tell(event, ended);
        return;
    }
    if (!end_told(pid, event)) {
        before_end_.insert_or_assign(pid, Held{event, Clock::now()});
        return;
    }
    // The reaping stands for the end (a wait took the status, or the source
    // reports no ends of its own).
    tell_end(event, ended);
}

bool CausalOrder::reaper_end_to_come(const Process& process, const Event& reaping) const
{
    if (!follows_every_process_ || carries_the_end(reaping) || process.parent == ending_ ||
        batch_ends_.count(process.parent))
        return false;
    const Process* reaper = tracker_.find(process.parent);
    return reaper != nullptr && !reaper->exited && ways_.has_ended(process.parent);
}

void CausalOrder::tell_end(const Event& end, std::vector<pid_t>& ended)
{
    const pid_t pid = pid_of(end);
    const Process* process = tracker_.find(pid);
    const pid_t parent = process != nullptr ? process->parent : 0;
    // The reapings it did, read before its end was reported, go first.
    if (auto waited = before_reaper_end_.extract(pid)) {
        const pid_t outer = std::exchange(ending_, pid);
        for (auto& held : waited.mapped())
            take(no_later(std::move(held.event), end.at), ended);
        ending_ = outer;
    }
    if (take_reapings_before(pid, end.at, ended)) {
        ends_waiting_.insert_or_assign(pid, Held{end, Clock::now()});
        return;
    }
    tell(end, ended);
    // Its reaping, which waited for this end; where the source reports every end,
    // one found by a look is not that report, and the reaping waits on for it.
    if (!shows_a_zombie(end) || end_told(pid, end)) {
        if (auto waited = before_end_.extract(pid))
            tell(no_earlier(std::move(waited.mapped().event), end.at), ended);
    }
    parent_may_end(parent, ended);
}

bool CausalOrder::end_told(pid_t pid, const Event& reaping) const
{
    return !follows_every_process_ || ends_reported_.count(pid) > 0 || carries_the_end(reaping);
}

bool CausalOrder::take_reapings_before(pid_t parent, Clock::time_point end, std::vector<pid_t>& ended)
{
    for (const pid_t child : tracker_.children_of(parent)) {
        const Process* process = tracker_.find(child);
        if (process == nullptr || before_end_.count(child))
            continue;
        // procscope's own wait in this batch reaped it (the parent's end handed it
        // over): it is told there.
        if (reaped_by_wait_.count(child))
            continue;
        auto reaped = ways_.reaping_of(child);
        if (!reaped)
            continue;
        // Reaped while its parent lived: before that end, at the latest.
        auto reaping = no_later(std::move(*reaped), end);
        if (!end_told(child, reaping))
            before_end_.insert_or_assign(child, Held{std::move(reaping), Clock::now()});
        else if (process->exited)
            tell(reaping, ended);
        else
            tell_end(reaping, ended);
    }
    return a_child_waits(parent);
}

void CausalOrder::tell(const Event& event, std::vector<pid_t>& ended)
{
    ways_.apply(event);
    if (!ends_a_process(event) && !shows_a_zombie(event))
        return;
    const pid_t pid = pid_of(event);
    ended.push_back(pid);
    if (tracker_.find(pid) == nullptr)
        ends_reported_.erase(pid);
}

bool CausalOrder::a_child_waits(pid_t parent) const
{
    if (before_end_.empty())
        return false;
    const auto children = tracker_.children_of(parent);
    return std::any_of(children.begin(), children.end(), [&](pid_t child) { return before_end_.count(child) > 0; });
}

void CausalOrder::parent_may_end(pid_t parent, std::vector<pid_t>& ended)
{
    if (parent == 0 || !ends_waiting_.count(parent) || a_child_waits(parent))
        return;
    auto waiting = ends_waiting_.extract(parent);
    tell_end(waiting.mapped().event, ended);
}

void CausalOrder::settle_children(std::vector<pid_t> ended)
{
    // The children of a process that ended have been reaped by it or handed to a
    // reaper by now: /proc tells which, and it is told right after the end.
    while (!ended.empty()) {
        std::vector<pid_t> children;
        for (const pid_t pid : ended) {
            const auto of_one = tracker_.children_of(pid);
            children.insert(children.end(), of_one.begin(), of_one.end());
        }
        ended.clear();
        if (children.empty())
            return;
        std::vector<Event> looks;
        ways_.look_at(children, looks);
        for (const auto& event : looks)
            take(event, ended);
    }
}

void CausalOrder::tell_overdue(Clock::time_point now)
{
    release(false, now);
}

void CausalOrder::finish()
{
    if (follows_every_process_ && holding()) {
        std::vector<pid_t> pids;
        for (const auto& [pid, held] : before_end_)
            pids.push_back(pid);
        for (const auto& [pid, held] : before_birth_)
            pids.push_back(pid);
        for (const auto& [pid, held] : before_reaper_end_)
            pids.push_back(pid);
        std::vector<Event> reports;
        ways_.await_ends(pids, reports);
        hand_on(reports);
    }
    // A release can find a child's reaping that its parent's end must wait for:
    // that goes in the next round.
    for (int round = 0; round < 8 && holding(); ++round)
        release(true, Clock::now());
}

void CausalOrder::release(bool all, Clock::time_point now)
{
    // Oldest first: each is told as the rules tell it, without what it waited for.
    const auto overdue = [&](const Held& held) { return all || now - held.since >= longest_wait; };
    std::vector<std::pair<Clock::time_point, pid_t>> births, reapers, ends, waits;
    for (const auto& [pid, held] : before_birth_)
        if (overdue(held.front()))
            births.emplace_back(held.front().since, pid);
    for (const auto& [pid, held] : before_reaper_end_)
        if (overdue(held.front()))
            reapers.emplace_back(held.front().since, pid);
    for (const auto& [pid, held] : before_end_)
        if (overdue(held))
            ends.emplace_back(held.since, pid);
    for (const auto& [pid, held] : ends_waiting_)
        if (overdue(held))
            waits.emplace_back(held.since, pid);
    if (births.empty() && reapers.empty() && ends.empty() && waits.empty())
        return;
    std::sort(births.begin(), births.end());
    std::sort(reapers.begin(), reapers.end());
    std::sort(ends.begin(), ends.end());
    std::sort(waits.begin(), waits.end());
    std::vector<pid_t> ended;
    // Never to be created: the tracker takes each end as the process's first word.
    for (const auto& [since, pid] : births) {
        if (auto waited = before_birth_.extract(pid)) {
            for (const auto& held : waited.mapped())
                tell(held.event, ended);
        }
    }
    // The reaper's end was not reported: its reapings are told as read.
    for (const auto& [since, pid] : reapers) {
        if (auto waited = before_reaper_end_.extract(pid)) {
            const pid_t outer = std::exchange(ending_, pid);
            for (auto& held : waited.mapped())
                take(std::move(held.event), ended);
            ending_ = outer;
        }
    }
    // Its end's report never came: the reaping tells the end.
    for (const auto& [since, pid] : ends) {
        if (ends_waiting_.count(pid))
            continue; // its own end, still waiting, takes it along when it goes
        if (auto waited = before_end_.extract(pid))
            tell_end(waited.mapped().event, ended);
    }
    for (const auto& [since, pid] : waits) {
        if (auto waiting = ends_waiting_.extract(pid))
            tell_end(waiting.mapped().event, ended);
    }
    settle_children(std::move(ended));
}

} // namespace procscope
