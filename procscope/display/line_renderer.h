// SPDX-License-Identifier: MIT
// Turns what the command wrote to its terminal into lines of plain text, as a
// terminal shows each line: a carriage return goes back to the line's start and
// what follows overwrites it, backspaces and cursor moves along the line are
// applied, tabs expanded, and every escape sequence (CSI, OSC, DCS and the other
// strings, two- and three-byte ESC sequences, C1 controls raw or UTF-8 encoded)
// is parsed and dropped, as are characters that would reorder or break what a
// viewer shows (bidirectional controls, line separators). Nothing grows without
// bound or swallows what follows: a string or a control sequence is given up at
// a newline (which then ends the line as usual), their contents are never kept,
// and a line past line_limit characters is cut there and goes on as the next line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

class LineRenderer {
public:
    static constexpr std::size_t line_limit = 16384;

    // Adds bytes; returns the lines they completed (printable UTF-8, no newline).
    std::vector<std::string> add(std::string_view bytes);
    // The line written so far after the last newline, as it shows now.
    std::string partial() const;
    bool has_partial() const { return !line_.empty(); }
    // The line so far, which the caller writes out: the renderer starts a new one.
    std::string take_partial();

private:
    enum class State { Text, Escape, EscapeIntermediate, ControlSequence, String };

    void control(char32_t c, std::vector<std::string>& lines);
    void escape(char32_t c);
    void control_sequence(char32_t c, std::vector<std::string>& lines);
    void end_control_sequence(char32_t final_byte);
    void string(char32_t c, std::vector<std::string>& lines);
    void put(char32_t c, std::vector<std::string>& lines);
    std::string finish_line();

    State state_ = State::Text;
    bool string_is_osc_ = false; // OSC strings end at BEL too
    bool string_escape_ = false; // an ESC seen inside a string: ST comes next
    std::size_t sequence_length_ = 0;
    std::string parameters_;
    std::string pending_utf8_; // an incomplete UTF-8 sequence at the end of the last chunk
    std::u32string line_;
    std::size_t cursor_ = 0;
};

} // namespace procscope
