// SPDX-License-Identifier: MIT
// The output pane under output faster than it is drawn: lines that scroll off
// within one write may skip the emulator, and the pane must still end exactly
// as a terminal fed the same bytes one at a time (which never sees a whole line
// in a write, so never skips one): every line of the scrollback in order, with
// its colours, and the screen, cursor and modes after it.
#include "display/pane.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using procscope::PaneCell;
using procscope::TerminalPane;

constexpr posix::WindowSize pane_size{6, 20};
// The looks written at the end for a terminal of 256 colours (and true colour).
constexpr procscope::Styling true_colours{.sgr = true, .colours = 256};

std::string color_of(const VTermColor& color)
{
    std::ostringstream out;
    out << int{color.type} << ':';
    if (VTERM_COLOR_IS_INDEXED(&color))
        out << int{color.indexed.idx};
    else
        out << int{color.rgb.red} << ',' << int{color.rgb.green} << ',' << int{color.rgb.blue};
    return out.str();
}

// A cell as the screen draws it, in words a failure can show.
std::string describe(const PaneCell& cell)
{
    std::string text;
    for (const char32_t c : cell.text)
        text += c < 0x80 ? std::string(1, static_cast<char>(c)) : "U+" + std::to_string(static_cast<std::uint32_t>(c));
    std::ostringstream out;
    out << '[' << (text.empty() ? " " : text) << " w" << cell.width << (cell.style.bold ? " b" : "")
        << (cell.style.underline ? " u" : "") << (cell.style.italic ? " i" : "") << (cell.style.reverse ? " r" : "")
        << " fg" << color_of(cell.style.foreground) << " bg" << color_of(cell.style.background) << ']';
    return out.str();
}

// Everything the pane shows or keeps: each scrollback line's cells and text,
// then the screen's, the cursor and whether the alternate screen is on.
std::string snapshot(TerminalPane& pane)
{
    std::ostringstream out;
    const auto& kept = pane.scrollback();
    out << kept.size() << " lines kept\n";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        out << "kept " << i << " '" << kept[i].text() << "' ";
        for (const auto& cell : kept[i].cells())
            out << describe(cell);
        out << '\n';
    }
    for (int row = 0; row < pane.size().rows; ++row) {
        out << "row " << row << ' ';
        for (int column = 0; column < pane.size().columns; ++column)
            out << describe(pane.cell(row, column));
        out << '\n';
    }
    out << "cursor " << pane.cursor().row << ',' << pane.cursor().col << (pane.cursor_visible() ? " shown" : " hidden")
        << (pane.alternate_screen() ? " alternate" : " normal") << '\n';
    return out.str();
}

