// SPDX-License-Identifier: MIT
#include "escape_keys.h"

#include <curses.h>
// The names of the description's strings (strnames). Last: term.h makes a
// macro of every capability's long name (lines, tab, key_home ...).
#include <term.h>

#include <cstddef>
#include <iterator>

namespace procscope {
namespace {

// The keys curses has codes of its own for, as the pane types them.
struct CursesKey {
    int code;
    CommandKey key;
};

constexpr CursesKey curses_keys[] = {
    {KEY_UP, {VTERM_KEY_UP}},
    {KEY_DOWN, {VTERM_KEY_DOWN}},
    {KEY_LEFT, {VTERM_KEY_LEFT}},
    {KEY_RIGHT, {VTERM_KEY_RIGHT}},
    {KEY_HOME, {VTERM_KEY_HOME}},
    {KEY_END, {VTERM_KEY_END}},
    {KEY_PPAGE, {VTERM_KEY_PAGEUP}},
    {KEY_NPAGE, {VTERM_KEY_PAGEDOWN}},
    {KEY_IC, {VTERM_KEY_INS}},
    {KEY_DC, {VTERM_KEY_DEL}},
    {KEY_BACKSPACE, {VTERM_KEY_BACKSPACE}},
    {KEY_ENTER, {VTERM_KEY_ENTER}},
    {KEY_BTAB, {VTERM_KEY_TAB, VTERM_MOD_SHIFT}},
    {KEY_SPREVIOUS, {VTERM_KEY_PAGEUP, VTERM_MOD_SHIFT}},
    {KEY_SNEXT, {VTERM_KEY_PAGEDOWN, VTERM_MOD_SHIFT}},
};

// F1-F12 are plain F-keys by their code; a higher F-key is what a terminal
// makes of a modified one (F13 is Shift-F1 on xterm), read from its sequence.
constexpr int plain_function_keys = 12;

VTermKey function_key(int n)
{
    return static_cast<VTermKey>(VTERM_KEY_FUNCTION(n));
}

// A run of decimal digits as a number; none for an empty or longer run, or
// anything else in it.
std::optional<unsigned> decimal(std::u32string_view digits)
{
    if (digits.empty() || digits.size() > 4)
        return std::nullopt;
    unsigned value = 0;
    for (const char32_t digit : digits) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    return value;
}

// The key of a CSI number ~ sequence, by its number.
std::optional<VTermKey> numbered_key(unsigned number)
{
    switch (number) {
    case 1: case 7: return VTERM_KEY_HOME; // the VT220's Find, as tmux sends Home; rxvt's Home
    case 2: return VTERM_KEY_INS;
    case 3: return VTERM_KEY_DEL;
    case 4: case 8: return VTERM_KEY_END; // the VT220's Select, as tmux sends End; rxvt's End
    case 5: return VTERM_KEY_PAGEUP;
    case 6: return VTERM_KEY_PAGEDOWN;
    default: break;
    }
    // F1-F12, with the VT220's gaps in the numbering.
    constexpr unsigned function_numbers[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    for (std::size_t i = 0; i < std::size(function_numbers); ++i) {
        if (function_numbers[i] == number)
            return function_key(static_cast<int>(i) + 1);
    }
    return std::nullopt;
}

// The key of a sequence's final letter: the cursor keys, Home, End, F1-F4 and
// Shift-Tab after CSI or SS3; the keypad's keys (its application mode) after SS3.
std::optional<VTermKey> lettered_key(char32_t letter, bool ss3)
{
    switch (letter) {
    case 'A': return VTERM_KEY_UP;
    case 'B': return VTERM_KEY_DOWN;
    case 'C': return VTERM_KEY_RIGHT;
    case 'D': return VTERM_KEY_LEFT;
    case 'H': return VTERM_KEY_HOME;
    case 'F': return VTERM_KEY_END;
    case 'P': case 'Q': case 'R': case 'S': return function_key(static_cast<int>(letter - 'P') + 1);
    case 'Z': return VTERM_KEY_TAB;
    default: break;
    }
    if (!ss3)
        return std::nullopt;
    if (letter >= 'p' && letter <= 'y')
        return static_cast<VTermKey>(VTERM_KEY_KP_0 + static_cast<int>(letter - 'p'));
    switch (letter) {
    case 'j': return VTERM_KEY_KP_MULT;
    case 'k': return VTERM_KEY_KP_PLUS;
    case 'l': return VTERM_KEY_KP_COMMA;
    case 'm': return VTERM_KEY_KP_MINUS;
    case 'n': return VTERM_KEY_KP_PERIOD;
    case 'o': return VTERM_KEY_KP_DIVIDE;
    case 'M': return VTERM_KEY_KP_ENTER;
    case 'X': return VTERM_KEY_KP_EQUAL;
    default: return std::nullopt;
    }
}

// A string of the terminal's description by its capability's name; null
// where the description has none.
const char* description_string(const char* name)
{
    const char* value = tigetstr(name);
    return value == reinterpret_cast<const char*>(-1) ? nullptr : value;
}

// A key string of the description, byte by byte (they are ASCII), as keys
// are read.
std::u32string characters(const char* bytes)
{
    std::u32string text;
    for (; *bytes != '\0'; ++bytes)
        text += static_cast<char32_t>(static_cast<unsigned char>(*bytes));
    return text;
}

} // namespace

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

std::optional<CommandKey> key_of_sequence(std::u32string_view rest)
{
    if (rest.size() < 2 || (rest.front() != '[' && rest.front() != 'O'))
        return std::nullopt;
    const bool ss3 = rest.front() == 'O';
    const char32_t final_byte = rest.back();
    const std::u32string_view parameters = rest.substr(1, rest.size() - 2);
    if (ss3 && !parameters.empty())
        return std::nullopt;
    // The key's number, then ';' and the modifier if there is one: xterm writes
    // 1 in the number's place before a modifier of a key without a number.
    const auto semicolon = parameters.find(';');
    const std::u32string_view number_text = parameters.substr(0, semicolon);
    const std::optional<unsigned> number = decimal(number_text);
    if (!number_text.empty() && !number)
        return std::nullopt;
    const std::optional<unsigned> modifier_code =
        semicolon == std::u32string_view::npos ? 1u : decimal(parameters.substr(semicolon + 1));
    if (!modifier_code || *modifier_code < 1 || *modifier_code - 1 > VTERM_ALL_MODS_MASK)
        return std::nullopt;
    const std::optional<VTermKey> key = final_byte == '~' ? (number ? numbered_key(*number) : std::nullopt)
                                        : (!number || *number == 1) ? lettered_key(final_byte, ss3)
                                                                   : std::nullopt;
    if (!key)
        return std::nullopt;
    auto modifier = static_cast<unsigned>(*modifier_code - 1);
    if (final_byte == 'Z')
        modifier |= VTERM_MOD_SHIFT; // CSI Z is Shift-Tab
    return CommandKey{*key, static_cast<VTermModifier>(modifier)};
}

std::u32string sequence_of_code(int code)
{
    // A key the description names itself (kLFT5, kUP3): keyname is that name.
    if (const char* name = keyname(code)) {
        if (const char* sequence = description_string(name))
            return characters(sequence);
    }
    // One of curses' own codes (KEY_SR, KEY_F(13)): the description's key
    // string (their names start with k) that ncurses reads as that code.
    for (std::size_t i = 0; strnames[i] != nullptr; ++i) {
        if (strnames[i][0] != 'k')
            continue;
        const char* sequence = description_string(strnames[i]);
        if (sequence != nullptr && key_defined(sequence) == code)
            return characters(sequence);
    }
    return {};
}

std::optional<CommandKey> key_of_code(int code)
{
    for (const auto& [curses_code, key] : curses_keys) {
        if (curses_code == code)
            return key;
    }
    if (code > KEY_F0 && code <= KEY_F(plain_function_keys))
        return CommandKey{function_key(code - KEY_F0)};
    const std::u32string sequence = sequence_of_code(code);
    if (sequence.size() < 2 || sequence.front() != escape_key)
        return std::nullopt;
    return key_of_sequence(std::u32string_view(sequence).substr(1));
}

int code_of_key(CommandKey key)
{
    for (const auto& [code, curses_key] : curses_keys) {
        if (curses_key == key)
            return code;
    }
    const int function = static_cast<int>(key.key) - VTERM_KEY_FUNCTION_0;
    if (key.modifier == VTERM_MOD_NONE && function >= 1 && function <= plain_function_keys)
        return KEY_F(function);
    return 0;
}

} // namespace procscope
