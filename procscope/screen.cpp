/*
 * Shows a run on a curses terminal, collecting what changes and painting it only when asked. New
 * output, events and scrolling just update bounded queues or an offset and mark the screen dirty;
 * draw then composes a whole frame, top to bottom, and writes it row by row. The tree's text is
 * kept between draws and rebuilt only when the tree or its height changes. The pane heights all
 * follow from the window size that resize last read. Curses runs from the constructor to the
 * destructor, so drawing is possible only while the object lives.
 */
#include "screen.h"

#include "view.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace procscope {
namespace {

constexpr int event_rows = 3;
constexpr std::size_t kept_output_lines = 1000;

void put_line(int row, int columns, const std::string& text, attr_t attributes = A_NORMAL)
{
    attrset(attributes);
    mvaddnstr(row, 0, text.c_str(), columns);
    // Wipes what a longer line of the previous frame left to the right of this text.
    clrtoeol();
    attrset(A_NORMAL);
}

} // namespace

Screen::Screen(std::string title) : title_(std::move(title))
{
    initscr();
    // In raw mode keys such as Ctrl-C arrive as input bytes and raise no signal from the terminal.
    raw();
    noecho();
    nonl();
    curs_set(0);
    resize();
}

Screen::~Screen()
{
    endwin();
}

PaneSize Screen::resize()
{
    winsize size{};
    // If the size cannot be read or is zero, the previous one stays, at first 24 by 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        resizeterm(size.ws_row, size.ws_col);
        rows_ = size.ws_row;
        columns_ = size.ws_col;
    }
    dirty_ = true;
    clear();
    return output_size();
}

PaneSize Screen::output_size() const
{
    // A third of the window, but never under 3 rows: 24 rows give 8 here, which leaves 24 - 1 - 1
    // - 3 - 1 - 8 = 10 for the tree.
    const int rows = std::max(3, rows_ / 3);
    return {static_cast<unsigned short>(rows), static_cast<unsigned short>(std::max(20, columns_))};
}

int Screen::tree_height() const
{
    // title, tally, events, the output's title, the output
    return std::max(1, rows_ - 1 - 1 - event_rows - 1 - output_size().rows);
}

void Screen::output(std::string_view bytes)
{
    // Only the lines that add returns are queued; draw fetches the unfinished one from text_
    // itself.
    for (auto& line : text_.add(bytes))
        output_lines_.push_back(std::move(line));
    while (output_lines_.size() > kept_output_lines)
        output_lines_.pop_front();
    dirty_ = true;
}

void Screen::events(const std::vector<Event>& events)
{
    for (const auto& event : events)
        event_lines_.push_back(event.text);
    while (event_lines_.size() > event_rows)
        event_lines_.pop_front();
    dirty_ = dirty_ || !events.empty();
}

void Screen::scroll_tree(int pages)
{
    // A page is one row less than the tree's height, so one row stays in view. Only the top is
    // limited here; draw limits the bottom, once the tree's length is known.
    scroll_ = std::max(0, scroll_ + pages * std::max(1, tree_height() - 1));
    dirty_ = true;
}

void Screen::draw(const Tracker& tracker, bool tree_changed)
{
    const int height = tree_height();
    if (!tree_changed && !dirty_ && height == built_for_height_)
        return;
    dirty_ = false;
    if (tree_changed || height != built_for_height_) {
        // Fold alike subtrees only when the whole tree does not fit.
        auto rows = tree_rows(tracker.processes(), false);
        // Judged on the unfolded rows, and kept in a member because a later draw may reuse the
        // lines without rebuilding them.
        folded_ = static_cast<int>(rows.size()) > height;
        if (folded_)
            rows = tree_rows(tracker.processes(), true);
        tree_lines_.clear();
        for (const auto& row : rows)
            tree_lines_.push_back(std::string(2 * static_cast<std::size_t>(row.depth), ' ') + row_text(row));
        built_for_height_ = height;
    }
    const bool folded = folded_;
    // A tree that shrank may leave the offset past its end: 30 lines at height 10 allow at most
    // 20.
    scroll_ = std::min(scroll_, std::max(0, static_cast<int>(tree_lines_.size()) - height));

    std::vector<std::string> frame;
    frame.push_back(" procscope  " + title_ +
                    (tree_lines_.size() > static_cast<std::size_t>(height) ? "   (PgUp/PgDn: scroll the tree)" : ""));
    // Missing rows are filled with empty ones, so that the bars below stay at their places.
    for (int i = 0; i < height; ++i) {
        const auto index = static_cast<std::size_t>(scroll_ + i);
        frame.push_back(index < tree_lines_.size() ? tree_lines_[index] : "");
    }
    frame.push_back(" " + tally_line(tracker.tally()) + (folded ? "   (alike subtrees folded: N*[...])" : ""));
    for (int i = 0; i < event_rows; ++i)
        frame.push_back(i < static_cast<int>(event_lines_.size()) ? " " + event_lines_[static_cast<std::size_t>(i)] : "");
    frame.push_back(" output");
    std::vector<std::string> shown(output_lines_.end() - std::min<std::ptrdiff_t>(output_lines_.size(), output_size().rows),
                                   output_lines_.end());
    if (!text_.partial().empty()) {
        shown.push_back(text_.partial());
        // The unfinished line takes the last row, at the cost of the oldest one shown.
        if (shown.size() > output_size().rows)
            shown.erase(shown.begin());
    }
    shown.resize(output_size().rows);
    frame.insert(frame.end(), shown.begin(), shown.end());

    int row = 0;
    for (std::size_t i = 0; i < frame.size() && row < rows_; ++i, ++row) {
        // The bars are the title, the tally and the output's title: rows 0, 11 and 15 when the
        // tree has 10 rows. The row limit cuts the frame in a window too low for the minimum
        // heights.
        const bool bar = i == 0 || static_cast<int>(i) == height + 1 || static_cast<int>(i) == height + 2 + event_rows;
        put_line(row, columns_, frame[i], bar ? A_REVERSE : A_NORMAL);
    }
    refresh();
}

} // namespace procscope
