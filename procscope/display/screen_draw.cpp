// SPDX-License-Identifier: MIT
// The split screen's drawing: the header, the tree's rows in their colours, the
// tally and latest events, the output pane as its emulator holds it, and the
// help box.
#include "screen.h"

#include "sanitize.h"

#include <curses.h>
#undef refresh // a macro of curses', and the name of a Display member

#include <algorithm>
#include <climits>
#include <cwchar>
#include <span>

namespace procscope {
namespace {

// Colour pairs for the states of the tree; the pane's colours get pairs of
// their own from alloc_pair.
enum StatePair : short { Green = 1, Yellow, Cyan, Blue, Magenta, Red, FirstFree };

// The number of the curses pair for a state's colour. States that share a colour share a pair, and
// any state not named here gets pair 0, the terminal's own colours. The pairs hold their colours
// once init_state_pairs has run.
short pair_of_state(procfs::Activity activity)
{
    switch (activity) {
    case procfs::Activity::Running: return Green;
    case procfs::Activity::Paused: return Yellow;
    case procfs::Activity::Waiting: return Cyan;
    case procfs::Activity::Sleeping: return Blue;
    case procfs::Activity::Locked:
    case procfs::Activity::Polling: return Magenta;
    case procfs::Activity::Stopped:
    case procfs::Activity::Zombie: return Red;
    default: return 0;
    }
}

// Whether the terminal can show c: the locale's character set has it (a C
// locale has ASCII alone) and gives it a width.
bool showable(char32_t c)
{
    char bytes[MB_LEN_MAX];
    // A fresh shift state for each call, so that one failed conversion cannot affect the next
    // character's.
    std::mbstate_t state{};
    // wcwidth gives -1 for a character that cannot be printed and 0 for a combining mark, so a
    // mark counts as showable. wcrtomb gives (size_t)-1 where the locale has no bytes for the
    // character.
    return wcwidth(static_cast<wchar_t>(c)) >= 0 && std::wcrtomb(bytes, static_cast<wchar_t>(c), &state) != static_cast<std::size_t>(-1);
}

// What stands, one column wide, for a character the terminal cannot show, so
// that it is seen to be there: U+FFFD where the character set has it, else '?'.
wchar_t replacement()
{
    return showable(U'\uFFFD') ? L'\uFFFD' : L'?';
}

// The width in columns of a UTF-8 text, as put_text draws it.
int text_width(const std::string& text)
{
    std::string_view rest(text);
    int width = 0;
    while (!rest.empty()) {
        const char32_t c = take_utf8(rest);
        // Hazards are skipped here because put_text skips them too; counting them would leave a
        // gap before the next part of a row.
        if (is_hazard(c))
            continue;
        // A character that cannot be shown counts as one column, the width of its replacement: "é"
        // in a C locale is 1, as the '?' drawn for it is. A wide CJK character in a UTF-8 locale
        // is 2.
        width += showable(c) ? std::max(0, wcwidth(static_cast<wchar_t>(c))) : 1;
    }
    return width;
}

const char* const help_lines[] = {
    "procscope keys (while a full-screen program such as htop, vim or less has the",
    "output pane, every key is the program's: press Ctrl-] first, as Ctrl-] F10;",
    "Ctrl-] Ctrl-] sends the program one Ctrl-])",
    "",
    "F1        this help (any key closes it)",
    "F2        names or full command lines in the tree",
    "F3 / F4   scroll the tree up / down (also PgUp / PgDn)",
    "F7 / F8   scroll the output back / forth (also Shift-PgUp / Shift-PgDn)",
    "F9        continue a stopped run (after Ctrl-Z)",
    "F10       end the run: hang up on it, kill what is left after 2 s",
    "",
    "F5        tree mode: the keys move a cursor on the tree (F1 there lists them)",
    "",
    "Every other key goes to the command, Ctrl-C, Ctrl-Z and Ctrl-D too.",
};

const char* const tree_help_lines[] = {
    "procscope's tree mode: every key is procscope's, none goes to the command",
    "",
    "Up / Down       select the row above / below",
    "PgUp / PgDn     a page up / down (also F3 / F4)",
    "Home / End      the first / last row",
    "- / +  Space    fold / unfold / switch the selected row's subtree",
    "f               show only the selected process's subtree, or all again",
    "/               search a name, command line or pid; n the next match",
    "\\               filter: only rows that match, with the rows above them",
    "k               send the selected process a signal, chosen from a list",
    "w               why the selected process is in its state, in a sentence",
    "Esc / F5        give the keys back to the command",
    "",
    "F1 this help, F2, F7 / F8, F9 and F10 do what they do outside tree mode.",
};

} // namespace

void Screen::init_state_pairs()
{
    // The background -1 is the terminal's default one, which curses accepts after start_color and
    // use_default_colors.
    init_pair(Green, COLOR_GREEN, -1);
    init_pair(Yellow, COLOR_YELLOW, -1);
    init_pair(Cyan, COLOR_CYAN, -1);
    init_pair(Blue, COLOR_BLUE, -1);
    init_pair(Magenta, COLOR_MAGENTA, -1);
    init_pair(Red, COLOR_RED, -1);
}

// Draws text from column x over at most width columns, leaving out hazards and putting the
// replacement for what cannot be shown. A row off the screen or a width of 0 or less draws
// nothing, so callers can pass what is left of a line unchecked. It ends with plain attributes
// set, so a caller that wants others afterwards has to set them again.
void Screen::put_text(int y, int x, const std::string& text, int width, int pair, unsigned attributes)
{
    if (width <= 0 || y < 0 || y >= rows_)
        return;
    // Cut to the width in columns, never inside a character.
    std::string_view rest(text);
    std::wstring wide;
    int used = 0;
    const wchar_t instead = replacement();
    while (!rest.empty()) {
        const char32_t c = take_utf8(rest);
        if (is_hazard(c))
            continue;
        const bool shown = showable(c);
        const int w = shown ? wcwidth(static_cast<wchar_t>(c)) : 1;
        // With width 3, "ab" and then a two-column character stop at 2 columns, since 2 + 2 > 3:
        // half a character is never drawn. A combining mark has width 0, so it still joins the
        // last character when the width is used up.
        if (used + w > width)
            break;
        used += w;
        wide += shown ? static_cast<wchar_t>(c) : instead;
    }
    attr_set(attributes, static_cast<short>(pair), nullptr);
    mvaddnwstr(y, x, wide.c_str(), static_cast<int>(wide.size()));
    attr_set(A_NORMAL, 0, nullptr);
}

void Screen::draw_header(const Tracker& tracker)
{
    std::string status;
    const auto& tally = tracker.tally();
    const bool watched = run_.command.empty(); // -p: the processes are not procscope's to end
    // Picks only between "it" and "them": one alive and no zombie gives 1, " ends it"; two alive
    // and one zombie give 3, " ends them".
    const auto left = tally.alive + tally.zombies;
    // Processes left behind go before a stopped run: when both hold, the header tells of the first
    // alone.
    if (const auto words = left_behind_in_words(tracker, watched)) {
        const std::string what = watched ? (left == 1 ? " leaves it be" : " leaves them be")
                                         : (left == 1 ? " ends it" : " ends them");
        status = *words + " (" + key_name("F10") + what + ")  |  ";
    } else if (run_is_stopped(tracker)) {
        status = "the run is stopped (" + key_name("F9") + " continues it)  |  ";
    }
    // What the user must know first comes first: the header is cut at the width.
    const std::string source = "  events: " + source_in_words(run_.source, tally);
    std::string header = std::string(" procscope  ") + (tree_mode_ ? "TREE KEYS  " : "") + status + title_ + "   " + key_name("F1") + " help" + source;
    // The row is filled with reversed blanks first, as put_text colours just the columns its text
    // takes and a short header would leave the bar broken off.
    move(0, 0);
    attr_set(A_REVERSE, 0, nullptr);
    hline(' ', columns_);
    put_text(0, 0, header, columns_, 0, A_REVERSE);
}

// A program on the alternate screen gets the keys itself, so the key is named with the prefix that
// brings it to procscope: "F10" becomes "Ctrl-] F10".
std::string Screen::key_name(const char* key) const
{
    return pane_.alternate_screen() ? std::string("Ctrl-] ") + key : std::string(key);
}

void Screen::draw_row(int y, const TreeLine& line, int depth, std::size_t hidden, bool selected)
{
    const std::string indent = indentation(depth);
    // The selected row is drawn reversed across the whole width, its colours kept.
    const unsigned highlight = selected ? A_REVERSE : A_NORMAL;
    if (selected) {
        move(y, 0);
        attr_set(A_REVERSE, 0, nullptr);
        hline(' ', columns_);
        attr_set(A_NORMAL, 0, nullptr);
    }
    int x = 0;
    // Draws one piece at x and moves x on by the piece's full width, even where it was cut. With
    // 80 columns and x at 70, a piece 15 wide shows 10 columns and leaves x at 85, so the pieces
    // after it are skipped.
    const auto part = [&](const std::string& text, int pair = 0, unsigned attributes = 0) {
        if (text.empty() || x >= columns_)
            return;
        // The highlight is added to the piece's own attributes, not put in their place, so that a
        // selected row keeps its state colour and its dim parts.
        put_text(y, x, text, columns_ - x, own_colors_ ? pair : 0, attributes | highlight);
        x += text_width(text);
    };
    part(indent + line.parts.label);
    part("  ");
    part(line.parts.state, pair_of_state(line.activity));
    part(line.parts.details);
    if (!line.parts.pids.empty())
        part("  (" + line.parts.pids + ")");
    if (!line.parts.resources.empty())
        part("  " + line.parts.resources);
    if (hidden > 0)
        part("  [+" + std::to_string(hidden) + (hidden == 1 ? " process folded]" : " processes folded]"));
    if (!line.parts.age.empty())
        part("  " + line.parts.age, 0, A_DIM);
    // The command line where the width allows it, cut to what is left.
    if (!line.parts.command.empty() && columns_ - x >= 12)
        part("  " + line.parts.command, 0, A_DIM);
}

void Screen::draw_tree(const Layout& at)
{
    const auto& shown = cursor_.shown();
    const auto selected = cursor_.selected();
    for (int i = 0; i < at.tree_rows; ++i) {
        // With tree_scroll_ at 5 and 10 tree rows, places 5 to 14 are drawn. Places past the last
        // shown row are passed over, so a short tree draws fewer rows.
        const auto place = static_cast<std::size_t>(tree_scroll_ + i);
        if (place < shown.size())
            draw_row(at.tree_top + i, tree_lines_[shown[place].row], shown[place].depth, shown[place].hidden,
                     tree_mode_ && selected == place);
    }
}

void Screen::draw_middle(const Tracker& tracker, const Layout& at)
{
    const bool more = cursor_.shown().size() > static_cast<std::size_t>(at.tree_rows);
    std::string tally = " " + tally_line(tracker.tally()) + (more ? "   F3/F4 scroll the tree" : "") +
                        (folded_ ? "   alike subtrees folded: N*[...]" : "");
    // Rows hidden by a focus or a filter are said, in tree mode or not.
    if (const auto focus = cursor_.focus())
        tally += "   focus on " + std::to_string(focus->pid) + "'s subtree";
    if (!cursor_.filter().empty())
        tally += "   filter \"" + cursor_.filter() + "\"";
    // The footer replaces the whole line built above, tally included, and so has to name the focus
    // and the filter itself.
    if (tree_mode_)
        tally = tree_footer();
    move(at.tally_row, 0);
    attr_set(A_REVERSE, 0, nullptr);
    hline(' ', columns_);
    put_text(at.tally_row, 0, tally, columns_, 0, A_REVERSE);
    // The events start at column 1, hence a width one less than the screen's. Fewer lines than
    // event_rows leave the remaining rows undrawn.
    for (int i = 0; i < event_rows && i < static_cast<int>(event_lines_.size()); ++i)
        put_text(at.events_top + i, 1, event_lines_[static_cast<std::size_t>(i)], columns_ - 1);
    if (!with_pane_)
        return;
    std::string title = " output";
    if (pane_scroll_ > 0)
        title += "  (" + std::to_string(pane_scroll_) + " lines back: F8 forth)";
    else if (!pane_.scrollback().empty())
        title += "  (F7 scrolls back)";
    move(at.pane_title_row, 0);
    attr_set(A_REVERSE, 0, nullptr);
    hline(' ', columns_);
    put_text(at.pane_title_row, 0, title, columns_, 0, A_REVERSE);
}

// The pair for a cell's two colours, with -1 standing for the terminal's default. Without colours,
// with both at their default, or when no pair can be had, it is 0, so the cell is still drawn,
// just uncoloured.
int Screen::pair_for(const VTermColor& foreground, const VTermColor& background)
{
    if (!colors_)
        return 0;
    const int fg = terminal_colour(foreground, true, COLORS);
    const int bg = terminal_colour(background, false, COLORS);
    if (fg == -1 && bg == -1)
        return 0;
    // alloc_pair gives the same pair again for the same two colours, so asking for each cell does
    // not use up a new pair each time.
    const int pair = alloc_pair(fg, bg);
    return pair > 0 ? pair : 0;
}

void Screen::draw_pane(const Layout& at)
{
    if (!with_pane_) {
        curs_set(0);
        return;
    }
    const auto& kept = pane_.scrollback();
    // The scroll is held to the lines there are, which keeps the index into the scrollback from
    // going below 0.
    const int back = std::min(pane_scroll_, static_cast<int>(kept.size()));
    const wchar_t instead = replacement();
    for (int row = 0; row < at.pane_rows; ++row) {
        const int from_kept = static_cast<int>(kept.size()) - back + row;
        const bool kept_row = row < back;
        const std::vector<PaneCell> line = kept_row ? kept[static_cast<std::size_t>(from_kept)].cells()
                                                    : std::vector<PaneCell>{};
        for (int column = 0; column < columns_ && column < pane_.size().columns; ++column) {
            PaneCell cell;
            if (kept_row) {
                // A kept line may hold fewer cells than the pane has columns; past its end the
                // cell stays a default one.
                if (static_cast<std::size_t>(column) < line.size())
                    cell = line[static_cast<std::size_t>(column)];
            } else {
                cell = pane_.cell(row - back, column);
            }
            // A cell of width 0 has no column of its own to fill; drawing a blank there would
            // overwrite part of a wide character to its left.
            if (cell.width == 0)
                continue;
            std::wstring text;
            // A hazard becomes a space here, where put_text drops it: the cell has a fixed place
            // on the grid and must still be drawn.
            for (const char32_t c : cell.text)
                text += is_hazard(c) ? L' ' : static_cast<wchar_t>(c);
            if (text.empty())
                text = L" ";
            // A cell the terminal cannot show (a C locale's terminal and any
            // letter beyond ASCII) shows the replacement across its width.
            const bool shown =
                std::all_of(text.begin(), text.end(), [](wchar_t c) { return showable(static_cast<char32_t>(c)); });
            attr_t attributes = A_NORMAL;
            if (cell.style.bold)
                attributes |= A_BOLD;
            if (cell.style.underline)
                attributes |= A_UNDERLINE;
            if (cell.style.italic)
                attributes |= A_ITALIC;
            if (cell.style.reverse)
                attributes |= A_REVERSE;
            int pair = pair_for(cell.style.foreground, cell.style.background);
            cchar_t drawn{};
            if (shown) {
                // The pair goes in through the last argument, a pointer to int, which ncurses
                // takes in place of the short before it; pair numbers too large for a short
                // survive that way.
                setcchar(&drawn, text.c_str(), attributes, 0, &pair);
                mvadd_wch(at.pane_top + row, column, &drawn);
                continue;
            }
            const wchar_t replaced[] = {instead, L'\0'};
            setcchar(&drawn, replaced, attributes, 0, &pair);
            // One replacement for each column the character would have taken, so what follows
            // stays in its column. A cell of width 2 in the last column writes just one.
            for (int i = 0; i < cell.width && column + i < columns_; ++i)
                mvadd_wch(at.pane_top + row, column + i, &drawn);
        }
    }
    const VTermPos cursor = pane_.cursor();
    // The cursor belongs to the live pane: scrolled back, its place shows other text, and under
    // the help box it would blink through the help.
    const bool show_cursor = pane_.cursor_visible() && back == 0 && !help_;
    curs_set(show_cursor ? 1 : 0);
    // This has to follow the cells, since each mvadd_wch moves the cursor.
    if (show_cursor)
        move(at.pane_top + cursor.row + back, cursor.col);
}

void Screen::draw_help()
{
    // The two lists differ in length and so in array type; a span gives them one type to choose
    // between.
    const std::span<const char* const> help = tree_mode_ ? std::span<const char* const>(tree_help_lines)
                                                         : std::span<const char* const>(help_lines);
    draw_box(std::vector<std::string>(help.begin(), help.end()));
}

void Screen::draw_box(const std::vector<std::string>& lines)
{
    // As wide as its longest line needs, where the screen allows, in the middle.
    std::size_t longest = 0;
    // The length is in bytes, which for ASCII lines is the width in columns.
    for (const auto& line : lines)
        longest = std::max(longest, line.size());
    // Two blank columns on each side, and below a blank row above and under the text. Ten lines of
    // at most 40 characters on an 80 by 24 screen make a box 44 wide and 12 high, at column 18 and
    // row 6.
    const int width = std::min(static_cast<int>(longest) + 4, columns_);
    const int height = static_cast<int>(lines.size()) + 2;
    // A box taller than the screen starts at row 0, so its first lines are the ones seen.
    const int top = std::max(0, (rows_ - height) / 2);
    const int left = std::max(0, (columns_ - width) / 2);
    for (int i = 0; i < height; ++i) {
        move(top + i, left);
        // Set again for each row, because put_text leaves plain attributes behind after the row
        // before.
        attr_set(A_REVERSE, 0, nullptr);
        hline(' ', std::min(width, columns_ - left));
        if (i > 0 && i <= static_cast<int>(lines.size()))
            put_text(top + i, left + 2, lines[static_cast<std::size_t>(i - 1)], width - 4, 0, A_REVERSE);
    }
    // The bottom row has no text, so no put_text call has reset the attributes after it.
    attr_set(A_NORMAL, 0, nullptr);
}

} // namespace procscope
