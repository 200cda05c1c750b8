#include "screen.h"

#include "posix/io.h"

#include <curses.h>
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
    clrtoeol();
    attrset(A_NORMAL);
}

} // namespace

Screen::Screen(std::string title) : title_(std::move(title))
{
    initscr();
    raw();
    noecho();
    nonl();
    curs_set(0);
    resize();
}

Screen::~Screen()
{
    if (open_)
        endwin();
}

posix::WindowSize Screen::resize()
{
    if (const auto size = posix::window_size(STDOUT_FILENO)) {
        resizeterm(size->rows, size->columns);
        rows_ = size->rows;
        columns_ = size->columns;
    }
    dirty_ = true;
    built_for_height_ = -1;
    clear();
    return output_size();
}

posix::WindowSize Screen::output_size() const
{
    const int rows = std::max(3, rows_ / 3);
    return {static_cast<unsigned short>(rows), static_cast<unsigned short>(std::max(20, columns_))};
}

int Screen::tree_height() const
{
    // title, tally, events, the output's title, the output
    return std::max(1, rows_ - 1 - 1 - event_rows - 1 - output_size().rows);
}

void Screen::started(const RunInfo&)
{
    self_ = getpid();
}

void Screen::output(std::string_view bytes)
{
    for (auto& line : text_.add(bytes))
        output_lines_.push_back(std::move(line));
    while (output_lines_.size() > kept_output_lines)
        output_lines_.pop_front();
    dirty_ = true;
}

void Screen::changed(const Change& change)
{
    const bool listed = change.kind == ChangeKind::Exited || change.kind == ChangeKind::Reaped ||
                        change.kind == ChangeKind::Reparented || change.kind == ChangeKind::EventsLost;
    if (!listed)
        return;
    if (const auto words = change_in_words(change, self_)) {
        event_lines_.push_back(*words);
        while (event_lines_.size() > event_rows)
            event_lines_.pop_front();
        dirty_ = true;
    }
}

void Screen::take_back()
{
    reset_prog_mode();
    clearok(curscr, TRUE);
    dirty_ = true;
}

void Screen::close()
{
    if (open_)
        endwin();
    open_ = false;
}

void Screen::scroll_tree(int pages)
{
    scroll_ = std::max(0, scroll_ + pages * std::max(1, tree_height() - 1));
    dirty_ = true;
}

void Screen::build_tree(const Tracker& tracker, int height)
{
    // Fold alike subtrees only when the whole tree does not fit.
    auto rows = tree_rows(tracker, false);
    folded_ = static_cast<int>(rows.size()) > height;
    if (folded_)
        rows = tree_rows(tracker, true);
    tree_lines_.clear();
    for (const auto& row : rows)
        tree_lines_.push_back(indentation(row.depth) + row_text(row));
    built_for_height_ = height;
    built_version_ = tracker.version();
}

std::vector<std::string> Screen::frame(const Tracker& tracker, int height) const
{
    std::vector<std::string> lines;
    lines.push_back(" procscope  " + title_ +
                    (tree_lines_.size() > static_cast<std::size_t>(height) ? "   (PgUp/PgDn: scroll the tree)" : ""));
    for (int i = 0; i < height; ++i) {
        const auto index = static_cast<std::size_t>(scroll_ + i);
        lines.push_back(index < tree_lines_.size() ? tree_lines_[index] : "");
    }
    lines.push_back(" " + tally_line(tracker.tally()) + (folded_ ? "   (alike subtrees folded: N*[...])" : ""));
    for (int i = 0; i < event_rows; ++i)
        lines.push_back(i < static_cast<int>(event_lines_.size()) ? " " + event_lines_[static_cast<std::size_t>(i)] : "");
    lines.push_back(" output");
    const std::size_t output_rows = output_size().rows;
    std::vector<std::string> shown(
        output_lines_.end() - static_cast<std::ptrdiff_t>(std::min(output_lines_.size(), output_rows)),
        output_lines_.end());
    if (text_.has_partial()) {
        shown.push_back(text_.partial());
        if (shown.size() > output_rows)
            shown.erase(shown.begin());
    }
    shown.resize(output_rows);
    lines.insert(lines.end(), shown.begin(), shown.end());
    return lines;
}

void Screen::refresh(const Tracker& tracker)
{
    if (!open_)
        return;
    const int height = tree_height();
    const bool tree_changed = tracker.version() != built_version_ || height != built_for_height_;
    if (!tree_changed && !dirty_)
        return;
    dirty_ = false;
    if (tree_changed)
        build_tree(tracker, height);
    scroll_ = std::min(scroll_, std::max(0, static_cast<int>(tree_lines_.size()) - height));
    const auto lines = frame(tracker, height);
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < rows_; ++i) {
        const bool bar = i == 0 || static_cast<int>(i) == height + 1 || static_cast<int>(i) == height + 2 + event_rows;
        put_line(static_cast<int>(i), columns_, lines[i], bar ? A_REVERSE : A_NORMAL);
    }
    ::refresh();
}

void Screen::finish(const Tracker& tracker, const std::vector<std::string>& summary)
{
    if (!open_)
        return;
    dirty_ = true;
    refresh(tracker);
    close(); // back to the normal screen, where the summary stays
    std::string text = "procscope: " + title_ + "\n";
    for (const auto& line : summary)
        text += "  " + line + "\n";
    posix::write_all(STDOUT_FILENO, text);
}

} // namespace procscope
