// SPDX-License-Identifier: MIT
// The view's tree: the rows of the run's processes in tree order, folded where
// siblings are alike, and the text each row shows.
#include "view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace procscope {
namespace {

using procfs::Activity;

// A thread's state in a word or two, for the thread breakdown of a row.
std::string short_state(Activity activity)
{
    switch (activity) {
    case Activity::Paused: return "reading input";
    case Activity::Waiting: return "waiting for a child";
    case Activity::Locked: return "on a lock or join";
    case Activity::Polling: return "waiting for events";
    case Activity::Zombie: return "ended";
    default: return state_in_words(activity);
    }
}

std::string thread_breakdown(const Process& p)
{
    std::string text;
    for (const auto& [activity, count] : p.threads)
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + short_state(activity);
    // The thread that used most CPU since the look before at them all.
    if (p.busiest_thread && !p.threads.empty())
        text += "; busiest thread " + std::to_string(p.busiest_thread->tid) + " " +
                resources_in_words(p.busiest_thread->share, std::nullopt);
    return text;
}

// The tree as nodes: each with its children in creation order.
struct Tree {
    std::vector<std::vector<std::size_t>> children;
    std::vector<std::size_t> top;
};

Tree build_tree(const std::vector<TreeNode>& nodes)
{
    Tree tree;
    tree.children.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto parent = nodes[i].parent;
        if (parent && *parent < nodes.size() && *parent != i)
            tree.children[*parent].push_back(i);
        else
            tree.top.push_back(i);
    }
    const auto by_creation = [&](std::size_t a, std::size_t b) { return nodes[a].order < nodes[b].order; };
    std::sort(tree.top.begin(), tree.top.end(), by_creation);
    for (auto& list : tree.children)
        std::sort(list.begin(), list.end(), by_creation);
    return tree;
}

// What makes two processes alike enough to fold: everything a row shows but the
// pid, each field with its length before it so that no two differ only in where
// one field ends.
std::string own_signature(const Process& p)
{
    return fold_key({p.name, state_in_words(p.activity, p.call), std::to_string(p.thread_count()), thread_breakdown(p),
                     std::string(p.adopted ? "adopted" : "")});
}

// A number per node that is equal for identical subtrees, computed leaves first
// without recursion, so that a chain thousands deep costs no more than a bush.
std::vector<std::size_t> subtree_signatures(const std::vector<TreeNode>& nodes, const Tree& tree)
{
    std::vector<std::size_t> signature(nodes.size(), 0);
    std::vector<bool> done(nodes.size(), false);
    std::map<std::string, std::size_t> interned;
    std::vector<std::pair<std::size_t, bool>> stack;
    for (const std::size_t root : tree.top)
        stack.push_back({root, false});
    while (!stack.empty()) {
        const auto [node, children_done] = stack.back();
        stack.pop_back();
        if (done[node])
            continue;
        if (!children_done) {
            stack.push_back({node, true});
            for (const std::size_t child : tree.children[node])
                stack.push_back({child, false});
            continue;
        }
        std::string key = nodes[node].key + '(';
        for (const std::size_t child : tree.children[node])
            key += std::to_string(signature[child]) + ',';
        signature[node] = interned.try_emplace(std::move(key), interned.size()).first->second;
        done[node] = true;
    }
    return signature;
}

// Sibling groups: each group's nodes, the first the one it shows.
std::vector<std::vector<std::size_t>> groups_of(const std::vector<std::size_t>& siblings,
                                                const std::vector<std::size_t>* signature)
{
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::size_t, std::size_t> group_of;
    for (const std::size_t node : siblings) {
        if (signature != nullptr) {
            const auto [it, added] = group_of.try_emplace((*signature)[node], groups.size());
            if (!added) {
                groups[it->second].push_back(node);
                continue;
            }
        }
        groups.push_back({node});
    }
    return groups;
}

// A row's resources: the sum over the processes it stands for, each figure only
// where every one of them has it (a part would be given as if it were the whole).
void add_resources(Row& row, const std::vector<const Process*>& processes, const std::vector<std::size_t>& nodes)
{
    double share = 0;
    std::uint64_t bytes = 0;
    bool all_shares = true;
    bool all_bytes = true;
    for (const std::size_t node : nodes) {
        const Process& p = *processes[node];
        all_shares = all_shares && p.cpu_share;
        all_bytes = all_bytes && p.resident_bytes;
        share += p.cpu_share.value_or(0);
        bytes += p.resident_bytes.value_or(0);
    }
    if (all_shares)
        row.cpu_share = share;
    if (all_bytes)
        row.resident_bytes = bytes;
}

} // namespace

