// SPDX-License-Identifier: MIT
// The split screen's tree mode (F5): every key is procscope's, and acts on the
// tree: the cursor and its moves, folds, the focus, search and filter as they are
// typed, and the list of signals for the selected process, which asks before
// SIGKILL. Esc or F5 gives the keys back to the command.
#include "screen.h"

#include "escape_keys.h"
#include "explain.h"
#include "sanitize.h"

#include <curses.h>
#undef refresh // a macro of curses', and the name of a Display member
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

namespace procscope {
namespace {

constexpr wint_t escape = 27;

bool is_enter(bool code, wint_t key)
{
    return code ? key == KEY_ENTER : key == '\r' || key == '\n';
}

bool is_backspace(bool code, wint_t key)
{
    return code ? key == KEY_BACKSPACE : key == 0x7f || key == 0x08;
}

// The last character of a UTF-8 text taken off.
void drop_last_character(std::string& text)
{
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((byte & 0xc0) != 0x80)
            return;
    }
}

} // namespace

void Screen::tree_key(bool code, wint_t key, std::vector<TerminalRequest>& requests)
{
    dirty_ = true;
    if (!code && key == escape) {
        // Read whole, so that no part of a sequence is taken for keys of its own
        // (its Esc would leave tree mode).
        if (const auto rest = read_escape_rest()) {
            const auto sequence_key = key_of_sequence(*rest);
            const int decoded = sequence_key ? code_of_key(*sequence_key) : 0;
            if (decoded == 0) {
                tree_message_ = "not a tree key (F1 lists them)";
                return;
            }
            code = true;
            key = static_cast<wint_t>(decoded);
        }
    }
    if (prompt_ == TreePrompt::Search || prompt_ == TreePrompt::Filter) {
        typed_key(code, key);
        return;
    }
    if (prompt_ == TreePrompt::Signals || prompt_ == TreePrompt::ConfirmKill) {
        signal_key(code, key);
        return;
    }
    if (prompt_ == TreePrompt::Why) {
        prompt_ = TreePrompt::None; // any key closes it
        return;
    }
    tree_message_.clear();
    const long page = std::max(1, layout().tree_rows - 1);
    if (code) {
        switch (key) {
        case KEY_UP: cursor_.move(-1); break;
        case KEY_DOWN: cursor_.move(1); break;
        case KEY_PPAGE: case KEY_F(3): cursor_.move(-page); break;
        case KEY_NPAGE: case KEY_F(4): cursor_.move(page); break;
        case KEY_HOME: cursor_.to_first(); break;
        case KEY_END: cursor_.to_last(); break;
        case KEY_LEFT: cursor_.fold(); break;
        case KEY_RIGHT: cursor_.unfold(); break;
        case KEY_F(5): tree_mode_ = false; break;
        default:
            // procscope's other keys (help, names, the output's scrolling, the
            // run's continue and end) do what they do outside tree mode.
            if (!procscope_key(key, requests))
                tree_message_ = "not a tree key (F1 lists them)";
            break;
        }
        keep_selection_in_view();
        return;
    }
    switch (key) {
    case escape: tree_mode_ = false; break;
    case '-': cursor_.fold(); break;
    case '+': cursor_.unfold(); break;
    case ' ': cursor_.toggle_fold(); break;
    case 'f': cursor_.toggle_focus(); break;
    case '/':
        prompt_ = TreePrompt::Search;
        typed_.clear();
        break;
    case 'n':
        if (last_search_.empty())
            tree_message_ = "no search yet (/ starts one)";
        else if (!cursor_.search(last_search_, true))
            tree_message_ = "no row holds \"" + last_search_ + "\"";
        break;
    case '\\':
        prompt_ = TreePrompt::Filter;
        filter_before_ = cursor_.filter();
        typed_ = cursor_.filter();
        break;
    case 'k': open_signals(); break;
    case 'w': open_why(); break;
    default: tree_message_ = "not a tree key (F1 lists them)"; break;
    }
    keep_selection_in_view();
}

void Screen::typed_key(bool code, wint_t key)
{
    const bool filter = prompt_ == TreePrompt::Filter;
    if (!code && key == escape) {
        // Esc takes back what was typed: the filter as it was, the search undone.
        if (filter)
            cursor_.set_filter(filter_before_);
        prompt_ = TreePrompt::None;
        return;
    }
    if (is_enter(code, key)) {
        if (!filter)
            last_search_ = typed_;
        prompt_ = TreePrompt::None;
        return;
    }
    if (is_backspace(code, key))
        drop_last_character(typed_);
    else if (!code && !is_control(static_cast<char32_t>(key)))
        append_utf8(typed_, static_cast<char32_t>(key));
    else
        return;
    // Both act as the text is typed: the filter hides, the search moves.
    if (filter)
        cursor_.set_filter(typed_);
    else if (!typed_.empty() && !cursor_.search(typed_, false))
        tree_message_ = "no row holds \"" + typed_ + "\"";
    else
        tree_message_.clear();
    keep_selection_in_view();
}

void Screen::open_signals()
{
    const CursorRow* row = cursor_.selected_row();
    if (row == nullptr) {
        tree_message_ = "no row is selected";
        return;
    }
    const std::size_t index = cursor_.shown()[*cursor_.selected()].row;
    if (row->members.size() > 1) {
        tree_message_ = tree_lines_[index].parts.label + " stands for " + std::to_string(row->members.size()) +
                        " processes: signal each alone where the tree has room to show it";
        return;
    }
    // The process as the tracker knew it at the latest refresh, checked against
    // /proc now, and held by a pidfd from here on.
    auto opened = SignalTarget::open(row_facts_[index], self_, getppid());
    if (!opened.target) {
        tree_message_ = opened.refusal;
        return;
    }
    target_ = std::move(opened.target);
    signal_choice_ = 0;
    prompt_ = TreePrompt::Signals;
}

