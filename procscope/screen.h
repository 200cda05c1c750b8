// The split screen: the run's tree above, its tally and latest events in the
// middle, the command's own output below.
#pragma once

#include "output_text.h"
#include "tracker.h"

#include <deque>
#include <string>
#include <vector>

namespace procscope {

struct PaneSize {
    unsigned short rows = 24;
    unsigned short columns = 80;
};

class Screen {
public:
    explicit Screen(std::string title);
    ~Screen(); // gives the terminal back as it was
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Follows a new window size; returns the size the command's terminal should take.
    PaneSize resize();
    PaneSize output_size() const;

    void output(std::string_view bytes);
    void events(const std::vector<Event>& events);
    // Scrolls the tree by pages (negative: up).
    void scroll_tree(int pages);
    // Draws the screen again if anything on it has changed: the tree (as the
    // tracker says), the output, the events, the scroll position or the size.
    void draw(const Tracker& tracker, bool tree_changed);

private:
    int tree_height() const;

    std::string title_;
    OutputText text_;
    std::deque<std::string> output_lines_;
    std::deque<std::string> event_lines_;
    int scroll_ = 0;
    bool dirty_ = true;
    std::vector<std::string> tree_lines_; // every row of the tree, as last built
    bool folded_ = false;
    int built_for_height_ = -1;
    int rows_ = 24;
    int columns_ = 80;
};

} // namespace procscope
