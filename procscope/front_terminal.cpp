// SPDX-License-Identifier: MIT
#include "front_terminal.h"

#include "posix/io.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

namespace procscope {
namespace {

std::string capability(const char* name)
{
    const char* value = tigetstr(name);
    return value != nullptr && value != reinterpret_cast<const char*>(-1) ? value : "";
}

} // namespace

FrontTerminal::FrontTerminal(bool screen)
{
    has_modes_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &modes_) == 0;
    int error = 0;
    if (screen && isatty(STDOUT_FILENO) && setupterm(nullptr, STDOUT_FILENO, &error) == OK) {
        leave_screen_ = capability("rmcup") + capability("rmkx") + capability("cnorm") + capability("sgr0");
        del_curterm(cur_term);
    }
}

void FrontTerminal::restore_modes() const
{
    // From the background a change of modes would stop procscope (SIGTTOU), and
    // the terminal is the shell's then: it keeps the modes the shell gave it.
    if (has_modes_ && tcgetpgrp(STDIN_FILENO) == getpgrp())
        tcsetattr(STDIN_FILENO, TCSANOW, &modes_);
}

void FrontTerminal::restore_all() const
{
    restore_modes();
    if (!leave_screen_.empty())
        posix::write_all(STDOUT_FILENO, leave_screen_ + "\r\n");
}

} // namespace procscope
