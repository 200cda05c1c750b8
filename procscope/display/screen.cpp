// SPDX-License-Identifier: MIT
#include "screen.h"

#include "escape_keys.h"
#include "posix/io.h"

#include <curses.h>
#include <sys/stat.h>
#include <termios.h>
#undef refresh // a macro of curses', and the name of a Display member
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <utility>

namespace procscope {
namespace {

// The command's output and the summary, written to the user's terminal once
// the split screen is closed. Where the terminal's only output processing is
// turning "\n" into "\r\n" (its usual modes), that is done here, with the
// kernel's processing off for the write: the kernel otherwise takes each line
// in two writes of its own, which for hundreds of megabytes of kept output is
// twice the processor time. The modes are put back at once; should procscope
// die in between, its front process puts back the modes it found at the start
// on its standard input, so this is done only where that is the same terminal.
// Nor is it done while the user's shell has the terminal (procscope stopped or
// in the background): the modes are the shell's then.
class FinalText {
public:
    explicit FinalText(bool terminal_is_ours)
    {
        constexpr tcflag_t other_processing =
            OLCUC | OCRNL | ONOCR | ONLRET | OFILL | NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY;
        if (!terminal_is_ours || !same_terminal(STDIN_FILENO, STDOUT_FILENO) || tcgetattr(STDOUT_FILENO, &saved_) != 0)
            return;
        if (!(saved_.c_oflag & OPOST) || !(saved_.c_oflag & ONLCR) || (saved_.c_oflag & other_processing))
            return;
        termios plain = saved_;
        plain.c_oflag &= ~OPOST;
        translating_ = tcsetattr(STDOUT_FILENO, TCSANOW, &plain) == 0;
    }
    ~FinalText()
    {
        if (translating_)
            tcsetattr(STDOUT_FILENO, TCSANOW, &saved_);
    }
    FinalText(const FinalText&) = delete;
    FinalText& operator=(const FinalText&) = delete;

    void write(std::string_view text)
    {
        if (!translating_) {
            posix::write_all(STDOUT_FILENO, text);
            return;
        }
        converted_.clear();
        for (std::size_t at = 0; at < text.size();) {
            const auto line_end = text.find('\n', at);
            if (line_end == std::string_view::npos) {
                converted_.append(text.substr(at));
                break;
            }
            converted_.append(text.substr(at, line_end - at));
            converted_.append("\r\n");
            at = line_end + 1;
        }
        posix::write_all(STDOUT_FILENO, converted_);
    }

private:
    static bool same_terminal(int a, int b)
    {
        struct stat first {}, second {};
        return fstat(a, &first) == 0 && fstat(b, &second) == 0 && S_ISCHR(first.st_mode) &&
               first.st_rdev == second.st_rdev && S_ISCHR(second.st_mode);
    }