void Screen::signal_key(bool code, wint_t key)
{
    const auto choices = signal_choices();
    if (prompt_ == TreePrompt::ConfirmKill) {
        if (!code && (key == 'y' || key == 'Y')) {
            tree_message_ = target_->send(SIGKILL);
        } else {
            tree_message_ = "SIGKILL not sent";
        }
        prompt_ = TreePrompt::None;
        target_.reset();
        return;
    }
    if ((!code && key == escape) || (!code && key == 'q')) {
        tree_message_ = "no signal sent";
        prompt_ = TreePrompt::None;
        target_.reset();
        return;
    }
    if (code && key == KEY_UP)
        signal_choice_ = signal_choice_ == 0 ? choices.size() - 1 : signal_choice_ - 1;
    else if (code && key == KEY_DOWN)
        signal_choice_ = (signal_choice_ + 1) % choices.size();
    else if (is_enter(code, key))
        choose_signal(signal_choice_);
    else if (!code && key >= '1' && key <= '9' && static_cast<std::size_t>(key - '1') < choices.size())
        choose_signal(static_cast<std::size_t>(key - '1'));
}

void Screen::choose_signal(std::size_t choice)
{
    const auto& chosen = signal_choices()[choice];
    signal_choice_ = choice;
    if (chosen.number == SIGKILL) {
        prompt_ = TreePrompt::ConfirmKill; // asks first: nothing can catch it
        return;
    }
    tree_message_ = target_->send(chosen.number);
    prompt_ = TreePrompt::None;
    target_.reset();
}

void Screen::keep_selection_in_view()
{
    const auto place = cursor_.selected();
    if (!place)
        return;
    const int rows = layout().tree_rows;
    const int at = static_cast<int>(*place);
    if (at < tree_scroll_)
        tree_scroll_ = at;
    else if (at >= tree_scroll_ + rows)
        tree_scroll_ = at - rows + 1;
}

std::string Screen::tree_footer() const
{
    // First the word that says the tree has the keys, then what is asked or what
    // the latest key did, then the selection and what hides rows.
    std::string footer = " TREE KEYS  ";
    switch (prompt_) {
    case TreePrompt::Search: footer += "search: " + typed_ + "_ (Enter keeps the place, Esc ends)"; break;
    case TreePrompt::Filter: footer += "filter: " + typed_ + "_ (Enter keeps it, Esc takes it back)"; break;
    case TreePrompt::Signals: footer += "signal for " + std::to_string(target_->pid()) + ": Up/Down and Enter, or 1-9; Esc sends none"; break;
    case TreePrompt::ConfirmKill:
        footer += "send SIGKILL to " + std::to_string(target_->pid()) + " " + target_->name() + "? y sends it, any other key not";
        break;
    case TreePrompt::Why: footer += "why " + std::to_string(why_pid_) + " is in its state: any key closes it"; break;
    case TreePrompt::None: footer += tree_message_.empty() ? "(Esc gives them back, F1 lists them)" : "| " + tree_message_; break;
    }
    if (prompt_ == TreePrompt::Signals || prompt_ == TreePrompt::ConfirmKill)
        return footer;
    if (const auto place = cursor_.selected())
        footer += "  selected " + tree_lines_[cursor_.shown()[*place].row].parts.label;
    if (const auto focus = cursor_.focus())
        footer += "  focus on " + std::to_string(focus->pid);
    if (!cursor_.filter().empty() && prompt_ != TreePrompt::Filter)
        footer += "  filter \"" + cursor_.filter() + "\"";
    return footer;
}

void Screen::open_why()
{
    const CursorRow* row = cursor_.selected_row();
    if (row == nullptr) {
        tree_message_ = "no row is selected";
        return;
    }
    if (row->members.size() > 1) {
        tree_message_ = "this row stands for " + std::to_string(row->members.size()) +
                        " processes: unfold it (+) to ask of one";
        return;
    }
    why_pid_ = row->members.front().pid;
    prompt_ = TreePrompt::Why;
}

void Screen::draw_why(const Tracker& tracker)
{
    why_ = explain(tracker, why_pid_, Clock::now());
    // Words wrapped to the box the screen has room for.
    const std::size_t width = static_cast<std::size_t>(std::clamp(columns_ - 8, 20, 76));
    std::vector<std::string> lines{"why " + std::to_string(why_pid_) + " is in its state", ""};
    std::string line;
    std::size_t at = 0;
    while (at < why_.size()) {
        const std::size_t end = std::min(why_.find(' ', at), why_.size());
        const std::string word = why_.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    if (!line.empty())
        lines.push_back(line);
    lines.insert(lines.end(), {"", "any key closes this"});
    draw_box(lines);
}

void Screen::draw_signals()
{
    if (!target_)
        return;
    const auto choices = signal_choices();
    const std::string title = "signal for " + std::to_string(target_->pid()) + " " + target_->name();
    std::vector<std::string> lines{title, ""};
    for (std::size_t i = 0; i < choices.size(); ++i)
        lines.push_back((i == signal_choice_ ? "> " : "  ") + std::to_string(i + 1) + " " + choices[i].name + "  " +
                        choices[i].meaning);
    if (prompt_ == TreePrompt::ConfirmKill)
        lines.insert(lines.end(), {"", "Send SIGKILL? y sends it, any other key not"});
    draw_box(lines);
}

} // namespace procscope
