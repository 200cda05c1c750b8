// SPDX-License-Identifier: MIT
#include "escape_keys.h"

#include <curses.h>

namespace procscope {

std::optional<std::u32string> read_escape_rest()
{
    wint_t next = 0;
    const int got = wget_wch(stdscr, &next);
    if (got == ERR)
        return std::nullopt;
    if (got == KEY_CODE_YES || next == escape_key) {
        if (got == KEY_CODE_YES)
            ungetch(static_cast<int>(next));
        else
            unget_wch(static_cast<wchar_t>(next));
        return std::nullopt;
    }
    std::u32string rest(1, static_cast<char32_t>(next));
    if (next != '[' && next != 'O')
        return rest;
    // Parameters, then a final byte from @ to ~; a key ncurses knows ends it
    // early, and is read next as itself.
    for (int more; rest.size() < 16 && (more = wget_wch(stdscr, &next)) != ERR;) {
        if (more == KEY_CODE_YES) {
            ungetch(static_cast<int>(next));
            break;
        }
        rest += static_cast<char32_t>(next);
        if (next >= 0x40 && next <= 0x7e)
            break;
    }
    return rest;
}

int key_of_escape(const std::u32string& rest)
{
    if (rest == U"[1~" || rest == U"[7~" || rest == U"[H" || rest == U"OH")
        return KEY_HOME;
    if (rest == U"[4~" || rest == U"[8~" || rest == U"[F" || rest == U"OF")
        return KEY_END;
    return 0;
}

} // namespace procscope
