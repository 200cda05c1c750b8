// SPDX-License-Identifier: MIT
// Keys the terminal sends as escape sequences its description (TERM) lacks:
// tmux and the VT220 send Home and End as ESC [ 1 ~ and ESC [ 4 ~ even where
// TERM=xterm says ESC O H and ESC O F, and ncurses then hands over the Esc and
// the rest one by one. Read whole after the Esc, the sequence is known for the
// key it stands for; any other is given on as it came.
#pragma once

#include <optional>
#include <string>

namespace procscope {

inline constexpr char32_t escape_key = 27;

// What came right behind an Esc that ncurses did not make part of a key: none
// where the Esc came alone (nothing behind it, or a key ncurses knows, or another
// Esc, which are left to be read next as keys of their own); else the rest of
// an escape sequence (ESC [ or ESC O, parameters, a final byte) or the one
// character after it (Alt and a key).
std::optional<std::u32string> read_escape_rest();

// The curses key (KEY_HOME, KEY_END) such a rest stands for, or 0 for none.
int key_of_escape(const std::u32string& rest);

} // namespace procscope
