// SPDX-License-Identifier: MIT
#include "tree_cursor.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace procscope {

bool holds_ignoring_case(const std::string& text, const std::string& pattern)
{
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), same) != text.end();
}

void TreeCursor::set_rows(std::vector<CursorRow> rows)
{
    rows_ = std::move(rows);
    row_index_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        for (const auto& member : rows_[i].members)
            row_index_.emplace(member, i);
    // Each row's subtree ends at the first row after it no deeper than it: found
    // for every row in one pass, with the rows whose subtree is still open on a stack.
    subtree_ends_.assign(rows_.size(), rows_.size());
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        while (!open.empty() && rows_[open.back()].depth >= rows_[i].depth) {
            subtree_ends_[open.back()] = i;
            open.pop_back();
        }
        open.push_back(i);
    }
    std::erase_if(folded_, [&](const ProcessIdentity& who) { return !row_of(who); });
    if (focus_wanted_) {
        const auto found = std::find_if(row_index_.begin(), row_index_.end(),
                                        [&](const auto& item) { return item.first.pid == *focus_wanted_; });
        if (found != row_index_.end()) {
            focus_ = rows_[found->second].members.front();
            selected_ = focus_;
            focus_wanted_.reset();
        }
    }
    recompute();
}

std::optional<std::size_t> TreeCursor::row_of(const ProcessIdentity& who) const
{
    const auto found = row_index_.find(who);
    return found == row_index_.end() ? std::nullopt : std::optional(found->second);
}

void TreeCursor::recompute()
{
    // The focus: the focused row and its subtree, drawn from depth 0.
    std::size_t begin = 0;
    std::size_t end = rows_.size();
    int base = 0;
    if (focus_) {
        if (const auto row = row_of(*focus_)) {
            begin = *row;
            end = subtree_ends_[*row];
            base = rows_[*row].depth;
        } else {
            focus_.reset(); // its process is gone: the whole tree again
        }
    }
    // The filter: rows that match, and every row above one on its way from the
    // top, so that what is shown stays a tree. A kept row's ancestors are all
    // kept, so the walk up stops at the first kept one.
    std::vector<char> keep(end - begin, filter_.empty() ? 1 : 0);
    if (!filter_.empty()) {
        std::vector<std::size_t> ancestors;
        for (std::size_t i = begin; i < end; ++i) {
            while (!ancestors.empty() && rows_[ancestors.back()].depth >= rows_[i].depth)
                ancestors.pop_back();
            if (holds_ignoring_case(rows_[i].text, filter_)) {
                keep[i - begin] = 1;
                for (auto up = ancestors.rbegin(); up != ancestors.rend() && !keep[*up - begin]; ++up)
                    keep[*up - begin] = 1;
            }
            ancestors.push_back(i);
        }
    }
    // The folds: a folded row stands for the kept rows of its subtree.
    shown_.clear();
    for (std::size_t i = begin; i < end;) {
        if (!keep[i - begin]) {
            ++i;
            continue;
        }
        const std::size_t subtree_end = std::min(subtree_ends_[i], end);
        std::size_t hidden = 0;
        if (folded_.contains(rows_[i].members.front()))
            for (std::size_t j = i + 1; j < subtree_end; ++j)
                hidden += keep[j - begin] ? rows_[j].members.size() : 0;
        shown_.push_back({i, rows_[i].depth - base, hidden});
        i = hidden > 0 ? subtree_end : i + 1;
    }

    // The selection: on its process where that is shown, else on the nearest row
    // above its old place that still is, else on the first.
    std::map<ProcessIdentity, std::size_t> place_of;
    for (std::size_t place = 0; place < shown_.size(); ++place)
        for (const auto& member : rows_[shown_[place].row].members)
            place_of.emplace(member, place);
    std::optional<std::size_t> place;
    if (selected_)
        if (const auto found = place_of.find(*selected_); found != place_of.end())
            place = found->second;
    for (std::size_t before = std::min(selected_place_ + 1, shown_before_.size()); !place && before-- > 0;)
        if (const auto found = place_of.find(shown_before_[before]); found != place_of.end())
            place = found->second;
    if (!place && !shown_.empty())
        place = 0;
    if (place) {
        if (!selected_ || !place_of.contains(*selected_))
            selected_ = rows_[shown_[*place].row].members.front();
        selected_place_ = *place;
    } else {
        selected_.reset();
        selected_place_ = 0;
    }
    shown_before_.clear();
    for (const auto& row : shown_)
        shown_before_.push_back(rows_[row.row].members.front());
}

std::optional<std::size_t> TreeCursor::selected() const
{
    return shown_.empty() ? std::nullopt : std::optional(selected_place_);
}

const CursorRow* TreeCursor::selected_row() const
{
    return shown_.empty() ? nullptr : &rows_[shown_[selected_place_].row];
}

void TreeCursor::select_place(std::size_t place)
{
    if (shown_.empty())
        return;
    selected_place_ = std::min(place, shown_.size() - 1);
    selected_ = rows_[shown_[selected_place_].row].members.front();
}

void TreeCursor::move(long by)
{
    if (shown_.empty())
        return;
    const long last = static_cast<long>(shown_.size()) - 1;
    select_place(static_cast<std::size_t>(std::clamp(static_cast<long>(selected_place_) + by, 0L, last)));
}

void TreeCursor::to_first()
{
    select_place(0);
}

void TreeCursor::to_last()
{
    if (!shown_.empty())
        select_place(shown_.size() - 1);
}

void TreeCursor::fold()
{
    // Only a row with a subtree folds: a leaf marked folded would hide the
    // children it has later at once.
    if (shown_.empty())
        return;
    const std::size_t row = shown_[selected_place_].row;
    if (subtree_ends_[row] > row + 1) {
        folded_.insert(rows_[row].members.front());
        recompute();
    }
}

void TreeCursor::unfold()
{
    if (const CursorRow* row = selected_row()) {
        folded_.erase(row->members.front());
        recompute();
    }
}

void TreeCursor::toggle_fold()
{
    const CursorRow* row = selected_row();
    if (row == nullptr)
        return;
    if (folded_.contains(row->members.front()))
        unfold();
    else
        fold();
}

void TreeCursor::toggle_focus()
{
    if (focus_) {
        focus_.reset();
    } else if (const CursorRow* row = selected_row()) {
        focus_ = row->members.front();
    }
    focus_wanted_.reset();
    recompute();
}

void TreeCursor::focus_on(pid_t pid)
{
    focus_wanted_ = pid;
    set_rows(std::move(rows_));
}

void TreeCursor::set_filter(std::string pattern)
{
    filter_ = std::move(pattern);
    recompute();
}

bool TreeCursor::search(const std::string& pattern, bool after_selected)
{
    const std::size_t count = shown_.size();
    for (std::size_t step = after_selected ? 1 : 0; step < count + (after_selected ? 1 : 0); ++step) {
        const std::size_t place = (selected_place_ + step) % count;
        if (holds_ignoring_case(rows_[shown_[place].row].text, pattern)) {
            select_place(place);
            return true;
        }
    }
    return false;
}

} // namespace procscope
