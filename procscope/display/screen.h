// The split screen: the run's tree above, its tally and latest events in the
// middle, the command's own output below.
#pragma once

#include "display.h"
#include "line_renderer.h"
#include "posix/pty.h"

#include <deque>
#include <string>
#include <vector>

namespace procscope {

class Screen final : public Display {
public:
    explicit Screen(std::string title);
    ~Screen() override; // gives the terminal back as it was
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Follows a new window size; returns the size the command's terminal should take.
    posix::WindowSize resize();
    posix::WindowSize output_size() const;
    // Scrolls the tree by pages (negative: up).
    void scroll_tree(int pages);
    // Takes the terminal again after the user's shell had it (procscope was
    // stopped): its modes, and the whole screen drawn anew.
    void take_back();
    // Gives the terminal back now, drawing nothing more (procscope's front process
    // is gone, and the shell has the terminal).
    void close();

    void started(const RunInfo& run) override;
    void output(std::string_view bytes) override;
    void changed(const Change& change) override;
    // Draws the screen again if anything on it has changed: the tree, the output,
    // the events, the scroll position or the size.
    void refresh(const Tracker& tracker) override;
    void finish(const Tracker& tracker, const std::vector<std::string>& summary) override;

private:
    int tree_height() const;
    void build_tree(const Tracker& tracker, int height);
    std::vector<std::string> frame(const Tracker& tracker, int height) const;

    std::string title_;
    pid_t self_ = 0;
    LineRenderer text_;
    std::deque<std::string> output_lines_;
    std::deque<std::string> event_lines_;
    int scroll_ = 0;
    bool dirty_ = true;
    std::vector<std::string> tree_lines_; // every row of the tree, as last built
    std::uint64_t built_version_ = ~std::uint64_t{0};
    bool folded_ = false;
    int built_for_height_ = -1;
    int rows_ = 24;
    int columns_ = 80;
    bool open_ = true;
};

} // namespace procscope
