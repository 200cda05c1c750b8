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

namespace {

constexpr int true_colour = 1 << 24; // or'ed with 0xRRGGBB

// What a terminal shows of a cell besides its character, as SGR sets it.
struct Look {
    bool bold = false;
    bool italic = false;
    bool underline = false; // of any kind: SGR 4 is the one every terminal has
    bool blink = false;
    bool reverse = false;
    bool strike = false;
    int foreground = -1; // -1 for the terminal's default, an index, or true_colour | 0xRRGGBB
    int background = -1;

    bool operator==(const Look&) const = default;
};

int shown_colour(const VTermColor& colour, bool foreground, int colours)
{
    if (colours <= 0)
        return -1;
    const bool standing = foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour);
    if (!standing && VTERM_COLOR_IS_RGB(&colour) && colours >= 256)
        return true_colour | colour.rgb.red << 16 | colour.rgb.green << 8 | colour.rgb.blue;
    return terminal_colour(colour, foreground, colours);
}

// Whether a cell is in the terminal's own pen: no attribute, the default colours.
bool plain_pen(const VTermScreenCell& cell)
{
    const VTermScreenCellAttrs& a = cell.attrs;
    return !a.bold && !a.italic && a.underline == VTERM_UNDERLINE_OFF && !a.blink && !a.reverse && !a.strike &&
           VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

Look look_of(const VTermScreenCell& cell, int colours)
{
    Look look;
    if (plain_pen(cell))
        return look; // the most common by far, told without the colours
    look.bold = cell.attrs.bold != 0;
    look.italic = cell.attrs.italic != 0;
    look.underline = cell.attrs.underline != VTERM_UNDERLINE_OFF;
    look.blink = cell.attrs.blink != 0;
    look.reverse = cell.attrs.reverse != 0;
    look.strike = cell.attrs.strike != 0;
    look.foreground = shown_colour(cell.fg, true, colours);
    look.background = shown_colour(cell.bg, false, colours);
    return look;
}

// Whether a blank in this look shows on the terminal.
bool blank_shows(const Look& look)
{
    return look.background != -1 || look.reverse || look.underline || look.strike;
}

void append_colour(std::string& parameters, int colour, bool foreground)
{
    const int base = foreground ? 30 : 40;
    if (colour < 8)
        parameters += std::to_string(base + colour);
    else if (colour < 16)
        parameters += std::to_string(base + 60 + colour - 8);
    else if (colour < true_colour)
        parameters += std::to_string(base + 8) + ";5;" + std::to_string(colour);
    else
        parameters += std::to_string(base + 8) + ";2;" + std::to_string(colour >> 16 & 0xff) + ';' +
                      std::to_string(colour >> 8 & 0xff) + ';' + std::to_string(colour & 0xff);
}

// The SGR sequence that takes a terminal whose pen is `from` to `to`: a reset
// (none is needed from the default pen), then each attribute and colour of `to`.
void append_change(std::string& text, const Look& from, const Look& to)
{
    std::string parameters = from == Look{} ? "" : "0";
    const auto add = [&](std::string_view parameter) {
        if (!parameters.empty())
            parameters += ';';
        parameters += parameter;
    };
    if (to.bold)
        add("1");
    if (to.italic)
        add("3");
    if (to.underline)
        add("4");
    if (to.blink)
        add("5");
    if (to.reverse)
        add("7");
    if (to.strike)
        add("9");
    for (const bool foreground : {true, false}) {
        const int colour = foreground ? to.foreground : to.background;
        if (colour >= 0) {
            add("");
            append_colour(parameters, colour, foreground);
        }
    }
    text += "\x1b[" + parameters + "m";
}

bool blank(const VTermScreenCell& cell)
{
    return cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0);
}

bool right_half(const VTermScreenCell& cell)
{
    return cell.chars[0] == ~std::uint32_t{0}; // of a double-width character
}

// A cell's characters as printable UTF-8 (a blank where it has none).
void append_cell_text(std::string& text, const VTermScreenCell& cell)
{
    if (cell.chars[0] == 0) {
        text += ' ';
        return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        const auto c = static_cast<char32_t>(cell.chars[i]);
        if (!is_hazard(c))
            append_utf8(text, c);
    }
}

// A line's text with its looks as SGR, from cell_at(0) to cell_at(columns - 1):
// up to its last cell that shows (a character, or a blank in a look that
// shows), a look's sequence where it changes, a reset at the end.
template <typename CellAt>
std::string styled_text(int columns, const CellAt& cell_at, int colours)
{
    int end = columns;
    for (; end > 0; --end) {
        const VTermScreenCell cell = cell_at(end - 1);
        if (!right_half(cell) && (!blank(cell) || blank_shows(look_of(cell, colours))))
            break;
    }
    std::string text;
    Look pen;
    for (int column = 0; column < end; ++column) {
        const VTermScreenCell cell = cell_at(column);
        if (right_half(cell))
            continue;
        const Look look = look_of(cell, colours);
        if (look != pen) {
            append_change(text, pen, look);
            pen = look;
        }
        append_cell_text(text, cell);
    }
    if (pen != Look{})
        text += "\x1b[0m";
    return text;
}

} // namespace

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
            if (!right_half(cell))
                append_cell_text(text, cell);
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::optional<std::string_view> KeptLine::bare_text(const Styling& styling) const
{
    // A plain line in the terminal's own pen needs no SGR: it is its text.
    if (!style_ || (styling.sgr && !(plain_pen(style_->character) && plain_pen(style_->blank))))
        return std::nullopt;
    std::string_view text = plain_; // printable ASCII, each character in a cell of its own
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string KeptLine::text(const Styling& styling) const
{
    if (const auto bare = bare_text(styling))
        return std::string(*bare);
    if (!styling.sgr)
        return text();
    const int colours = styling.colours;
    if (style_)
        return styled_text(columns_, [this](int column) { return raw(column); }, colours);
    return styled_text(static_cast<int>(cells_.size()), [this](int column) { return cells_[static_cast<std::size_t>(column)]; },
                       colours);
}

} // namespace procscope
