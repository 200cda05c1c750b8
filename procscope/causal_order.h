// SPDX-License-Identifier: MIT
// The one place where the run's events are put in the order they happened,
// between the event sources and the tracker. What the kernel tells comes by
// several ways that do not wait for each other: a source's reports, a pidfd's
// hang-up at a reaping, procscope's own waits and looks at /proc. Each is true,
// but they can come in an order that could not have happened: a reaping before
// the report of the end, a parent's end before the reaping it did while it
// lived, an end before the report of the fork that made the process. This stage
// holds such an event back until what came before it has come (or a while has
// passed without it), so that the tracker, and every display after it, receive
// the run's events in an order that could have happened, and none of them
// reorders anything.
//
// Its rules:
// - A process's creation comes before anything else of it. Where the source
//   follows every process, an end of one not yet created waits for its creation.
// - A process's end comes before its reaping. Where the source reports every
//   end, a reaping that carries no status waits for the report of the end (the
//   connector reports an end a moment after the parent can reap; a look at
//   /proc may have found the zombie before); one that carries the status (a
//   wait that reaped it) tells the end itself.
// - A reaping comes before its reaper's end: a parent reaps only while it lives.
//   Before a process's end, the reapings of its zombie children are taken (the
//   pidfd knows them, or /proc shows the child gone) and told first, timed no
//   later than that end; an end waits while a child's reaping waits. A reaping
//   read from a pidfd is timed when it was read: where its reaper has ended by
//   then and the report of that end is still to come, the reaping waits for it,
//   so as to be timed no later than it.
// - After a process's end, its children are looked at once: where they went (a
//   reaper took them over) is told right after the end.
// - Where the source says it lost reports, nothing held waits on: what it waits
//   for may be among them.
#pragma once

#include "events/event.h"
#include "events/source.h"
#include "tracker.h"

#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace procscope {

class ReapWatch;

// The process an event is about (the thread's process for a thread's event), or 0.
pid_t pid_of(const Event& event);
// An exit, a reaping or a vanishing: the event takes the process out of the living.
bool ends_a_process(const Event& event);

class CausalOrder {
public:
    // What the stage needs from the rest of procscope: all of it is asked for at
    // the moment it matters, so that the answer is what the kernel says then.
    struct Ways {
        // Applies an event (to the tracker and the displays).
        std::function<void(const Event&)> apply;
        // The reaping of a zombie child, if it has been reaped: what the pidfd
        // told, or a vanishing where /proc shows it gone; none if still there.
        std::function<std::optional<Event>(pid_t)> reaping_of;
        // Whether the process has ended by now, as the kernel says (its pidfd, or
        // /proc where it has none).
        std::function<bool(pid_t)> has_ended;
        // Looks at these processes in /proc now (the children of a process that ended).
        std::function<void(std::span<const pid_t>, std::vector<Event>&)> look_at;
        // Waits a little for the reports of these processes' ends, at the run's end.
        std::function<void(std::span<const pid_t>, std::vector<Event>&)> await_ends;
    };

    // The ways as the kernel answers them now: the source's looks, and the watch's
    // pidfds (or /proc, for a process the watch does not have).
    static Ways kernel_ways(EventSource& source, ReapWatch* reaps, std::function<void(const Event&)> apply);

    // follows_every_process: the source reports every creation and every end
    // (the connector, ptrace), so that one still to come is worth waiting for.
    CausalOrder(const Tracker& tracker, Ways ways, bool follows_every_process);

    // How long an event waits for what should come before it: past that, the
    // report is taken as lost, and the event is told without it. The connector
    // sends the report of an end from the ending task after its parent could
    // reap it, and on a loaded machine that task can wait over a second for a
    // processor; a report it lost to an overflow it says so at once (EventsLost),
    // and then nothing waits. So this is long, for reports that no word stands for.
    static constexpr auto longest_wait = std::chrono::seconds(5);

    // Hands the events on in order, holding back those whose cause is still to
    // come, and then looks at the children of the processes that ended.
    void hand_on(std::span<const Event> events);
    // Tells the events that waited longest_wait by now without their cause.
    void tell_overdue(Clock::time_point now);
    // The run is over: what it waited for is waited for a little more, then
    // everything held is told.
    void finish();
    bool holding() const
    {
        return !before_birth_.empty() || !before_end_.empty() || !ends_waiting_.empty() || !before_reaper_end_.empty();
    }

private:
    struct Held {
        Event event;
        Clock::time_point since;
    };
    void take(Event event, std::vector<pid_t>& ended);
    // Tells the process's end (its exit, or a reaping that stands for it), with
    // the reapings its children had first, and what waited for the end after it.
    void tell_end(const Event& end, std::vector<pid_t>& ended);
    // Takes the reapings of the parent's children that came before its end: a
    // zombie's is told now, one whose end's report is still to come waits for it.
    // Returns whether a child's reaping waits (and so the parent's end must).
    bool take_reapings_before(pid_t parent, Clock::time_point end, std::vector<pid_t>& ended);
    // Whether this reaping of the process was read after its reaper ended, with
    // the report of that end still to come.
    bool reaper_end_to_come(const Process& process, const Event& reaping) const;
    // Whether the end of the process this reaping is of has been told, or needs no report.
    bool end_told(pid_t pid, const Event& reaping) const;
    void tell(const Event& event, std::vector<pid_t>& ended);
    // A child's reaping was told: an end of its parent that waited for it may go.
    void parent_may_end(pid_t parent, std::vector<pid_t>& ended);
    bool a_child_waits(pid_t parent) const;
    void settle_children(std::vector<pid_t> ended);
    void release(bool all, Clock::time_point now);

    const Tracker& tracker_;
    Ways ways_;
    bool follows_every_process_;
    // Ends of processes whose creation is still to come, in the order they came.
    std::unordered_map<pid_t, std::vector<Held>> before_birth_;
    // Reapings waiting for the report of their process's end.
    std::unordered_map<pid_t, Held> before_end_;
    // Processes of the run whose end the source has reported, until their reaping.
    std::unordered_set<pid_t> ends_reported_;
    // Reapings by a process that has ended, waiting for the report of its end.
    std::unordered_map<pid_t, std::vector<Held>> before_reaper_end_;
    pid_t ending_ = 0; // the process whose end is being told, while it is
    // Ends waiting for a child's reaping (which waits for its end's report).
    std::unordered_map<pid_t, Held> ends_waiting_;
    // While a batch is taken: when it tells each process's end, and which
    // processes procscope's own waits reaped in it.
    std::unordered_map<pid_t, Clock::time_point> batch_ends_;
    std::unordered_set<pid_t> reaped_by_wait_;
};

} // namespace procscope
