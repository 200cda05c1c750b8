// SPDX-License-Identifier: MIT
// What procscope shows the run on, and where the user's keys come from: the
// displays the settings ask for (split screen, logs, recording), the display the
// user works in (the split screen, in the role of the interactive terminal), and
// the user's terminal in raw mode beside the log. It follows procscope's own job
// control: the terminal goes to the user's shell while procscope is stopped or
// in the background, and comes back after.
#pragma once

#include "display/displays.h"
#include "display/interactive_terminal.h"
#include "front_watch.h"
#include "options.h"
#include "posix/pty.h"
#include "posix/unique_fd.h"
#include "user_terminal.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

class UserFacing {
public:
    // front is procscope's front process, whose job control this follows;
    // user_terminal: procscope's standard input is the user's terminal.
    UserFacing(pid_t front, bool user_terminal) : front_(front, user_terminal) {}

    struct Needs {
        const Settings& settings;
        Clock::time_point start;
        // procscope's standard input is the user's terminal.
        bool user_terminal = false;
        // Where keys for the command go (and the pane's answers to it).
        std::function<void(std::string_view)> to_command;
        // Asked again and again while a log FIFO waits for its reader: waits a
        // moment for a request to stop, and says whether one came.
        std::function<bool()> stop_requested;
        // Whether procscope's job has the terminal now (raw input is set only then).
        bool keys_allowed = true;
    };
    // Opens the displays; size becomes the size the command's terminal should take.
    void open(const Needs& needs, posix::WindowSize& size);

    Displays& displays() { return displays_; }
    // The display the user works in, if one is.
    InteractiveTerminal* terminal() const { return terminal_; }
    // The terminal type (TERM) to give the command: that of the split screen's
    // pane, where its output is shown; none (the caller's stands) otherwise.
    std::optional<std::string> command_terminal_type() const;
    // The keys are read through the interactive terminal (else they are typed on).
    bool keys_from_terminal() const { return keys_from_terminal_; }

    // procscope's front process, as last looked at.
    const FrontWatch& front() const { return front_; }
    // Looks at the front: stopped or sent to the background, the terminal goes
    // to the user's shell; going on, it comes back.
    void follow_front();
    // Looks at the front, and says whether keys may be read now (it runs in the
    // foreground).
    bool front_allows_keys();
    // The same, before the displays are open: what it finds is not a turn.
    bool front_allows_keys_at_start() { return front_.allows_keys(); }
    // Stops every display that failed to write, and returns the failure that ends
    // the run, if one does. Which failed is said on standard error at once, unless
    // the split screen would draw over it: then when the displays are closed.
    std::optional<Displays::Failure> check_displays();
    // Closes every display, and says which failed.
    void close_displays();

    // What came from the user's terminal: requests to procscope, keys for the
    // command, or its end.
    struct Input {
        std::vector<TerminalRequest> requests;
        std::string keys;
        bool closed = false; // the user's terminal is gone: the hang-up ends the run
    };
    // Reads what is there, events being what poll said of standard input.
    Input read_input(short events);

    // Told that procscope's front is gone: where it is (procscope's parent is no
    // longer the front, and nobody waits for procscope), the user's shell has the
    // terminal for good; it is given back as it was, nothing more is drawn on it,
    // and this returns true.
    bool take_front_gone();

private:
    void open_log_file(const Needs& needs);
    void front_turned(FrontWatch::Turn turn, bool away);
    void lose_the_terminal();

    FrontWatch front_;

    Displays displays_;
    InteractiveTerminal* terminal_ = nullptr;
    const Display* terminal_display_ = nullptr; // the same split screen, as one of the displays
    bool keys_from_terminal_ = false;
    std::optional<RawInput> raw_input_;
    posix::UniqueFd log_out_;  // standard output, not blocking, for the log
    posix::UniqueFd log_file_; // --log=FILE
};

} // namespace procscope
