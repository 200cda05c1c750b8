// SPDX-License-Identifier: MIT
// Whether the split screen can be drawn at all: kept apart from screen.cpp,
// since <term.h> defines macros (lines, columns) that clash with ordinary names.
#include "screen.h"

#include "sanitize.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdlib>

namespace procscope {

bool Screen::can_draw(std::string& why)
{
    const char* term = std::getenv("TERM");
    const std::string named = term == nullptr ? std::string() : "TERM=" + printable(term);
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
        why = term == nullptr || *term == '\0' ? std::string("TERM is not set") : named + " is no terminal type ncurses knows";
        return false;
    }
    // A terminal known to ncurses that cannot put the cursor where it is told
    // (TERM=dumb, a printing terminal) would get the screen as a stream of blanks.
    const char* cursor_to = tigetstr("cup");
    const bool addressable = cursor_to != nullptr && cursor_to != reinterpret_cast<char*>(-1) && tigetflag("hc") <= 0;
    del_curterm(cur_term);
    if (!addressable)
        why = named + " cannot move the cursor";
    return addressable;
}

} // namespace procscope