// Lines as a program writes them through a terminal's CR LF: of every length
// to the pane's width, with letters (which a line drawing character set draws
// as other glyphs), digits, trailing spaces and empty lines among them.
std::string lines(int count, int seed)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_` ~#";
    std::string bytes;
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    const auto next = [&] { return state = state * 1664525u + 1013904223u, state >> 8; };
    for (int i = 0; i < count; ++i) {
        const int length = static_cast<int>(next() % (pane_size.columns + 1));
        for (int c = 0; c < length; ++c)
            bytes += alphabet[next() % alphabet.size()];
        if (i % 7 == 3)
            bytes += "  "; // trailing blanks, also where they make the line wider than the pane
        bytes += "\r\n";
    }
    return bytes;
}

std::string repeated(const std::string& bytes, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += bytes;
    return all;
}

struct BurstCase {
    std::string name;
    std::string bytes;
    // Whether some lines must have skipped the emulator (nullopt: either way).
    std::optional<bool> passed_by = std::nullopt;

    friend void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }
};

class PaneBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(PaneBurst, EndsAsATerminalFedByteByByte)
{
    const std::string& bytes = GetParam().bytes;
    std::string answered_whole;
    std::string answered_bytewise;
    TerminalPane whole(pane_size, [&](std::string_view b) { answered_whole += b; });
    TerminalPane bytewise(pane_size, [&](std::string_view b) { answered_bytewise += b; });
    whole.write(bytes);
    for (const char c : bytes)
        bytewise.write(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.lines_passed_by(), 0u);
    if (GetParam().passed_by) {
        EXPECT_EQ(whole.lines_passed_by() > 0, *GetParam().passed_by) << whole.lines_passed_by() << " lines passed by";
    }
    // The same bytes in reads of a size that cuts lines and escapes anywhere.
    TerminalPane pieces(pane_size, [](std::string_view) {});
    for (std::size_t at = 0; at < bytes.size(); at += 997)
        pieces.write(std::string_view(bytes).substr(at, 997));
    const std::string expected = snapshot(bytewise);
    EXPECT_EQ(snapshot(whole), expected);
    EXPECT_EQ(snapshot(pieces), expected);
    EXPECT_EQ(answered_whole, answered_bytewise);
    const std::string final_text = bytewise.final_text(); // ends the emulation
    EXPECT_EQ(whole.final_text(), final_text);
    EXPECT_EQ(pieces.final_text(), final_text);
    // With the cells' looks written as SGR: a line that skipped the emulator
    // is written as the same line made by it.
    TerminalPane styled_whole(pane_size, [](std::string_view) {});
    TerminalPane styled_bytewise(pane_size, [](std::string_view) {});
    styled_whole.set_final_styling(true_colours);
    styled_bytewise.set_final_styling(true_colours);
    styled_whole.write(bytes);
    for (const char c : bytes)
        styled_bytewise.write(std::string_view(&c, 1));
    EXPECT_EQ(styled_whole.final_text(), styled_bytewise.final_text());
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, PaneBurst,
    testing::Values(
        BurstCase{.name = "PlainLines", .bytes = lines(400, 1), .passed_by = true},
        // Colours and attributes set before the burst, changed in its middle,
        // and reset after it; a background colour also fills the blanks.
        BurstCase{.name = "ColoursAroundAndWithin",
                  .bytes = "\x1b[1;31;44m" + lines(200, 2) + "\x1b[0;4;38;5;202m" + lines(200, 3) +
                           "\x1b[7;48;2;10;200;30m" + lines(200, 4) + "\x1b[0mend\r\n",
                  .passed_by = true},
        // The background changes just after a line feed: the row it scrolled in
        // keeps the old colour, the rows after get the new one.
        BurstCase{.name = "BackgroundChangedAfterALineFeed",
                  .bytes = lines(100, 5) + "\x1b[45m" + std::string(20, 'F') + "\r\n" + lines(100, 6) + "\x1b[49m" +
                           lines(100, 7),
                  .passed_by = true},
        // A line drawing character set draws letters as other glyphs.
        BurstCase{.name = "LineDrawingCharacterSet",
                  .bytes = lines(50, 8) + "\x1b(0" + lines(300, 9) + "\x1b(B" + lines(100, 10)},
        BurstCase{.name = "ShiftedToAnotherCharacterSet",
                  .bytes = "\x1b)0" + lines(50, 11) + "\x0e" + lines(300, 12) + "\x0f" + lines(100, 13)},
        BurstCase{.name = "SingleShift", .bytes = lines(50, 14) + "\x1b*0\x1bN" + lines(300, 15)},
        BurstCase{.name = "UnitedKingdomCharacterSet", .bytes = "\x1b(A" + lines(300, 16)},
        // A scroll region keeps the lines above and below it; none scrolls
        // into the scrollback while it is set.
        BurstCase{.name = "ScrollRegion",
                  .bytes = lines(30, 17) + "\x1b[2;5r\x1b[5;1H" + lines(300, 18) + "\x1b[r\x1b[6;1H" + lines(100, 19)},
        BurstCase{.name = "ScrollRegionToTheLastRow",
                  .bytes = lines(30, 20) + "\x1b[3;6r\x1b[6;1H" + lines(300, 21) + "\x1b[r" + lines(50, 22)},
        BurstCase{.name = "CursorBelowTheScrollRegion",
                  .bytes = lines(30, 23) + "\x1b[1;4r\x1b[6;1H" + lines(300, 24)},
        BurstCase{.name = "LeftAndRightMargins",
                  .bytes = lines(30, 25) + "\x1b[?69h\x1b[3;15s" + lines(300, 26) + "\x1b[?69l" + lines(100, 27)},
        // A full-screen program's screen, after and between bursts.
        BurstCase{.name = "AlternateScreen",
                  .bytes = lines(200, 28) + "\x1b[?1049h\x1b[H\x1b[2J" + lines(300, 29) + "\x1b[?1049l" + lines(200, 30),
                  .passed_by = true},
        BurstCase{.name = "InsertMode", .bytes = lines(30, 31) + "\x1b[4h" + lines(300, 32) + "\x1b[4l" + lines(50, 33)},
        BurstCase{.name = "NoAutowrap", .bytes = "\x1b[?7l" + lines(300, 34)},
        BurstCase{.name = "DoubleWidthLine", .bytes = lines(30, 35) + "\x1b#6" + lines(300, 36) + "\x1b#5" + lines(50, 37)},
        BurstCase{.name = "ProtectedCharacters", .bytes = "\x1b[1\"q" + lines(300, 38) + "\x1b[0\"q\x1b[?2J"},
        // Line feeds alone (a program with its terminal in raw mode).
        BurstCase{.name = "LineFeedsWithoutCarriageReturns", .bytes = lines(30, 39) + "abc\ndef\nghi\n" + lines(300, 40)},
        BurstCase{.name = "NewLineMode", .bytes = "\x1b[20h" + lines(300, 41)},
        BurstCase{.name = "WideAndCombiningCharacters",
                  .bytes = lines(100, 42) + "\xe6\x97\xa5\xe6\x9c\xac e\xcc\x81\r\n" + lines(200, 43) + "\xcc\x81"},
        // The last lines of a burst are empty: a combining character at the
        // place just after the last character written joins that character's
        // cell, wherever that character has gone since.
        BurstCase{.name = "EmptyLinesLast", .bytes = lines(200, 44) + "last\r\n" + repeated("\r\n", 40) + "\x1b[6;5H\xcc\x81"},
        // Many empty lines after the last with text, across writes.
        BurstCase{.name = "ManyEmptyLinesAfterText", .bytes = lines(100, 61) + "text\r\n" + repeated("\r\n", 2000) + lines(100, 62)},
        BurstCase{.name = "TabsAndBackspaces", .bytes = lines(50, 45) + "a\tb\x08\x08x\r\n" + lines(300, 46)},
        BurstCase{.name = "CursorMovedBetween",
                  .bytes = lines(100, 47) + "\x1b[2;3H" + lines(300, 48) + "\x1b[6;1H" + lines(100, 49)},
        BurstCase{.name = "ClearedBetween",
                  .bytes = lines(100, 50) + "\x1b[H\x1b[2J" + lines(300, 51) + "\x1b[3J" + lines(100, 52)},
        BurstCase{.name = "ResetBetween", .bytes = "\x1b[31m\x1b(0" + lines(100, 53) + "\x1b" "c" + lines(300, 54)},
        BurstCase{.name = "ReverseIndex", .bytes = lines(100, 55) + "\x1bM\x1bM" + lines(300, 56)},
        BurstCase{.name = "HiddenCursorAndQueries",
                  .bytes = "\x1b[?25l" + lines(200, 57) + "\x1b[6n" + lines(200, 58) + "\x1b[?25h\x1b[c"}),
    [](const auto& info) { return info.param.name; });

// Lines of a write that may still scroll off can wait for the next write: any
// look at the pane, whichever comes first, sees them all, and the start of a
// line still to come too.
struct LookCase {
    std::string name;
    std::function<std::string(TerminalPane&)> look;

    friend void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }
};

std::string row_text(TerminalPane& pane, int row)
{
    std::vector<PaneCell> cells;
    for (int column = 0; column < pane.size().columns; ++column)
        cells.push_back(pane.cell(row, column));
    return procscope::line_text(cells);
}

class PaneLook : public testing::TestWithParam<LookCase> {};

TEST_P(PaneLook, SeesEveryByteWritten)
{
    std::string bytes = lines(300, 60);
    for (int i = 0; i < 50; ++i)
        bytes += "plain line " + std::to_string(i) + "\r\n";
    bytes += "the line to come";
    TerminalPane whole(pane_size, [](std::string_view) {});
    TerminalPane bytewise(pane_size, [](std::string_view) {});
    whole.write(bytes);
    for (const char c : bytes)
        bytewise.write(std::string_view(&c, 1));
    EXPECT_GT(whole.lines_passed_by(), 0u);
    EXPECT_EQ(GetParam().look(whole), GetParam().look(bytewise));
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, PaneLook,
    testing::Values(
        LookCase{"ACell", [](TerminalPane& pane) { return row_text(pane, pane_size.rows - 1); }},
        LookCase{"TheCursor",
                 [](TerminalPane& pane) {
                     const VTermPos at = pane.cursor();
                     return std::to_string(at.row) + "," + std::to_string(at.col);
                 }},
        LookCase{"TheScrollback",
                 [](TerminalPane& pane) {
                     const auto& kept = pane.scrollback();
                     return std::to_string(kept.size()) + " " + (kept.empty() ? "" : kept.back().text());
                 }},
        LookCase{"AResize",
                 [](TerminalPane& pane) {
                     pane.resize({static_cast<unsigned short>(pane_size.rows + 3), pane_size.columns});
                     return row_text(pane, 0) + "|" + row_text(pane, pane_size.rows + 1);
                 }},
        LookCase{"TheFinalText", [](TerminalPane& pane) { return pane.final_text(); }}),
    [](const auto& info) { return info.param.name; });

// A burst's lines in the scrollback, in order, the newest last, and all of
// them in the final text: here lines not fed to the emulator are most of them.
TEST(PaneBurstLines, AreKeptLineForLine)
{
    TerminalPane pane(pane_size, [](std::string_view) {});
    std::string bytes;
    std::string expected;
    const int count = static_cast<int>(TerminalPane::kept_lines) * 3;
    for (int i = 0; i < count; ++i) {
        bytes += "line " + std::to_string(i) + "\r\n";
        expected += "line " + std::to_string(i) + "\n";
    }
    bytes += "\x1b[32mgreen";
    pane.write(bytes);
    EXPECT_GT(pane.lines_passed_by(), static_cast<std::uint64_t>(count) * 9 / 10);
    const auto& kept = pane.scrollback();
    ASSERT_EQ(kept.size(), TerminalPane::kept_lines);
    // The screen holds the last rows-1 lines and the green text under them.
    const int first_kept = count - (pane_size.rows - 1) - static_cast<int>(TerminalPane::kept_lines);
    for (std::size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i].text(), "line " + std::to_string(first_kept + static_cast<int>(i))) << "kept line " << i;
    EXPECT_EQ(row_text(pane, 0), "line " + std::to_string(count - (pane_size.rows - 1)));
    EXPECT_EQ(row_text(pane, pane_size.rows - 2), "line " + std::to_string(count - 1));
    EXPECT_EQ(row_text(pane, pane_size.rows - 1), "green");
    EXPECT_EQ(pane.final_text(), expected + "green\n");
}

// --- Panes too short to scroll as taller ones do ---------------------------------------------

// Every row the pane holds or kept, oldest first: the scrollback's lines, then
// the screen's rows down to the last with text, each as its cells.
std::vector<std::string> every_row(TerminalPane& pane)
{
    std::vector<std::string> rows;
    const auto cells_of = [](const std::vector<PaneCell>& line) {
        std::string text = procscope::line_text(line) + " |";
        for (const auto& cell : line)
            text += describe(cell);
        return text;
    };
    for (const auto& line : pane.scrollback())
        rows.push_back(cells_of(line.cells()));
    std::vector<std::string> screen;
    std::size_t with_text = 0;
    for (int row = 0; row < pane.size().rows; ++row) {
        std::vector<PaneCell> line;
        for (int column = 0; column < pane.size().columns; ++column)
            line.push_back(pane.cell(row, column));
        screen.push_back(cells_of(line));
        if (!procscope::line_text(line).empty())
            with_text = screen.size();
    }
    rows.insert(rows.end(), screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(with_text));
    return rows;
}

constexpr unsigned short tall_rows = 40;

struct ShortPaneCase {
    std::string name;
    std::string bytes;

    friend void PrintTo(const ShortPaneCase& c, std::ostream* os) { *os << c.name; }
};

// A pane of 1 row (libvterm has no row to move up over the one that scrolls
// off) and, beside it, of 2: each ends holding, in its scrollback and on its
// screen, the rows a pane tall enough not to scroll shows, cell for cell,
// whether the output comes in one write or a byte at a time. (Colours set
// across a line feed would differ, rightly: the row a scroll brings in is
// erased in the pen's, where a tall pane's rows are as they began; and so
// would empty lines last, kept in the scrollback but not at a screen's end.)
class ShortPane : public testing::TestWithParam<std::tuple<ShortPaneCase, unsigned short>> {};

TEST_P(ShortPane, KeepsEveryRowATallPaneShows)
{
    const auto& [c, rows] = GetParam();
    TerminalPane tall({tall_rows, pane_size.columns}, [](std::string_view) {});
    tall.write(c.bytes);
    const std::vector<std::string> expected = every_row(tall);
    TerminalPane whole({rows, pane_size.columns}, [](std::string_view) {});
    TerminalPane bytewise({rows, pane_size.columns}, [](std::string_view) {});
    whole.write(c.bytes);
    for (const char byte : c.bytes)
        bytewise.write(std::string_view(&byte, 1));
    EXPECT_EQ(every_row(whole), expected);
    EXPECT_EQ(every_row(bytewise), expected);
    const std::string final_text = tall.final_text();
    EXPECT_EQ(whole.final_text(), final_text);
    EXPECT_EQ(bytewise.final_text(), final_text);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ShortPane,
    testing::Combine(
        testing::Values(
            ShortPaneCase{.name = "Lines", .bytes = "A1\r\nA2\r\nA3\r\nA4\r\nA5\r\n$ "},
            ShortPaneCase{.name = "EmptyLines", .bytes = "a\r\n\r\n\r\nb\r\n\r\nc"},
            ShortPaneCase{.name = "PlainLines", .bytes = lines(30, 70)},
            ShortPaneCase{.name = "ColouredLines",
                          .bytes = "\x1b[1;31mred\x1b[0m\r\n\x1b[4;38;5;202mlined\x1b[0m\r\n\x1b[44mblue row\x1b[0m\r\nend"},
            // Longer than the pane is wide: the line wraps onto a row of its own.
            ShortPaneCase{.name = "WrappedLine", .bytes = std::string(50, 'w') + "\r\nafter"},
            ShortPaneCase{.name = "WrappedWideCharacters", .bytes = repeated("\xe6\x97\xa5", 15) + "\r\nafter"},
            // As wide as the pane: the cursor waits past the last column, and the
            // carriage return takes it back without a row more.
            ShortPaneCase{.name = "LineAsWideAsThePane", .bytes = std::string(20, 'x') + "\r\nnext\r\n"},
            ShortPaneCase{.name = "LineFeedsWithoutCarriageReturns", .bytes = "abc\ndef\nghi"},
            ShortPaneCase{.name = "IndexAndNextLine", .bytes = "one\x1b" "Dtwo\x1b" "Ethree"},
            ShortPaneCase{.name = "VerticalTabAndFormFeed", .bytes = "v\x0bw\x0cz"},
            ShortPaneCase{.name = "ScrollUp", .bytes = "first\r\nsecond\x1b[S"},
            ShortPaneCase{.name = "DeleteLineAtTheTop", .bytes = "first\r\nsecond\x1b[H\x1b[M"},
            // A full-screen program's screen scrolls nothing into the scrollback.
            ShortPaneCase{.name = "AlternateScreen",
                          .bytes = "before\r\n\x1b[?1049hfull\r\nscreen\r\n\x1b[?1049lafter"},
            // A line feed inside a title is no line feed.
            ShortPaneCase{.name = "LineFeedInATitle", .bytes = "one\x1b]2;a\nb\x07two\r\nthree"}),
        testing::Values<unsigned short>(1, 2)),
    [](const auto& info) {
        return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) + "Rows";
    });

// The pane shrunk to a row or two while the command writes, then grown back:
// what was written meanwhile is in the pane, as on a pane that kept its height.
class ShrunkPane : public testing::TestWithParam<unsigned short> {};

TEST_P(ShrunkPane, KeepsWhatWasWrittenMeanwhile)
{
    const posix::WindowSize tall_size{tall_rows, pane_size.columns};
    const std::string before = "A1\r\nA2\r\nA3\r\nA4\r\nA5\r\n$ ";
    const std::string meanwhile = "echo B1; echo B2\r\nB1\r\nB2\r\n$ ";
    TerminalPane kept_height(tall_size, [](std::string_view) {});
    kept_height.write(before + meanwhile);
    TerminalPane shrunk(tall_size, [](std::string_view) {});
    shrunk.write(before);
    shrunk.resize({GetParam(), pane_size.columns});
    shrunk.write(meanwhile);
    EXPECT_EQ(row_text(shrunk, GetParam() - 1), "$");
    shrunk.resize(tall_size);
    EXPECT_EQ(every_row(shrunk), every_row(kept_height));
    EXPECT_EQ(shrunk.final_text(), "A1\nA2\nA3\nA4\nA5\n$ echo B1; echo B2\nB1\nB2\n$\n");
}

INSTANTIATE_TEST_SUITE_P(Procscope, ShrunkPane, testing::Values<unsigned short>(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Rows"; });

// A row is kept when the emulator scrolled it away, not for each line feed:
// libvterm keeps a scroll region through a resize, and one left below the only
// row scrolls nothing, on a line feed or a wrap.
TEST(ShrunkPane, KeepsNoRowThatDidNotScroll)
{
    TerminalPane pane(pane_size, [](std::string_view) {});
    pane.write("a\r\nb\r\nc\x1b[2;5r\x1b[5;1Hd");
    pane.resize({1, pane_size.columns});
    const std::size_t kept = pane.scrollback().size();
    pane.write("\r\nx\r\ny" + std::string(pane_size.columns, 'z'));
    ASSERT_EQ(row_text(pane, 0), std::string(pane_size.columns, 'z')) << "the row scrolled";
    EXPECT_EQ(pane.scrollback().size(), kept);
}
// --- The output written at the end, with its looks ---------------------------------------------

// A line as the output written at the end has it, with the cells' looks as
// SGR sequences procscope writes for a terminal of 256 colours and of 8 (the
// nearest of its own, as the split screen draws them), reset at the line's
// end; never a byte of the command's own sequences.
struct LooksCase {
    std::string name;
    std::string bytes; // one line, without its CR LF (the test resets the pen after it)
    std::string on_256;
    std::optional<std::string> on_8 = std::nullopt; // as on_256 where not given

    friend void PrintTo(const LooksCase& c, std::ostream* os) { *os << c.name; }
};

// Where the line is when the output is written: on the screen, in the lines
// kept as cells, or in those spilled to the file past them.
enum class KeptWhere { screen, scrollback, spilled };

std::string where_name(KeptWhere where)
{
    switch (where) {
    case KeptWhere::screen: return "OnTheScreen";
    case KeptWhere::scrollback: return "InTheScrollback";
    case KeptWhere::spilled: return "Spilled";
    }
    return "";
}

class PaneLooks : public testing::TestWithParam<std::tuple<LooksCase, KeptWhere>> {};

TEST_P(PaneLooks, AreWrittenAtTheEndAsSgr)
{
    const auto& [c, where] = GetParam();
    const int after = where == KeptWhere::screen       ? 0
                      : where == KeptWhere::scrollback ? pane_size.rows
                                                       : static_cast<int>(TerminalPane::kept_lines) + pane_size.rows;
    std::string bytes = c.bytes + "\x1b[0m\r\n";
    std::string rest;
    for (int i = 0; i < after; ++i) {
        bytes += "after " + std::to_string(i) + "\r\n";
        rest += "after " + std::to_string(i) + "\n";
    }
    for (const int colours : {256, 8}) {
        TerminalPane pane(pane_size, [](std::string_view) {});
        pane.set_final_styling({.sgr = true, .colours = colours});
        pane.write(bytes);
        const std::string& line = colours == 8 && c.on_8 ? *c.on_8 : c.on_256;
        EXPECT_EQ(pane.final_text(), line + "\n" + rest) << colours << " colours";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, PaneLooks,
    testing::Combine(
        testing::Values(
            LooksCase{.name = "Plain", .bytes = "plain text", .on_256 = "plain text"},
            LooksCase{.name = "Bold", .bytes = "\x1b[1mbold\x1b[0m after", .on_256 = "\x1b[1mbold\x1b[0m after"},
            LooksCase{.name = "Italic", .bytes = "\x1b[3mitalic", .on_256 = "\x1b[3mitalic\x1b[0m"},
            LooksCase{.name = "Underline", .bytes = "\x1b[4mlined", .on_256 = "\x1b[4mlined\x1b[0m"},
            LooksCase{.name = "DoubleUnderline", .bytes = "\x1b[21mlined", .on_256 = "\x1b[4mlined\x1b[0m"},
            LooksCase{.name = "Blink", .bytes = "\x1b[5mblink", .on_256 = "\x1b[5mblink\x1b[0m"},
            LooksCase{.name = "Reverse", .bytes = "\x1b[7mreverse", .on_256 = "\x1b[7mreverse\x1b[0m"},
            LooksCase{.name = "Strike", .bytes = "\x1b[9mstruck", .on_256 = "\x1b[9mstruck\x1b[0m"},
            LooksCase{.name = "Red", .bytes = "\x1b[31mred\x1b[39m", .on_256 = "\x1b[31mred\x1b[0m"},
            LooksCase{.name = "BrightRed", .bytes = "\x1b[91mred", .on_256 = "\x1b[91mred\x1b[0m",
                      .on_8 = "\x1b[31mred\x1b[0m"},
            LooksCase{.name = "Colour202", .bytes = "\x1b[38;5;202morange", .on_256 = "\x1b[38;5;202morange\x1b[0m",
                      .on_8 = "\x1b[31morange\x1b[0m"},
            LooksCase{.name = "TrueColour", .bytes = "\x1b[38;2;10;200;30mgreen",
                      .on_256 = "\x1b[38;2;10;200;30mgreen\x1b[0m", .on_8 = "\x1b[32mgreen\x1b[0m"},
            LooksCase{.name = "Backgrounds", .bytes = "\x1b[44ma\x1b[48;5;17mb\x1b[48;2;1;2;3mc\x1b[49m",
                      .on_256 = "\x1b[44ma\x1b[0;48;5;17mb\x1b[0;48;2;1;2;3mc\x1b[0m",
                      .on_8 = "\x1b[44ma\x1b[0;40mbc\x1b[0m"},
            LooksCase{.name = "AllAtOnce", .bytes = "\x1b[1;3;4;5;7;9;33;42mall\x1b[0m",
                      .on_256 = "\x1b[1;3;4;5;7;9;33;42mall\x1b[0m"},
            LooksCase{.name = "ChangedWithinTheLine", .bytes = "a\x1b[1mb\x1b[0;4mc\x1b[0md",
                      .on_256 = "a\x1b[1mb\x1b[0;4mc\x1b[0md"},
            LooksCase{.name = "DoubleWidthCharacters", .bytes = "\x1b[35m\xe6\x97\xa5\xe6\x9c\xac\x1b[0m!",
                      .on_256 = "\x1b[35m\xe6\x97\xa5\xe6\x9c\xac\x1b[0m!"},
            // Blanks that show (a background, reversed) stay; blanks that show
            // nothing are left off at the end, however they were written.
            LooksCase{.name = "BlanksThatShow", .bytes = "\x1b[44mbar  \x1b[0m", .on_256 = "\x1b[44mbar  \x1b[0m"},
            LooksCase{.name = "RowErasedInAColour", .bytes = "\x1b[44m\x1b[K\x1b[0mx",
                      .on_256 = "x\x1b[44m" + std::string(pane_size.columns - 1, ' ') + "\x1b[0m"},
            LooksCase{.name = "BlanksThatShowNothing", .bytes = "\x1b[1;31mred   \x1b[0m   ",
                      .on_256 = "\x1b[1;31mred\x1b[0m"},
            // What the command sent is not passed on: an SGR libvterm does not
            // keep, a title, a query.
            LooksCase{.name = "NothingElseOfTheCommands",
                      .bytes = "\x1b[73mx\x1b]2;title\x07y\x1b[6n\x1b[?1049h\x1b[?1049lz", .on_256 = "xyz"}),
        testing::Values(KeptWhere::screen, KeptWhere::scrollback, KeptWhere::spilled)),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + where_name(std::get<1>(info.param)); });

// Lines that skipped the emulator (plain text in a pen set before them) are
// written in their pen too, wherever they are kept.
TEST(PaneLooks, LinesThatSkippedTheEmulatorKeepTheirPen)
{
    TerminalPane pane(pane_size, [](std::string_view) {});
    pane.set_final_styling(true_colours);
    std::string bytes = "\x1b[1;32m";
    std::string expected;
    const int count = static_cast<int>(TerminalPane::kept_lines) * 2;
    for (int i = 0; i < count; ++i) {
        bytes += "line " + std::to_string(i) + "\r\n";
        expected += "\x1b[1;32mline " + std::to_string(i) + "\x1b[0m\n";
    }
    bytes += "\x1b[0mend";
    pane.write(bytes);
    EXPECT_GT(pane.lines_passed_by(), static_cast<std::uint64_t>(count) / 2);
    EXPECT_EQ(pane.final_text(), expected + "end\n");
}

// A terminal without colours is written the attributes alone; without SGR,
// plain text.
TEST(PaneLooks, FollowWhatTheTerminalHas)
{
    const std::string bytes = "\x1b[1;31;44mred on blue\x1b[0m plain\r\n";
    const struct {
        procscope::Styling styling;
        std::string written;
    } cases[] = {
        {{.sgr = true, .colours = 0}, "\x1b[1mred on blue\x1b[0m plain\n"},
        {{.sgr = false, .colours = 256}, "red on blue plain\n"},
    };
    for (const auto& c : cases) {
        TerminalPane pane(pane_size, [](std::string_view) {});
        pane.set_final_styling(c.styling);
        pane.write(bytes);
        EXPECT_EQ(pane.final_text(), c.written) << c.styling.sgr << " " << c.styling.colours;
    }
}

} // namespace
