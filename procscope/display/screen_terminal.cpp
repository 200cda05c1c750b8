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
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) == OK) {
        del_curterm(cur_term);
        return true;
    }
    const char* term = std::getenv("TERM");
    why = term == nullptr || *term == '\0' ? std::string("TERM is not set")
                                           : "TERM=" + printable(term) + " is no terminal type ncurses knows";
    return false;
}

} // namespace procscope
