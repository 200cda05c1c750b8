// SPDX-License-Identifier: MIT
// The way the run's events go once the source is chosen: from the source, through
// the ordering stage, into the tracker, and each change the tracker makes of them
// on to the displays. The source is told of each program a process comes to run,
// since what it reads of that process changes with it.
#pragma once

#include "causal_order.h"
#include "display/displays.h"
#include "events/source.h"
#include "tracker.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace procscope {

class ExitRecords;
class ReapWatch;

class EventFlow {
public:
    // records: the kernel's records of ends, where they can be had (the connector's runs).
    EventFlow(Tracker& tracker, EventSource& source, ReapWatch* reaps, Displays& displays,
              ExitRecords* records = nullptr);
    EventFlow(const EventFlow&) = delete;
    EventFlow& operator=(const EventFlow&) = delete;

    // Reads at most batch of the source's next reports into events (to be handed
    // on); says what is left.
    Pending read(std::vector<Event>& events, std::size_t batch) { return source_.read(events, batch); }
    // SIGCHLD came: the source's next read waits for procscope's children.
    void note_child_signal() { source_.note_child_signal(); }
    // Hands the events on in the order they happened, each end with the CPU time
    // the process used where it can still be read, and with the kernel's record
    // of it where there is one: its name, and its CPU time where that covers the
    // whole process. A program run that could not be read, by a process gone
    // since, is named from that record.
    void hand_on(std::vector<Event>& events);
    // A tick's events, to be handed on: the source's look at the run's processes,
    // and whose job has the command's terminal (terminal_foreground, where
    // procscope gave the command one).
    void look(std::optional<pid_t> terminal_foreground, std::vector<Event>& events);
    // Tells what waited too long for its cause without it.
    void tell_overdue() { order_.tell_overdue(Clock::now()); }
    // The run is over: what waited for a report that did not come is told as it stands.
    void finish() { order_.finish(); }

private:
    void apply(const Event& event);
    // The CPU time of an ended process, read from /proc while it is a zombie:
    // its parent may reap it any moment, so this is done as soon as the end is read.
    void read_cpu_at_end(ProcessExited& exited) const;
    // The kernel's record of the end of the process the events[at] is of.
    void take_record(ProcessExited& exited, Clock::time_point at, std::span<const Event> before);
    void name_from_record(ProgramRun& ran, Clock::time_point at, std::span<const Event> before) const;
    // The process's parent as the events before it and the tracker have it.
    pid_t parent_of(pid_t pid, std::span<const Event> before) const;
    // Marks a reaping that the kernel did at the end, its parent ignoring SIGCHLD.
    void note_reaped_by_kernel(ProcessReaped& reaped, std::span<const Event> before);
    // When the process's fork was reported, from the events before it or the
    // tracker; none where it was not (found running, or told first at its end).
    std::optional<Clock::time_point> fork_of(pid_t pid, std::span<const Event> before) const;

    Tracker& tracker_;
    EventSource& source_;
    Displays& displays_;
    ExitRecords* records_;
    CausalOrder order_;
    std::vector<Change> changes_;
};

} // namespace procscope
