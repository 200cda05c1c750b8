// SPDX-License-Identifier: MIT
// What procscope sets up around a run before anything of it starts.
//
// For a command: a session of its own to lead, as a shell does (the command's pty
// becomes its controlling terminal), and the run's orphans coming back to it as
// their child subreaper. For every run: the signals procscope handles, blocked and
// read through one descriptor, and the timer of its ticks.
#pragma once

#include "posix/unique_fd.h"
#include "view.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace procscope {

class Session {
public:
    // lead: procscope starts the command, and leads its session (a watched run
    // has a terminal and a session of its own).
    explicit Session(bool lead);

    int signals() const { return signals_.get(); }
    int timer() const { return timer_.get(); }

    // Ticks every interval from now on.
    void start_ticks(std::chrono::milliseconds interval);
    // Takes the tick that made the timer readable.
    void take_tick();
    // The next signal that came, if one is waiting; never blocks.
    std::optional<int> next_signal();
    // Reads every signal waiting: whether one asks procscope to stop (a request
    // to end the run, or the front process, front, gone).
    bool stop_requested(pid_t front);

    // Reads what is left on terminal (the master of the command's pty) and hands
    // it to show, until the hang-up, for at most grace (a process outside the run
    // that opened the terminal by its name may write on), or until a signal asks
    // procscope to stop.
    void read_to_hang_up(int terminal, std::chrono::milliseconds grace, pid_t front,
                         const std::function<void(std::string_view)>& show);

private:
    posix::UniqueFd signals_;
    posix::UniqueFd timer_;
};

// What watching has cost procscope's own process since start, with samples
// looks at /proc.
ObserverCost own_cost(std::chrono::steady_clock::time_point start, std::size_t samples);

} // namespace procscope
