// SPDX-License-Identifier: MIT
#include "line_renderer.h"

#include "sanitize.h"

#include <algorithm>
#include <charconv>

namespace procscope {
namespace {

constexpr char32_t escape_character = 0x1b;
// Past this many intermediate bytes an ESC sequence is given up.
constexpr std::size_t sequence_limit = 64;

// How many bytes the UTF-8 sequence led by this byte takes (1 for anything else).
std::size_t utf8_length(unsigned char lead)
{
    return lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xc2 && lead <= 0xdf ? 2 : 1;
}

// The first number of a control sequence's parameters, or fallback.
std::size_t first_parameter(const std::string& parameters, std::size_t fallback)
{
    std::size_t value = 0;
    const auto end = parameters.data() + parameters.size();
    const auto [next, error] = std::from_chars(parameters.data(), end, value);
    return error == std::errc{} && value > 0 ? value : fallback;
}

} // namespace

std::vector<std::string> LineRenderer::add(std::string_view bytes)
{
    std::vector<std::string> lines;
    std::string joined;
    if (!pending_utf8_.empty()) {
        joined = pending_utf8_ + std::string(bytes);
        pending_utf8_.clear();
        bytes = joined;
    }
    while (!bytes.empty()) {
        // An incomplete sequence at the end waits for the next chunk.
        const std::size_t need = utf8_length(static_cast<unsigned char>(bytes.front()));
        if (need > bytes.size()) {
            bool could_complete = true;
            for (std::size_t i = 1; i < bytes.size(); ++i)
                could_complete = could_complete && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80;
            if (could_complete) {
                pending_utf8_ = std::string(bytes);
                break;
            }
        }
        const char32_t c = take_utf8(bytes);
        switch (state_) {
        case State::Text:
            if (is_control(c))
                control(c, lines);
            else
                put(c, lines);
            break;
        case State::Escape:
        case State::EscapeIntermediate:
            escape(c);
            break;
        case State::ControlSequence:
            control_sequence(c, lines);
            break;
        case State::String:
            string(c, lines);
            break;
        }
    }
    return lines;
}

void LineRenderer::control(char32_t c, std::vector<std::string>& lines)
{
    switch (c) {
    case '\n':
        lines.push_back(finish_line());
        break;
    case '\r':
        cursor_ = 0;
        break;
    case '\b':
        cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
        break;
    case '\t':
        cursor_ = std::min(line_limit - 1, (cursor_ / 8 + 1) * 8);
        break;
    case escape_character:
        state_ = State::Escape;
        sequence_length_ = 0;
        break;
    case 0x9b: // CSI, the C1 form
        state_ = State::ControlSequence;
        parameters_.clear();
        sequence_length_ = 0;
        break;
    case 0x90: // DCS
    case 0x98: // SOS
    case 0x9d: // OSC
    case 0x9e: // PM
    case 0x9f: // APC
        state_ = State::String;
        string_is_osc_ = c == 0x9d;
        string_escape_ = false;
        sequence_length_ = 0;
        break;
    default:
        break; // every other control does nothing to a line
    }
}

void LineRenderer::escape(char32_t c)
{
    if (c == 0x18 || c == 0x1a) { // CAN, SUB: the sequence is cancelled
        state_ = State::Text;
        return;
    }
    if (c >= 0x20 && c <= 0x2f) { // intermediate bytes: ESC ( B, ESC # 8, ...
        state_ = ++sequence_length_ < sequence_limit ? State::EscapeIntermediate : State::Text;
        return;
    }
    if (state_ == State::Escape && c == '[') {
        state_ = State::ControlSequence;
        parameters_.clear();
        sequence_length_ = 0;
        return;
    }
    if (state_ == State::Escape && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
        state_ = State::String;
        string_is_osc_ = c == ']';
        string_escape_ = false;
        sequence_length_ = 0;
        return;
    }
    // A final byte (or anything else) ends the sequence.
    state_ = c == escape_character ? State::Escape : State::Text;
}

void LineRenderer::control_sequence(char32_t c, std::vector<std::string>& lines)
{
    if (c >= 0x40 && c <= 0x7e) {
        end_control_sequence(c);
        state_ = State::Text;
    } else if (c == 0x18 || c == 0x1a) {
        state_ = State::Text;
    } else if (c == '\n') {
        state_ = State::Text; // given up, and the newline ends the line
        control(c, lines);
    } else if (c == escape_character) {
        state_ = State::Escape;
    } else if (c >= 0x30 && c <= 0x3f) {
        if (parameters_.size() < 32)
            parameters_ += static_cast<char>(c);
        else
            parameters_ = "?"; // too long to mean anything: the sequence does nothing
    }
}

void LineRenderer::end_control_sequence(char32_t final_byte)
{
    if (!parameters_.empty() && (parameters_[0] < '0' || parameters_[0] > ';'))
        return; // a private sequence (CSI ? 25 l and the like): nothing to a line
    switch (final_byte) {
    case 'C': // cursor forward
        cursor_ = std::min(line_limit - 1, cursor_ + first_parameter(parameters_, 1));
        break;
    case 'D': // cursor back
        cursor_ -= std::min(cursor_, first_parameter(parameters_, 1));
        break;
    case 'G': // cursor to column
        cursor_ = std::min(line_limit - 1, first_parameter(parameters_, 1) - 1);
        break;
    case 'K': { // erase in line
        const std::size_t mode = parameters_.empty() ? 0 : first_parameter(parameters_, 0);
        if (mode == 0 && cursor_ < line_.size())
            line_.resize(cursor_);
        else if (mode == 1)
            std::fill(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(std::min(cursor_ + 1, line_.size())), U' ');
        else if (mode == 2)
            line_.clear();
        break;
    }
    default:
        break; // colours, other moves and modes: nothing a line of text keeps
    }
}

void LineRenderer::string(char32_t c, std::vector<std::string>& lines)
{
    // A string ends at ST (ESC \ or its C1 form), an OSC also at BEL. A string
    // never closed is given up at a newline, which then ends the line as usual,
    // so that it cannot swallow the rest of the output.
    const bool terminated = c == 0x9c || (string_escape_ && c == '\\') || (string_is_osc_ && c == '\a');
    if (terminated || c == 0x18 || c == 0x1a) {
        state_ = State::Text;
    } else if (c == '\n') {
        state_ = State::Text;
        control(c, lines);
    } else if (string_escape_ && c != escape_character) {
        state_ = State::Escape; // ESC and something else: a new sequence begins
        escape(c);
        return;
    }
    string_escape_ = c == escape_character;
}

void LineRenderer::put(char32_t c, std::vector<std::string>& lines)
{
    if (is_hazard(c))
        return;
    if (cursor_ >= line_limit) {
        // A line this long is cut here and goes on as the next one.
        lines.push_back(finish_line());
    }
    if (cursor_ >= line_.size())
        line_.resize(cursor_ + 1, U' ');
    line_[cursor_++] = c;
}

std::string LineRenderer::finish_line()
{
    std::string text = partial();
    line_.clear();
    cursor_ = 0;
    return text;
}

std::string LineRenderer::partial() const
{
    std::string text;
    text.reserve(line_.size());
    for (const char32_t c : line_)
        append_utf8(text, c);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string LineRenderer::take_partial()
{
    return finish_line();
}

} // namespace procscope
