// SPDX-License-Identifier: MIT
// The split screen: a header, the run's tree, its tally and latest events, and
// below them the command's own terminal (a TerminalPane). It is drawn with wide
// ncurses at most once a tick, reads the keyboard itself, keeps procscope's own
// keys and hands every other key to the pane, which encodes it for the command.
//
// Keys: F1 help, F2 names or command lines, F3/F4 (and PgUp/PgDn) scroll the
// tree, F5 gives the keys to the tree (tree mode), F7/F8 (and Shift-PgUp/
// Shift-PgDn) scroll the output back and forth, F9 continues a stopped run, F10
// ends the run. While a full-screen program has the pane (its alternate screen),
// every key is the program's, F-keys too, and procscope's keys take the prefix
// Ctrl-] (Ctrl-] Ctrl-] sends one Ctrl-]). Ctrl-C, Ctrl-Z and Ctrl-D go to the
// command, like every other key. In tree mode every key is procscope's and none
// goes to the command: the arrows, Home/End and PgUp/PgDn move a cursor on the
// tree, +, - and Space fold, f focuses, / searches, \ filters, k signals the
// selected process; Esc or F5 gives the keys back.
#pragma once

#include "display.h"
#include "end_tree.h"
#include "interactive_terminal.h"
#include "pane.h"
#include "signal_target.h"
#include "tree_cursor.h"
#include "posix/pty.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

struct CommandKey; // escape_keys.h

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
    // Shows only the subtree of the process with this pid, once it is in the tree
    // (-p: the watched process), until the focus is taken off.
    void focus_on(pid_t pid) { cursor_.focus_on(pid); }

    void started(const RunInfo& run) override;
    void output(std::string_view bytes) override;
    void changed(const Change& change) override;
    // Draws the screen again if anything on it has changed.
    void refresh(const Tracker& tracker) override;
    void show_output(const Tracker& tracker) override;
    // Leaves the split screen; the user's terminal then shows the command's
    // output as a plain terminal would have left it, and the summary.
    void finish(const Tracker& tracker, const std::vector<std::string>& summary) override;

private:
    // Draws the frame where anything on it changed (at a tick, also the
    // rows' ages, which move on each second).
    void draw(const Tracker& tracker, bool at_tick);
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
    // A key ncurses read as a code, for the command, encoded for it by the pane.
    void command_key(wint_t code);
    // A key for the command, with its modifiers, encoded as xterm does.
    void type_for_command(CommandKey key);
    // Keys for the command as the terminal sent them.
    void type_as_sent(std::u32string_view keys);
    // How the user presses procscope's key now: "F10", or "Ctrl-] F10" while a
    // full-screen program has the pane.
    std::string key_name(const char* key) const;
    void scroll_tree(int pages);
    // Tree mode (screen_tree_keys.cpp): a key for the tree, for the line being
    // typed (search, filter), or for the list of signals and its question.
    void tree_key(bool code, wint_t key, std::vector<TerminalRequest>& requests);
    void typed_key(bool code, wint_t key);
    void signal_key(bool code, wint_t key);
    void open_signals();
    void choose_signal(std::size_t choice);
    void keep_selection_in_view();
    std::string tree_footer() const;
    void draw_signals();
    // w: why the selected process is in its state, in a box, put into words anew
    // at each drawing (a zombie's time goes on) until a key closes it.
    void open_why();
    void draw_why(const Tracker& tracker);
    void scroll_pane(int lines);
    void build_tree(const Tracker& tracker, int height);
    void draw_header(const Tracker& tracker);
    void draw_tree(const Layout& layout);
    void draw_row(int y, const TreeLine& line, int depth, std::size_t hidden, bool selected);
    void draw_middle(const Tracker& tracker, const Layout& layout);
    void draw_pane(const Layout& layout);
    void draw_help();
    // A box of lines over the middle of the screen, drawn reversed.
    void draw_box(const std::vector<std::string>& lines);
    void put_text(int y, int x, const std::string& text, int width, int pair = 0, unsigned attributes = 0);
    int pair_for(const VTermColor& foreground, const VTermColor& background);

    std::string title_;
    TreeAtEnd tree_at_end_ = TreeAtEnd::Folded;
    bool with_pane_;
    std::function<void(std::string_view)> to_command_;
    pid_t self_ = 0;
    RunInfo run_{};
    TerminalPane pane_;
    std::deque<std::string> event_lines_;
    std::vector<TreeLine> tree_lines_;
    // Tree mode: the cursor on the rows of tree_lines_, and what the tracker knew
    // of each row's process at the latest build, for a signal.
    enum class TreePrompt { None, Search, Filter, Signals, ConfirmKill, Why };
    TreeCursor cursor_;
    std::vector<SignalCandidate> row_facts_;
    bool tree_mode_ = false;
    TreePrompt prompt_ = TreePrompt::None;
    std::string typed_;         // the search or filter as it is typed
    std::string filter_before_; // the filter Esc goes back to
    std::string last_search_;   // what n looks for
    std::size_t signal_choice_ = 0;
    std::optional<SignalTarget> target_; // the process the list of signals is for
    std::string tree_message_;  // what the latest tree key did, shown until the next
    pid_t why_pid_ = 0;         // w: the process whose state is explained, while it is
    std::string why_;           // that explanation, as of the last drawing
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