std::string fold_key(std::initializer_list<std::string> fields)
{
    std::string key;
    for (const std::string& field : fields)
        key += std::to_string(field.size()) + ':' + field;
    return key;
}

std::vector<FoldedRow> fold_rows(const std::vector<TreeNode>& nodes, bool fold, bool merge_children)
{
    const Tree tree = build_tree(nodes);
    std::vector<std::size_t> signature;
    if (fold && merge_children) {
        // Alike by their own key alone: the interned key stands for the subtree's.
        std::map<std::string, std::size_t> interned;
        for (const TreeNode& node : nodes)
            signature.push_back(interned.try_emplace(node.key, interned.size()).first->second);
    } else if (fold) {
        signature = subtree_signatures(nodes, tree);
    }
    const auto* signatures = fold ? &signature : nullptr;

    struct Frame {
        std::vector<std::vector<std::size_t>> groups;
        std::size_t next = 0;
        int depth = 0;
    };
    std::vector<FoldedRow> rows;
    rows.reserve(nodes.size());
    std::vector<Frame> stack;
    stack.push_back({groups_of(tree.top, signatures), 0, 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.groups.size()) {
            stack.pop_back();
            continue;
        }
        auto& members = frame.groups[frame.next++];
        const int depth = frame.depth;
        std::vector<std::size_t> children = tree.children[members.front()];
        if (merge_children && members.size() > 1) {
            // The children of every member, in creation order, as one family.
            for (std::size_t i = 1; i < members.size(); ++i)
                children.insert(children.end(), tree.children[members[i]].begin(), tree.children[members[i]].end());
            std::sort(children.begin(), children.end(),
                      [&](std::size_t a, std::size_t b) { return nodes[a].order < nodes[b].order; });
        }
        rows.push_back({depth, std::move(members)});
        if (!children.empty())
            stack.push_back({groups_of(children, signatures), 0, depth + 1});
    }
    return rows;
}

