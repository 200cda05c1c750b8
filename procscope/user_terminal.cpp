// SPDX-License-Identifier: MIT
#include "user_terminal.h"

#include <unistd.h>

namespace procscope {

// Keeps one copy of standard input's modes, taken at construction: raw input is built from that
// copy and restore writes it back, so without a terminal whose modes could be read both do
// nothing.
RawInput::RawInput()
{
    has_terminal_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0;
}

void RawInput::reapply()
{
    if (!has_terminal_)
        return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

void RawInput::restore()
{
    if (active_)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = false;
}

} // namespace procscope