    termios saved_{};
    bool translating_ = false;
    std::string converted_;
};

long now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

// The prefix that makes the next key procscope's, whoever has the pane: Ctrl-],
// which telnet uses the same way and few programs want.
constexpr wint_t prefix_key = 0x1d;

} // namespace

Screen::Screen(std::string title, bool with_pane, std::function<void(std::string_view)> to_command)
    : title_(std::move(title)), with_pane_(with_pane), to_command_(std::move(to_command)),
      pane_({8, 80}, [this](std::string_view bytes) { to_command_(bytes); })
{
    initscr();
    // Keys are read as they are typed, Ctrl-C and Ctrl-Z among them, when there
    // is a way to read them; without one, Ctrl-C stays the terminal's signal,
    // which ends the run.
    if (isatty(STDIN_FILENO))
        raw();
    else
        cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // Every frame is drawn whole: ncurses would otherwise cut a frame short
    // whenever its input has bytes waiting, which a piped input that only the
    // command reads always has.
    typeahead(-1);
    set_escdelay(25);
    // NO_COLOR (set and not empty, as the convention has it) asks procscope to
    // add no colours of its own; the command's colours in the pane are the
    // command's to choose.
    colors_ = has_colors();
    const char* no_color = std::getenv("NO_COLOR");
    own_colors_ = colors_ && (no_color == nullptr || *no_color == '\0');
    if (colors_) {
        start_color();
        use_default_colors();
        init_state_pairs();
    }
    // The output written when the split screen closes keeps the looks the
    // pane showed, in as many colours as the terminal has, where it has a way
    // back to its plain pen (sgr0); NO_COLOR leaves the command's colours be.
    const char* plain_pen = tigetstr("sgr0");
    pane_.set_final_styling({.sgr = plain_pen != nullptr && plain_pen != reinterpret_cast<char*>(-1),
                             .colours = colors_ ? COLORS : 0});
    resize();
}

Screen::~Screen()
{
    close();
}

void Screen::close()
{
    if (open_ && !isendwin())
        endwin();
    open_ = false;
}

posix::WindowSize Screen::resize()
{
    if (const auto size = posix::window_size(STDOUT_FILENO)) {
        resizeterm(size->rows, size->columns);
        rows_ = size->rows;
        columns_ = size->columns;
    }
    pane_.resize(pane_size());
    dirty_ = true;
    built_for_height_ = -1;
    clearok(curscr, TRUE);
    return pane_size();
}

Screen::Layout Screen::layout() const
{
    // header, tree, tally, events, the output's title, the output: the output
    // takes half of what the fixed rows leave.
    Layout at;
    const int free_rows = std::max(2, rows_ - 1 - 1 - event_rows - 1);
    at.pane_rows = with_pane_ ? std::max(1, free_rows / 2) : 0;
    at.tree_rows = std::max(1, free_rows - at.pane_rows + (with_pane_ ? 0 : 1));
    at.tally_row = at.tree_top + at.tree_rows;
    at.events_top = at.tally_row + 1;
    at.pane_title_row = at.events_top + event_rows;
    at.pane_top = at.pane_title_row + 1;
    return at;
}

posix::WindowSize Screen::pane_size() const
{
    return {static_cast<unsigned short>(std::max(1, layout().pane_rows)), static_cast<unsigned short>(std::max(20, columns_))};
}

void Screen::leave(std::string_view why)
{
    if (!open_ || away_)
        return;
    away_ = true;
    if (!isendwin())
        endwin();
    posix::write_all(STDOUT_FILENO, "\r\n" + std::string(why) + "\r\n");
}

void Screen::take_back()
{
    away_ = false;
    reset_prog_mode();
    clearok(curscr, TRUE);
    dirty_ = true;
}

void Screen::started(const RunInfo& run)
{
    self_ = getpid();
    run_ = run;
}

void Screen::output(std::string_view bytes)
{
    pane_.write(bytes);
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

std::vector<TerminalRequest> Screen::read_keys()
{
    std::vector<TerminalRequest> requests;
    wint_t key = 0;
    for (int got; (got = wget_wch(stdscr, &key)) != ERR;) {
        if (help_) {
            help_ = false; // any key closes the help
            dirty_ = true;
            continue;
        }
        const bool prefixed = std::exchange(prefixed_, false);
        if (got != KEY_CODE_YES && key == prefix_key && !prefixed) {
            prefixed_ = true;
            continue;
        }
        // In tree mode every key is the tree's: none goes to the command.
        if (tree_mode_) {
            tree_key(got == KEY_CODE_YES, key, requests);
            continue;
        }
        // procscope's keys are its own while no full-screen program has the pane,
        // and after the prefix at any time; every other key is the command's.
        const bool ours = prefixed || !pane_.alternate_screen();
        if (got == KEY_CODE_YES && ours && procscope_key(key, requests))
            continue;
        if (got == KEY_CODE_YES) {
            command_key(key);
            continue;
        }
        if (prefixed && key != prefix_key)
            continue; // a prefix before a key that is not procscope's: nothing
        pane_scroll_ = 0; // typing shows the command's screen again
        if (key == escape_key) {
            // A key as the terminal sent it, where its description lacks it
            // (Home or End as tmux sends them, Ctrl-Left under TERM=screen): the
            // pane sends it as its own terminal type says. Any other sequence,
            // and an Esc alone, go on as they came.
            const auto rest = read_escape_rest();
            if (const auto decoded = rest ? key_of_sequence(*rest) : std::nullopt)
                type_for_command(*decoded);
            else
                type_as_sent(escape_key + rest.value_or(std::u32string()));
            continue;
        }
        pane_.type_character(static_cast<char32_t>(key));
    }
    return requests;
}

bool Screen::procscope_key(wint_t key, std::vector<TerminalRequest>& requests)
{
    switch (key) {
    case KEY_F(1): help_ = true; break;
    case KEY_F(2): command_lines_ = !command_lines_; built_version_ = ~std::uint64_t{0}; break;
    case KEY_F(3): case KEY_PPAGE: scroll_tree(-1); break;
    case KEY_F(4): case KEY_NPAGE: scroll_tree(1); break;
    case KEY_F(5): tree_mode_ = true; tree_message_.clear(); break;
    case KEY_F(7): case KEY_SPREVIOUS: scroll_pane(std::max(1, layout().pane_rows / 2)); break;
    case KEY_F(8): case KEY_SNEXT: scroll_pane(-std::max(1, layout().pane_rows / 2)); break;
    case KEY_F(9): requests.push_back(TerminalRequest::ContinueRun); break;
    case KEY_F(10): requests.push_back(TerminalRequest::EndRun); break;
    default: return false;
    }
    dirty_ = true;
    return true;
}

void Screen::command_key(wint_t code)
{
    // procscope follows SIGWINCH itself; KEY_MOUSE is ncurses' report of a
    // mouse event, not a key.
    if (code == KEY_RESIZE || code == KEY_MOUSE)
        return;
    // A modified key too (Shift-Up, Ctrl-Left, F13 for Shift-F1 on xterm), with
    // its modifiers; one the pane cannot encode goes as the terminal sent it.
    if (const auto key = key_of_code(static_cast<int>(code)))
        type_for_command(*key);
    else
        type_as_sent(sequence_of_code(static_cast<int>(code)));
}

void Screen::type_for_command(CommandKey key)
{
    pane_scroll_ = 0;
    pane_.type_key(key.key, key.modifier);
    dirty_ = true;
}

void Screen::type_as_sent(std::u32string_view keys)
{
    pane_scroll_ = 0;
    for (const char32_t c : keys)
        pane_.type_character(c);
}

void Screen::scroll_tree(int pages)
{
    tree_scroll_ = std::max(0, tree_scroll_ + pages * std::max(1, layout().tree_rows - 1));
    dirty_ = true;
}

void Screen::scroll_pane(int lines)
{
    const int kept = static_cast<int>(pane_.scrollback().size());
    pane_scroll_ = std::clamp(pane_scroll_ + lines, 0, kept);
    dirty_ = true;
}

void Screen::build_tree(const Tracker& tracker, int height)
{
    // Fold alike subtrees only when the whole tree does not fit.
    auto rows = tree_rows(tracker, false);
    if (static_cast<int>(rows.size()) > height)
        rows = tree_rows(tracker, true);
    tree_lines_.clear();
    row_facts_.clear();
    std::vector<CursorRow> cursor_rows;
    cursor_rows.reserve(rows.size());
    folded_ = false;
    for (const auto& row : rows) {
        const Process& shown = *row.process;
        tree_lines_.push_back({row.depth, row_parts(row, command_lines_), shown.activity});
        folded_ = folded_ || row.pids.size() > 1;
        CursorRow cursor_row{row.depth, {}, tree_lines_.back().parts.label + "  " + tree_lines_.back().parts.command};
        for (const pid_t pid : row.pids)
            if (const Process* member = tracker.find(pid))
                cursor_row.members.push_back({pid, member->order});
        if (cursor_row.members.empty())
            cursor_row.members.push_back({shown.pid, shown.order});
        cursor_rows.push_back(std::move(cursor_row));
        row_facts_.push_back({shown.pid, shown.start_ticks, shown.exited, name_in_words(shown.name)});
    }
    cursor_.set_rows(std::move(cursor_rows));
    built_for_height_ = height;
    built_version_ = tracker.version();
}

void Screen::refresh(const Tracker& tracker)
{
    draw(tracker, true);
}

void Screen::show_output(const Tracker& tracker)
{
    draw(tracker, false);
}

void Screen::draw(const Tracker& tracker, bool at_tick)
{
    if (!open_ || away_)
        return;
    const Layout at = layout();
    const bool tree_changed = tracker.version() != built_version_ || at.tree_rows != built_for_height_ ||
                              prompt_ == TreePrompt::Why;
    const bool damaged = pane_.take_damage();
    // The ages on the tree's rows move on each second: a tick draws them.
    const long second = at_tick ? now_seconds() : last_second_;
    if (!tree_changed && !dirty_ && !damaged && second == last_second_)
        return;
    last_second_ = second;
    dirty_ = false;
    build_tree(tracker, at.tree_rows);
    if (tree_mode_)
        keep_selection_in_view();
    tree_scroll_ = std::min(tree_scroll_, std::max(0, static_cast<int>(cursor_.shown().size()) - at.tree_rows));
    erase();
    draw_header(tracker);
    draw_tree(at);
    draw_middle(tracker, at);
    draw_pane(at);
    if (prompt_ == TreePrompt::Signals || prompt_ == TreePrompt::ConfirmKill)
        draw_signals();
    if (prompt_ == TreePrompt::Why)
        draw_why(tracker);
    if (help_)
        draw_help();
    wrefresh(stdscr);
}


void Screen::finish(const Tracker& tracker, const std::vector<std::string>& summary)
{
    if (!open_)
        return;
    dirty_ = true;
    refresh(tracker);
    close(); // back to the normal screen, where the output and the summary stay
    FinalText out(!away_);
    if (with_pane_)
        pane_.write_final_text([&out](std::string_view part) { out.write(part); });
    if (summary.empty()) // the command never ran
        return;
    std::string text;
    if (tree_at_end_ != TreeAtEnd::None) {
        const auto tree = end_tree_lines(end_tree(tracker, tree_at_end_, Clock::now()));
        text += "procscope: the run's processes, " + tree.front() + "\n";
        for (std::size_t i = 1; i < tree.size(); ++i)
            text += "  " + tree[i] + "\n";
        text += "procscope: where the run's time went\n";
        for (const auto& line : time_summary_lines(time_summary(tracker)))
            text += "  " + line + "\n";
    }
    text += "procscope: " + title_ + "\n";
    for (const auto& line : summary)
        text += "  " + line + "\n";
    out.write(text);
}

} // namespace procscope
