// SPDX-License-Identifier: MIT
// The displays of one run (split screen, logs, recording), fed together. One that
// cannot be written stops; the run goes on with the others, unless its reader
// went away (as in a pipeline) or it was the last: then that failure ends the run.
#pragma once

#include "display.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

class Displays {
public:
    void add(std::unique_ptr<Display> display) { displays_.push_back(std::move(display)); }
    // Stops the displays the predicate picks (the split screen and the log on the
    // user's terminal, once the user's shell has that terminal for good).
    void stop_if(const std::function<bool(const Display&)>& pick);

    void started(const RunInfo& run);
    void changed(const Change& change);
    void output(std::string_view bytes);
    void refresh(const Tracker& tracker);
    void show_output(const Tracker& tracker);
    void ended_by_procscope(const std::string& why);
    void finish(const Tracker& tracker, const std::vector<std::string>& summary);
    void clear() { displays_.clear(); }

    // A failure that ends the run: the errno and the display's name.
    struct Failure {
        int error = 0;
        std::string name;
        std::size_t unwritten = 0; // bytes its reader never took
    };
    // Stops every display that failed to write; returns the failure that ends the
    // run, if one does. The others are kept to be told (take_failures).
    std::optional<Failure> check();
    // What to say on standard error of the displays the run went on without.
    std::vector<std::string> take_failures() { return std::exchange(failures_, {}); }

    // Writes what each display holds, as far as its reader takes it now: the
    // observer does before it waits, so that no line of a turn waits past it.
    void flush();
    // The first display with bytes waiting for its reader, or none.
    Display* waiting() const;
    // Whether one has so much waiting that the run's events must wait for it.
    bool backlogged() const;

    // The run is over: waits for each display's reader to take what waits for it,
    // however slow (a pager). Once procscope is ending the run (ending, or
    // stopping() says so when wake is readable) or a display fails, the readers
    // have grace more at most. Returns the failure that ended the run, if one
    // did: a display that failed to write, or ETIMEDOUT with the bytes a reader
    // did not take in time.
    std::optional<Failure> drain(std::chrono::milliseconds grace, bool ending, int wake,
                                 const std::function<bool()>& stopping);

private:
    std::vector<std::unique_ptr<Display>> displays_;
    std::vector<std::string> failures_;
};

} // namespace procscope
