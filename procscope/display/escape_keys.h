// SPDX-License-Identifier: MIT
// Keys as the terminal sends them, made keys the pane can encode for the
// command as xterm would. ncurses reads most as key codes: the plain ones as
// curses' own (KEY_UP), the modified ones as codes the terminal's description
// (TERM) names, such as KEY_SR for Shift-Up, kLFT5 for Ctrl-Left or F13 for
// Shift-F1 under xterm's; their key and modifiers are read from the sequence
// the description gives them. A sequence the description lacks comes as an Esc
// and the rest one by one (tmux and the VT220 send Home and End as ESC [ 1 ~
// and ESC [ 4 ~ even where TERM=xterm says ESC O H and ESC O F): read whole
// after the Esc, it is read the same way; any other is given on as it came.
#pragma once

#include <vterm_keycodes.h>

#include <optional>
#include <string>
#include <string_view>

namespace procscope {

inline constexpr char32_t escape_key = 27;

// A key for the command: which key, with which of Shift, Alt and Ctrl.
struct CommandKey {
    VTermKey key = VTERM_KEY_NONE;
    VTermModifier modifier = VTERM_MOD_NONE;

    friend bool operator==(const CommandKey&, const CommandKey&) = default;
};

// What came right behind an Esc that ncurses did not make part of a key: none
// where the Esc came alone (nothing behind it, or a key ncurses knows, or another
// Esc, which are left to be read next as keys of their own); else the rest of
// an escape sequence (ESC [ or ESC O, parameters, a final byte) or the one
// character after it (Alt and a key).
std::optional<std::u32string> read_escape_rest();

// The key an escape sequence stands for, read as xterm sends keys; rest is what
// follows the Esc: CSI ("[") or SS3 ("O"), the key's number if it has one, the
// modifier as 1 + Shift 1 + Alt 2 + Ctrl 4, and the final byte ("[1;5D" is
// Ctrl-Left, "[15;2~" Shift-F5, "OP" F1, "Ox" the keypad's 8). None for any
// other sequence, a modifier with Meta among them too (no VTermModifier names it).
std::optional<CommandKey> key_of_sequence(std::u32string_view rest);

// The key a curses key code stands for: the plain keys by their code, the
// others by the sequence the terminal's description gives the code. None for a
// code without one, or with one key_of_sequence does not read.
std::optional<CommandKey> key_of_code(int code);

// The sequence, Esc and all, that the terminal's description gives a curses key
// code (empty for none): what the terminal sends for that key.
std::u32string sequence_of_code(int code);

// The curses key code of a key that has one of curses' own (KEY_HOME for Home,
// KEY_F(1) for F1, KEY_BTAB for Shift-Tab), or 0.
int code_of_key(CommandKey key);

} // namespace procscope
