// SPDX-License-Identifier: MIT
// Where procscope's events come from. A source turns what the kernel reports
// about the run into Event records; the observer polls it, hands every event to
// the tracker, and tells it which processes to look at in /proc on each sample.
// A source never reads the tracker.
#pragma once

#include "event.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace procscope {

class ReapWatch;

enum class Pending {
    None,       // nothing more to read now
    More,       // the batch is full and more is waiting
    NoChildren, // procscope has no child left: for a run it started, the run is over
};

class EventSource {
public:
    virtual ~EventSource() = default;

    // Its name, as the log, the screen and the summary give it.
    virtual std::string_view name() const = 0;
    // Whether every process and thread of the run is seen, however short its life,
    // so far. A sampler never is; a source that lost events is not any more.
    virtual bool exact() const = 0;
    // These processes of the run exist now (the command, or the attached process
    // and its descendants, each after its parent): they are followed from now on.
    virtual void follow(std::span<const pid_t> running) = 0;

    // A descriptor that becomes readable when the source has reports to read, or
    // -1: then SIGCHLD says when to read.
    virtual int fd() const { return -1; }

    // Turns up to `limit` of the kernel's pending reports into events.
    virtual Pending read(std::vector<Event>& out, std::size_t limit) = 0;
    // SIGCHLD came: a child of procscope ended or stopped, or a process that
    // ended handed its zombie children to procscope; the next read waits for them.
    // A source that waits at every read needs nothing more.
    virtual void note_child_signal() {}
    // Looks at these processes of the run in /proc, and for whatever else the
    // source must look for there (a sampler: new processes).
    virtual void sample(std::span<const pid_t> pids, std::vector<Event>& out) = 0;
    // Looks at these processes now, in full: the children of a process that ended,
    // whose parent may have changed or who may have been reaped.
    virtual void look_at(std::span<const pid_t> pids, std::vector<Event>& out) = 0;
    // The process must be read in full at its next sample (it ran a new program,
    // or its parent ended).
    virtual void refresh(pid_t pid) = 0;
    // Looks at where these processes stand now: the children of a process that
    // ended, whose parent may have changed or who may have been reaped. A source
    // that can read only that does; by default they are looked at in full.
    virtual void look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out)
    {
        for (const pid_t pid : pids)
            refresh(pid);
        look_at(pids, out);
    }

    // Whether the process ignores SIGCHLD now, read through what the source
    // keeps open for it (so surely that process); none where it keeps nothing,
    // or the process is gone.
    virtual std::optional<bool> ignores_children(pid_t /*pid*/) { return std::nullopt; }

    // Whether every creation and every end of a process of the run is reported
    // (so that a report still to come is worth waiting for), not only seen at
    // samples.
    virtual bool follows_every_process() const { return false; }
    // At the run's end: waits a little for the reports of these processes' ends,
    // which the kernel may send after their reaping.
    virtual void await_ends(std::span<const pid_t> /*pids*/, std::vector<Event>& /*out*/) {}

    // The watch that tells each process's reaping when it happens (the observer
    // owns it and polls its descriptor), or none: then reapings are found by looks
    // at /proc and timed at the latest. The source watches every process it learns
    // of, and reads the watch before its own reports in read(); putting the two
    // in one order is the observer's (causal_order.h).
    void watch_reapings(ReapWatch* watch) { reaps_ = watch; }

protected:
    ReapWatch* reaps_ = nullptr;
};

} // namespace procscope
