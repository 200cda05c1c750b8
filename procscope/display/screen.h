// SPDX-License-Identifier: MIT
// The split screen: a header, the run's tree, its tally and latest events, and
// below them the command's own terminal (a TerminalPane). It is drawn with wide
// ncurses at most once a tick, reads the keyboard itself, keeps procscope's own
// keys and hands every other key to the pane, which encodes it for the command.
//
// Keys: F1 help, F2 names or command lines, F3/F4 (and PgUp/PgDn) scroll the
// tree, F7/F8 (and Shift-PgUp/Shift-PgDn) scroll the output back and forth, F9
// continues a stopped run, F10 ends the run. While a full-screen program has the
// pane (its alternate screen), every key is the program's, F-keys too, and
// procscope's keys take the prefix Ctrl-] (Ctrl-] Ctrl-] sends one Ctrl-]). Ctrl-C,
// Ctrl-Z and Ctrl-D go to the command, like every other key.
#pragma once

#include "display.h"
#include "end_tree.h"
#include "interactive_terminal.h"
#include "pane.h"
#include "posix/pty.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace procscope {

// One row of the tree as the screen lays it out.
struct TreeLine {
    int depth = 0;
    RowParts parts;
    procfs::Activity activity = procfs::Activity::Running;
};

class Screen final : public Display, public InteractiveTerminal {
public:
    // title: the command line; with_pane: the command's terminal is shown (not
    // for a watched process, which has its own); to_command takes the bytes of
    // keys and of the pane's answers, for the command's terminal.
    Screen(std::string title, bool with_pane, std::function<void(std::string_view)> to_command);
    // Whether ncurses can draw on standard output's terminal as TERM names it;
    // if not, why (a Screen would otherwise end the program inside ncurses).
    static bool can_draw(std::string& why);
    std::string name() const override { return "the split screen"; }
    ~Screen() override; // gives the terminal back as it was
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    posix::WindowSize resize() override;
    posix::WindowSize pane_size() const;
    std::vector<TerminalRequest> read_keys() override;
    void take_back() override;
    void leave(std::string_view why) override;
    // Gives the terminal back now, drawing nothing more.
    void close();
    // What the end of the run shows of its whole tree, before the summary.
    void show_at_end(TreeAtEnd how) { tree_at_end_ = how; }

    void started(const RunInfo& run) override;
    void output(std::string_view bytes) override;
    void changed(const Change& change) override;
    // Draws the screen again if anything on it has changed.
    void refresh(const Tracker& tracker) override;
    // Leaves the split screen; the user's terminal then shows the command's
    // output as a plain terminal would have left it, and the summary.
    void finish(const Tracker& tracker, const std::vector<std::string>& summary) override;

private:
    struct Layout {
        int tree_top = 1;
        int tree_rows = 1;
        int tally_row = 0;
        int events_top = 0;
        int pane_title_row = 0;
        int pane_top = 0;
        int pane_rows = 3;
    };
    Layout layout() const;
    static constexpr int event_rows = 3; // the latest events shown under the tree
    // The colour pairs of the tree's states (the pane's get theirs from alloc_pair).
    static void init_state_pairs();
    // One of procscope's own keys: true if key is one, done.
    bool procscope_key(wint_t key, std::vector<TerminalRequest>& requests);
    // A key for the command, encoded for it by the pane.
    void command_key(wint_t key);
    // How the user presses procscope's key now: "F10", or "Ctrl-] F10" while a
    // full-screen program has the pane.
    std::string key_name(const char* key) const;
    void scroll_tree(int pages);
    void scroll_pane(int lines);
    void build_tree(const Tracker& tracker, int height);
    void draw_header(const Tracker& tracker);
    void draw_tree(const Layout& layout);
    void draw_row(int y, const TreeLine& line);
    void draw_middle(const Tracker& tracker, const Layout& layout);
    void draw_pane(const Layout& layout);
    void draw_help();
    void put_text(int y, int x, const std::string& text, int width, int pair = 0, unsigned attributes = 0);
    int pair_for(const VTermColor& foreground, const VTermColor& background);
    int color_of(const VTermColor& color, bool foreground) const;

    std::string title_;
    TreeAtEnd tree_at_end_ = TreeAtEnd::Folded;
    bool with_pane_;
    std::function<void(std::string_view)> to_command_;
    pid_t self_ = 0;
    RunInfo run_{};
    TerminalPane pane_;
    std::deque<std::string> event_lines_;
    std::vector<TreeLine> tree_lines_;
    std::uint64_t built_version_ = ~std::uint64_t{0};
    int built_for_height_ = -1;
    bool command_lines_ = false; // F2: command lines in the names' place
    bool folded_ = false;
    bool help_ = false;
    bool prefixed_ = false; // Ctrl-] was pressed: the next key is procscope's
    bool dirty_ = true;
    int tree_scroll_ = 0;
    int pane_scroll_ = 0; // lines scrolled back into the kept output
    long last_second_ = -1; // the ages shown move on once a second
    int rows_ = 24;
    int columns_ = 80;
    bool colors_ = false;     // the terminal has colours: the command's, in the pane
    bool own_colors_ = false; // and procscope's own (the states), unless NO_COLOR is set
    bool open_ = true;
    bool away_ = false; // the user's shell has the terminal: nothing is drawn
};

} // namespace procscope
