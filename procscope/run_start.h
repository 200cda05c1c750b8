// SPDX-License-Identifier: MIT
// How procscope comes to follow a run: the watch of reapings opened first, then
// the event source chosen (the connector subscribed to before anything of the run
// can happen unreported), and the run's first facts given to the tracker.
#pragma once

#include "events/choose_source.h"
#include "events/reap_watch.h"
#include "display/displays.h"
#include "events/source.h"
#include "launch.h"
#include "tracker.h"
#include "view.h"

#include <sys/types.h>

#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace procscope {

// What follows the run.
struct Following {
    std::unique_ptr<ReapWatch> reaps; // each process's reaping as it happens, where the kernel tells it
    std::string reaps_why;            // why it does not, where it does not
    std::unique_ptr<EventSource> source;
    std::unique_ptr<ExitRecords> exit_records; // with the connector, where the kernel gives them
    std::string why; // why better sources are not used
    SourceFacts facts() const
    {
        // Records the kernel dropped (a full queue) may have been the ones that
        // would name a program that ended before its exec could be read.
        std::string words = why;
        if (exit_records && exit_records->lost() > 0)
            words += (words.empty() ? "" : "; ") +
                     std::string("some of the kernel's records of ends were lost: a program that ended before its exec "
                                 "could be read may be named ?");
        return {std::string(source->name()), source->exact(), words, reaps_why};
    }
};

// The command's: start makes the command, waiting before its exec, and returns its
// pid; the source chosen is then told of it, and the caller lets it go on.
Following follow_command(EventsChoice choice, pid_t self, const std::function<pid_t()>& start);

// A running process's and all its descendants': tree is set to those found
// running, each after its parent. Throws when there is no process root.
Following follow_attached(EventsChoice choice, pid_t self, pid_t root, std::vector<pid_t>& tree);

// The run's start, as its first facts: the command procscope starts (told once
// its exec has come out running) or the running processes it attaches to. Every
// display learns of the start, then of the first changes.
class RunStart {
public:
    // procscope_start: when procscope started, from which the displays count.
    RunStart(Tracker& tracker, Displays& displays, Clock::time_point procscope_start);

    // Starts the command on terminal (the slave of its pty) with what it
    // inherits, under the watch choice allows; it waits before its exec until
    // the source follows it, then goes on. Returns what follows the run.
    // terminal_type, where given, is the command's TERM (the caller's otherwise).
    Following start_command(const std::vector<std::string>& command, EventsChoice choice, pid_t self,
                            int terminal, Inheritance& inherited,
                            const std::optional<std::string>& terminal_type = std::nullopt);
    // Attaches to root and all its descendants, found running now, and tells them.
    // Throws when there is no process root.
    Following attach(pid_t root, EventsChoice choice, pid_t self);

    // Readable once the command's exec has come out; -1 once that is known.
    int fd() const { return launch_ ? launch_->fd() : -1; }
    // Tells the command's start, if its exec has come out running by now.
    void note();
    // The run's events as they come: until the command's start is known, nothing
    // of it counts (a command that cannot be run never becomes a process of the
    // run), so its events are dropped. A report that it runs a program means its
    // exec came out: the outcome is waited for a moment then, so that the report
    // is not dropped as one from before the start (the tracker would take the
    // next exec for it).
    void admit(std::vector<Event>& events);

    // The command could not be run: the errno of its exec.
    std::optional<int> launch_error() const;
    // A watched run: how many processes were found running at its start.
    std::optional<std::size_t> found_running() const { return found_running_; }

private:
    void announce(const RunInfo& run);

    Tracker& tracker_;
    Displays& displays_;
    Clock::time_point procscope_start_;
    std::vector<std::string> command_;
    std::optional<Launch> launch_;
    SourceFacts facts_;
    bool started_ = false;
    std::optional<std::size_t> found_running_;
    std::vector<Change> changes_;
};

} // namespace procscope
