// SPDX-License-Identifier: MIT
#include "pane_cells.h"

#include "sanitize.h"

#include <algorithm>

namespace procscope {
namespace cells {

// The cell libvterm leaves where nothing was ever written: a blank in the
// default colours.
VTermScreenCell default_blank()
{
    VTermScreenCell cell{};
    cell.width = 1;
    vterm_color_indexed(&cell.fg, 7);
    cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
    vterm_color_indexed(&cell.bg, 0);
    cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
    return cell;
}

// libvterm copies a cell's code points up to the first 0 and leaves the rest
// of the array as it was: zero it, so that cells compare and copy whole.
VTermScreenCell normalized(VTermScreenCell cell)
{
    bool ended = false;
    for (auto& c : cell.chars) {
        ended = ended || c == 0;
        if (ended)
            c = 0;
    }
    return cell;
}

VTermScreenCell with_character(VTermScreenCell cell, char c)
{
    cell.chars[0] = static_cast<unsigned char>(c);
    for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL; ++i)
        cell.chars[i] = 0;
    cell.width = 1;
    return cell;
}

bool same_color(const VTermColor& a, const VTermColor& b)
{
    if (a.type != b.type)
        return false;
    if (VTERM_COLOR_IS_INDEXED(&a))
        return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

// Whether two normalized cells are drawn alike, every attribute compared.
bool same_cell(const VTermScreenCell& a, const VTermScreenCell& b)
{
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL; ++i) {
        if (a.chars[i] != b.chars[i])
            return false;
    }
    return a.width == b.width && a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline &&
           a.attrs.italic == b.attrs.italic && a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse &&
           a.attrs.strike == b.attrs.strike && a.attrs.font == b.attrs.font && a.attrs.dwl == b.attrs.dwl &&
           a.attrs.dhl == b.attrs.dhl && same_color(a.fg, b.fg) && same_color(a.bg, b.bg);
}

bool printable_ascii(char c)
{
    return c >= 0x20 && c <= 0x7e;
}

bool all_printable_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), printable_ascii);
}

// Bytes that cannot change how later characters are drawn: printable ASCII,
// CR and LF. Any other byte may be part of an escape sequence, a shift to
// another character set or a UTF-8 character.
bool harmless(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return printable_ascii(c) || c == '\r' || c == '\n'; });
}

} // namespace cells

using namespace cells;

std::string line_text(const std::vector<PaneCell>& line)
{
    std::string text;
    for (const auto& cell : line) {
        if (cell.width == 0)
            continue; // the right half of a double-width character
        if (cell.text.empty()) {
            text += ' ';
            continue;
        }
        for (const char32_t c : cell.text) {
            if (!is_hazard(c))
                append_utf8(text, c);
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

int terminal_colour(const VTermColor& colour, bool foreground, int colours)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return -1;
    // Of eight: red, green and blue each on or off.
    const auto of_eight = [](int red, int green, int blue) {
        return (red > 127 ? 1 : 0) | (green > 127 ? 2 : 0) | (blue > 127 ? 4 : 0);
    };
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        const int index = colour.indexed.idx;
        if (colours >= 256 || index < colours)
            return index;
        if (index < 16)
            return index - 8; // a bright colour as its plain one
        if (index >= 232) {
            const int grey = 8 + 10 * (index - 232);
            return of_eight(grey, grey, grey);
        }
        // The 6x6x6 cube, as xterm makes it.
        const auto level = [](int step) { return step == 0 ? 0 : 55 + 40 * step; };
        const int cube = index - 16;
        return of_eight(level(cube / 36), level(cube / 6 % 6), level(cube % 6));
    }
    // A colour given as RGB: the nearest of the 6x6x6 cube, or of the eight.
    const auto step = [](int c) { return c < 48 ? 0 : c < 115 ? 1 : (c - 35) / 40; };
    if (colours >= 256)
        return 16 + 36 * step(colour.rgb.red) + 6 * step(colour.rgb.green) + step(colour.rgb.blue);
    return of_eight(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

PaneCell pane_cell(const VTermScreenCell& cell)
{
    PaneCell converted;
    // libvterm marks the right half of a double-width character with ~0.
    if (cell.chars[0] == ~std::uint32_t{0}) {
        converted.width = 0;
        return converted;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
        converted.text += static_cast<char32_t>(cell.chars[i]);
    converted.width = cell.width;
    converted.style.bold = cell.attrs.bold;
    converted.style.underline = cell.attrs.underline != 0;
    converted.style.italic = cell.attrs.italic;
    converted.style.reverse = cell.attrs.reverse;
    converted.style.foreground = cell.fg;
    converted.style.background = cell.bg;
    return converted;
}

KeptLine::KeptLine(const VTermScreenCell* cells, int columns) : columns_(columns)
{
    cells_.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column)
        cells_.push_back(normalized(cells[column]));
}

KeptLine::KeptLine(std::string text, int columns, std::shared_ptr<const PlainStyle> style)
    : plain_(std::move(text)), style_(std::move(style)), columns_(columns)
{
}

VTermScreenCell KeptLine::raw(int column) const
{
    const auto at = static_cast<std::size_t>(column);
    if (style_)
        return at < plain_.size() ? with_character(style_->character, plain_[at]) : style_->blank;
    return at < cells_.size() ? cells_[at] : default_blank();
}

std::vector<PaneCell> KeptLine::cells() const
{
    std::vector<PaneCell> line;
    line.reserve(static_cast<std::size_t>(columns_));
    for (int column = 0; column < columns_; ++column)
        line.push_back(pane_cell(raw(column)));
    return line;
}

std::string KeptLine::text() const
{
    std::string text;
    if (style_) {
        text = plain_; // printable ASCII, each character in a cell of its own
    } else {
        // As line_text(cells()) would give it, without making the cells.
        for (const auto& cell : cells_) {
            if (cell.chars[0] == ~std::uint32_t{0})
                continue; // the right half of a double-width character
            if (cell.chars[0] == 0) {
                text += ' ';
                continue;
            }
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                const auto c = static_cast<char32_t>(cell.chars[i]);
                if (!is_hazard(c))
                    append_utf8(text, c);
            }
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace procscope
