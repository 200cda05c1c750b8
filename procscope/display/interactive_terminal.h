// SPDX-License-Identifier: MIT
// The role of the display the user works in, beside being a display: it reads
// procscope's keys, follows the window's size, and gives the terminal to the
// user's shell (procscope stopped or sent to the background) and takes it back.
// The observer drives it through this role only; the split screen plays it.
#pragma once

#include "posix/pty.h"

#include <string_view>
#include <vector>

namespace procscope {

// What a key asks of the observer.
enum class TerminalRequest { EndRun, ContinueRun };

class InteractiveTerminal {
public:
    virtual ~InteractiveTerminal() = default;

    // Reads the keys waiting on standard input; returns what they ask of the observer.
    virtual std::vector<TerminalRequest> read_keys() = 0;
    // Follows a new window size; returns the size the command's terminal should take.
    virtual posix::WindowSize resize() = 0;
    // The user's shell has the terminal: the normal screen and modes back, with a
    // line that says why procscope's screen went away, and nothing drawn until
    // take_back.
    virtual void leave(std::string_view why) = 0;
    // Takes the terminal again after the user's shell had it: its modes, and the
    // whole screen drawn anew.
    virtual void take_back() = 0;
};

} // namespace procscope
