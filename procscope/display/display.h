// SPDX-License-Identifier: MIT
// What procscope shows a run on: the split screen, the plain-text log and, later,
// other records. The observer hands every display the same things in the same
// order: the start, the command's output and each change as they are seen, a
// refresh at each tick, and the summary at the end.
#pragma once

#include "tracker.h"
#include "view.h"

#include <string>
#include <string_view>
#include <vector>

namespace procscope {

struct RunInfo {
    std::vector<std::string> command; // empty for a process watched with -p
    pid_t root = 0;
    SourceFacts source;
    Clock::time_point start{};      // the run's time zero
    Clock::time_point started_at{}; // when the command was seen running its program
};

class Display {
public:
    virtual ~Display() = default;

    // The command is running its program.
    virtual void started(const RunInfo& run) = 0;
    // Bytes the command wrote to its terminal, as they came.
    virtual void output(std::string_view bytes) = 0;
    // One change the tracker recorded, when it was seen.
    virtual void changed(const Change& change) = 0;
    // Once a tick: show the tree and the tally as they are now.
    virtual void refresh(const Tracker& tracker) = 0;
    // Soon after the command wrote (at most once a frame): a display that shows
    // the output as a terminal does draws it now, with the tree as the last tick
    // left it. Others show output their own way, at output() or at the tick.
    virtual void show_output(const Tracker& /*tracker*/) {}
    // procscope ends the run, for why (SIGTERM, F10, ...): a display that sums
    // the run up in a form of its own says so there. The text summary has it
    // among its lines.
    virtual void ended_by_procscope(const std::string& /*why*/) {}
    // The run is over: the last of the tree, then the summary (one fact a line);
    // no summary when the command could not be run at all.
    virtual void finish(const Tracker& tracker, const std::vector<std::string>& summary) = 0;
    // The errno of a write that failed, which ends the display's use; 0 if none.
    virtual int write_error() const { return 0; }
    // What it is, for a message: "the log", "the recording run.json".
    virtual std::string name() const = 0;

    // A display whose reader may be slow keeps what it could not write yet: it
    // has `waiting()` bytes for the descriptor `fd()`, which the observer polls
    // for room and then lets it `flush()`. Past a limit it is `backlogged()`,
    // and the observer reads no more of the run until it has caught up.
    virtual std::size_t waiting() const { return 0; }
    virtual int fd() const { return -1; }
    virtual void flush() {}
    bool backlogged() const { return waiting() > backlog_limit; }
    static constexpr std::size_t backlog_limit = 4 << 20;
};

} // namespace procscope
