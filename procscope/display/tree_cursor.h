// SPDX-License-Identifier: MIT
// The split screen's cursor on the tree, and what the user hides of it: the
// selected row, folded subtrees, the focus on one process's subtree and a filter
// by name or command line. It works on the rows alone (no terminal, no tracker),
// and follows processes, not row numbers: each row is known by the process it
// shows (its pid and creation order, since pids come round again), so the
// selection, the folds and the focus stay on their processes as rows come and go.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace procscope {

// A process of the run for good: a pid is handed out again, a creation order is not.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t order = 0;
    auto operator<=>(const ProcessIdentity&) const = default;
};

// One row of the tree, in tree order (each after its parent).
struct CursorRow {
    int depth = 0;
    // The processes the row stands for, the one it shows first (more than one
    // where alike siblings are folded into it).
    std::vector<ProcessIdentity> members;
    std::string text; // what search and filter look in: its label and command line
};

class TreeCursor {
public:
    // A row as drawn: which of the rows, at what depth (the focused process at
    // 0), and how many processes a fold hides under it (0: none).
    struct Shown {
        std::size_t row = 0;
        int depth = 0;
        std::size_t hidden = 0;
    };

    // The tree's rows anew. The selection stays on its process where that is
    // still shown; where it is not, it goes to the nearest row above it that still
    // is. Folds and a focus whose process is gone are dropped.
    void set_rows(std::vector<CursorRow> rows);
    const std::vector<CursorRow>& rows() const { return rows_; }
    const std::vector<Shown>& shown() const { return shown_; }

    // The selected row's place in shown(), if any row is shown.
    std::optional<std::size_t> selected() const;
    // The selected row, if any row is shown.
    const CursorRow* selected_row() const;

    // Moves the selection by rows (negative: up), stopping at the ends.
    void move(long by);
    void to_first();
    void to_last();

    // Hides, shows or switches the subtree under the selected row.
    void fold();
    void unfold();
    void toggle_fold();

    // Shows only the selected process's subtree; called while focused, shows the
    // whole tree again (the selection stays where it is).
    void toggle_focus();
    // Focuses on the process with this pid, now or once a row shows it (-p).
    void focus_on(pid_t pid);
    std::optional<ProcessIdentity> focus() const { return focus_; }

    // Shows only the rows whose text holds the pattern (ignoring case), with the
    // rows above them that lead to them; an empty pattern shows every row.
    void set_filter(std::string pattern);
    const std::string& filter() const { return filter_; }
    // Selects the first shown row from the selected one on (or after it, with
    // after_selected) whose text holds the pattern, going round at the end;
    // false, the selection unchanged, when no shown row does.
    bool search(const std::string& pattern, bool after_selected);

private:
    // shown() anew after a change of rows, folds, focus or filter.
    void recompute();
    std::optional<std::size_t> row_of(const ProcessIdentity& who) const;
    void select_place(std::size_t place);

    std::vector<CursorRow> rows_;
    std::vector<std::size_t> subtree_ends_; // for each row, the row after its subtree
    std::map<ProcessIdentity, std::size_t> row_index_; // every member of every row
    std::vector<Shown> shown_;
    std::vector<ProcessIdentity> shown_before_; // who the shown rows were, before the latest change
    std::optional<ProcessIdentity> selected_;
    std::size_t selected_place_ = 0; // its place in shown_
    std::set<ProcessIdentity> folded_;
    std::optional<ProcessIdentity> focus_;
    std::optional<pid_t> focus_wanted_; // -p: the pid to focus on once a row shows it
    std::string filter_;
};

// Whether text holds pattern, ignoring the case of ASCII letters.
bool holds_ignoring_case(const std::string& text, const std::string& pattern);

} // namespace procscope
