// SPDX-License-Identifier: MIT
// The user's terminal as procscope's front process found it, so that it can be
// given back whatever happens to the observer: its modes always, and, when the
// split screen was up, the normal screen, a visible cursor and plain attributes,
// which an observer killed by a signal could not restore itself.
#pragma once

#include <termios.h>

#include <string>

namespace procscope {

class FrontTerminal {
public:
    // Reads the terminal on standard input and output; screen tells whether the
    // split screen will be drawn on it.
    explicit FrontTerminal(bool screen);

    // The modes as they were (after an observer that ended by itself).
    void restore_modes() const;
    // Everything an observer killed in the middle of its screen left behind.
    void restore_all() const;

private:
    bool has_modes_ = false;
    termios modes_{};
    std::string leave_screen_; // terminfo rmcup, rmkx, cnorm and sgr0, as the terminal wants them
};

} // namespace procscope
