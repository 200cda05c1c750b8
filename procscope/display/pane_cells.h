// SPDX-License-Identifier: MIT
// The cells of the command's terminal pane, as the split screen draws them and as
// its scrollback keeps them: libvterm's cells, their text and style, and the lines
// that scrolled off the pane.
#pragma once

#include <vterm.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

struct CellStyle {
    bool bold = false;
    bool underline = false;
    bool italic = false;
    bool reverse = false;
    VTermColor foreground{};
    VTermColor background{};
};

// One character cell: up to a few code points (a base and its combining marks),
// and its width in columns (2 for a double-width character, 0 for the cell after one).
struct PaneCell {
    std::u32string text;
    int width = 1;
    CellStyle style;
};

// The cells of one character as shown in the pane.
PaneCell pane_cell(const VTermScreenCell& cell);

// The colour a terminal of `colours` colours shows a cell's colour as: -1 for
// the terminal's default, else an index below colours. Where the terminal has
// fewer colours than the cell's index needs, the nearest of its eight (a bright
// one as its plain one, one of the 256 by its red, green and blue).
int terminal_colour(const VTermColor& colour, bool foreground, int colours);

// How text made of the pane's cells shows their looks: not at all (plain
// text), or with SGR sequences that procscope writes from the cells (never the
// command's own), for a terminal of `colours` colours (0: bold, underline and
// the like alone; fewer than 256: the nearest of its own, as the split screen
// draws them; 256 or more: the cells' colours, true colour too), reset at the
// end of each line.
struct Styling {
    bool sgr = false;
    int colours = 0;
};

// How a plain line looks: each of its characters in one cell like `character`,
// then blanks like `blank` to the pane's width.
struct PlainStyle {
    VTermScreenCell character{};
    VTermScreenCell blank{};
};

// A line that scrolled off the pane: the emulator's cells, or a plain line's
// text in its style (the same cells, kept small).
class KeptLine {
public:
    KeptLine(const VTermScreenCell* cells, int columns);
    KeptLine(std::string text, int columns, std::shared_ptr<const PlainStyle> style);

    int columns() const { return columns_; }
    // The emulator's cell at column (a blank past the line's end).
    VTermScreenCell raw(int column) const;
    std::vector<PaneCell> cells() const;
    // Printable UTF-8, trailing blanks dropped, as line_text gives it.
    std::string text() const;
    // The same with the cells' looks as styling asks: then the trailing
    // blanks that show (a background colour, reversed) stay.
    std::string text(const Styling& styling) const;
    // text(styling) without a copy, where it is a plain line's characters
    // alone (most of a burst, spilled a line at a time): none for any other line.
    std::optional<std::string_view> bare_text(const Styling& styling) const;

private:
    std::vector<VTermScreenCell> cells_; // empty for a plain line
    std::string plain_;
    std::shared_ptr<const PlainStyle> style_; // set for a plain line only
    int columns_ = 0;
};

// The text of a line of cells: printable UTF-8, trailing blanks dropped.
std::string line_text(const std::vector<PaneCell>& line);

// What the pane needs to know of libvterm's cells, to write a plain line's cells
// without the emulator and to check them against the emulator's.
namespace cells {

// The cell libvterm leaves where nothing was ever written: a blank in the
// default colours.
VTermScreenCell default_blank();

// libvterm copies a cell's code points up to the first 0 and leaves the rest
// of the array as it was: zero it, so that cells compare and copy whole.
VTermScreenCell normalized(VTermScreenCell cell);

VTermScreenCell with_character(VTermScreenCell cell, char c);

bool same_color(const VTermColor& a, const VTermColor& b);

// Whether two normalized cells are drawn alike, every attribute compared.
bool same_cell(const VTermScreenCell& a, const VTermScreenCell& b);

bool printable_ascii(char c);

bool all_printable_ascii(std::string_view text);

// Bytes that cannot change how later characters are drawn: printable ASCII,
// CR and LF. Any other byte may be part of an escape sequence, a shift to
// another character set or a UTF-8 character.
bool harmless(std::string_view bytes);

} // namespace cells

} // namespace procscope
