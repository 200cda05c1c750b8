// SPDX-License-Identifier: MIT
// The one filter for the run's bytes. Whatever procscope shows of the run (names,
// command lines, output, statuses) is the traced programs' own choice of bytes,
// and goes through here before it reaches the user's terminal or the log: valid
// UTF-8 only, and no control character but tab, neither raw (C0, DEL, 0x80-0x9f)
// nor UTF-8 encoded (U+0080-U+009F), so no escape sequence can be formed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace procscope {

// A name, a command-line word or a status: every control character is shown as
// an escape (\n, \t, \e, \x01, \u0085), so that it is seen and does nothing;
// so is every other hazard (\u202e).
std::string printable(std::string_view bytes);

// A line of the command's output, already rendered: tabs are kept, every other
// control character and hazard is dropped.
std::string printable_line(std::string_view bytes);

// Invalid UTF-8 becomes U+FFFD, one for each byte that starts no valid sequence.
constexpr char32_t replacement_character = 0xFFFD;

// Decodes one character from the front of bytes and removes it; an invalid
// sequence gives replacement_character and removes one byte.
char32_t take_utf8(std::string_view& bytes);
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& text, char32_t c);

// Whether c is a control character: C0, DEL or C1.
constexpr bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// Whether c would change how the text around it shows: a control character, a
// bidirectional override, embedding, isolate or mark (which can reorder what a
// viewer shows), or a line or paragraph separator (which can break a line).
constexpr bool is_hazard(char32_t c)
{
    return is_control(c) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace procscope
