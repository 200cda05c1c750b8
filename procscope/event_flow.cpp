// SPDX-License-Identifier: MIT
#include "event_flow.h"

namespace procscope {

EventFlow::EventFlow(Tracker& tracker, EventSource& source, ReapWatch* reaps, Displays& displays)
    : tracker_(tracker), source_(source), displays_(displays),
      order_(tracker, CausalOrder::kernel_ways(source, reaps, [this](const Event& event) { apply(event); }),
             source.follows_every_process())
{
}

void EventFlow::hand_on(std::vector<Event>& events)
{
    for (auto& event : events)
        if (auto* exited = std::get_if<ProcessExited>(&event.what); exited != nullptr && !exited->cpu_ticks)
            read_cpu_at_end(*exited);
    order_.hand_on(events);
}

void EventFlow::read_cpu_at_end(ProcessExited& exited) const
{
    const auto stat = procfs::read_stat(exited.pid);
    // Only a zombie's figure is final; one whose start differs is a new process
    // under a pid that came round again.
    if (!stat || stat->state != 'Z')
        return;
    if (const Process* known = tracker_.find(exited.pid); known && known->start_ticks &&
                                                         *known->start_ticks != stat->start_time)
        return;
    exited.cpu_ticks = stat->cpu_ticks;
}

void EventFlow::look(std::optional<pid_t> terminal_foreground, std::vector<Event>& events)
{
    source_.sample(tracker_.pids(), events);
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