std::vector<Row> tree_rows(const Tracker& tracker, bool fold)
{
    std::vector<const Process*> processes;
    std::unordered_map<pid_t, std::size_t> index;
    processes.reserve(tracker.processes().size());
    for (const auto& [pid, process] : tracker.processes()) {
        index[pid] = processes.size();
        processes.push_back(&process);
    }
    std::vector<TreeNode> nodes;
    nodes.reserve(processes.size());
    for (const Process* process : processes) {
        const auto parent = index.find(process->parent);
        nodes.push_back({.parent = parent != index.end() ? std::optional(parent->second) : std::nullopt,
                         .order = process->order,
                         .key = fold ? own_signature(*process) : std::string()});
    }
    std::vector<Row> rows;
    for (auto& folded : fold_rows(nodes, fold)) {
        std::vector<pid_t> pids;
        pids.reserve(folded.nodes.size());
        for (const std::size_t node : folded.nodes)
            pids.push_back(processes[node]->pid);
        Row row{.depth = folded.depth, .process = processes[folded.nodes.front()], .pids = std::move(pids)};
        add_resources(row, processes, folded.nodes);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string indentation(int depth)
{
    constexpr int deepest_drawn = 40;
    if (depth <= deepest_drawn)
        return std::string(2 * static_cast<std::size_t>(depth), ' ');
    return std::string(2 * deepest_drawn, ' ') + "[level " + std::to_string(depth) + "] ";
}

namespace {

// How a process came to the parent it has, where that is not the one that made
// it: procscope took it over, or another reaper (PID 1, a subreaper) did.
std::string adoption_mark(const Process& p)
{
    if (p.adopted)
        return "  (adopted)";
    if (p.parent_at_birth != 0 && p.parent != p.parent_at_birth)
        return "  (taken over by " + std::to_string(p.parent) + ")";
    return "";
}

// A set-user-ID or set-group-ID program that runs without its privilege, because
// procscope traces it.
std::string privilege_mark(const Process& p)
{
    return p.without_privilege ? "  (set-ID program run without its privilege: traced)" : "";
}

} // namespace

std::string marks_in_words(const Process& p)
{
    return adoption_mark(p) + privilege_mark(p);
}

bool run_is_stopped(const Tracker& tracker)
{
    const pid_t foreground = tracker.foreground_group();
    return std::any_of(tracker.processes().begin(), tracker.processes().end(), [&](const auto& item) {
        const auto& p = item.second;
        return p.activity == procfs::Activity::Stopped && (foreground == 0 || p.pgrp == foreground);
    });
}

std::string row_text(const Row& row)
{
    const auto& p = *row.process;
    std::string text = row.pids.size() > 1 ? std::to_string(row.pids.size()) + "*[" + name_in_words(p.name) + "]"
                                           : std::to_string(p.pid) + " " + name_in_words(p.name);
    text += "  " + state_in_words(p.activity, p.call);
    if (p.thread_count() != 1) {
        text += ", " + std::to_string(p.thread_count()) + " threads";
        if (const auto breakdown = thread_breakdown(p); !breakdown.empty())
            text += " (" + breakdown + ")";
    }
    text += adoption_mark(p) + privilege_mark(p);
    if (const auto resources = resources_in_words(row.cpu_share, row.resident_bytes); !resources.empty())
        text += "  " + resources;
    return text;
}

std::string resources_in_words(const std::optional<double>& cpu_share, const std::optional<std::uint64_t>& bytes)
{
    std::string text;
    if (cpu_share) {
        const long percent = std::lround(*cpu_share * 100);
        text = "cpu " + (percent == 0 && *cpu_share > 0 ? std::string("<1") : std::to_string(percent)) + "%";
    }
    if (bytes) {
        constexpr double kib = 1024;
        constexpr double mib = 1024 * kib;
        constexpr double gib = 1024 * mib;
        const double value = static_cast<double>(*bytes);
        char figure[32];
        if (value >= gib)
            std::snprintf(figure, sizeof figure, "%.1f GiB", value / gib);
        else if (value >= mib)
            std::snprintf(figure, sizeof figure, "%.1f MiB", value / mib);
        else
            std::snprintf(figure, sizeof figure, "%.0f KiB", value / kib);
        text += (text.empty() ? "mem " : "  mem ") + std::string(figure);
    }
    return text;
}

RowParts row_parts(const Row& row, bool command_lines)
{
    const auto& p = *row.process;
    RowParts parts;
    const std::string command = command_line_in_words(p.cmdline);
    const std::string name = command_lines && !command.empty() ? command : name_in_words(p.name);
    if (row.pids.size() > 1) {
        parts.label = std::to_string(row.pids.size()) + "*[" + name + "]";
        parts.pids = pid_list(row.pids, 40);
    } else {
        parts.label = std::to_string(p.pid) + " " + name;
    }
    parts.state = state_in_words(p.activity, p.call);
    if (p.thread_count() != 1) {
        parts.details = ", " + std::to_string(p.thread_count()) + " threads";
        if (const auto breakdown = thread_breakdown(p); !breakdown.empty())
            parts.details += " (" + breakdown + ")";
    }
    parts.details += adoption_mark(p) + privilege_mark(p);
    parts.age = age_in_words(p.start_ticks);
    parts.resources = resources_in_words(row.cpu_share, row.resident_bytes);
    if (!command_lines)
        parts.command = command;
    return parts;
}

std::string pid_list(std::vector<pid_t> pids, std::size_t width)
{
    std::sort(pids.begin(), pids.end());
    // Runs of consecutive pids, each with the index of its first pid: what is
    // cut is counted in pids, not runs.
    std::vector<std::pair<std::string, std::size_t>> runs;
    for (std::size_t i = 0; i < pids.size();) {
        std::size_t j = i;
        while (j + 1 < pids.size() && pids[j + 1] == pids[j] + 1)
            ++j;
        runs.emplace_back(j == i ? std::to_string(pids[i]) : std::to_string(pids[i]) + "-" + std::to_string(pids[j]), i);
        i = j + 1;
    }
    std::string text;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string rest = " and " + std::to_string(pids.size() - runs[i].second) + " more";
        const std::string next = (text.empty() ? "" : ", ") + runs[i].first;
        const bool last = i + 1 == runs.size();
        if (text.size() + next.size() + (last ? 0 : rest.size()) > width && !text.empty())
            return text + rest;
        text += next;
    }
    return text;
}

} // namespace procscope
