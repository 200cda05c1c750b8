// SPDX-License-Identifier: MIT
#include "lanes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace picture {
namespace {

constexpr std::size_t no_parent = std::numeric_limits<std::size_t>::max();

// Each process's likeness as small numbers: equal numbers, equal processes.
struct Shapes {
    std::vector<int> own;     // all but the children
    std::vector<int> subtree; // with the children, one by one
    std::vector<std::size_t> size; // processes in the subtree
};

// compare_states: the sequence of states and the adoptions are part of the
// likeness (where even merging alike siblings cannot fit a real run, whose
// siblings rarely pass through the same states, they are left out).
std::string own_key(const Process& process, bool compare_states)
{
    std::string key = process.name + '\0' + exit_label(process.exit) + '\0' + std::to_string(process.threads);
    std::string_view last;
    for (const StateSpan& span : process.states) {
        if (compare_states && span.state != last)
            key += '\0' + span.state;
        last = span.state;
    }
    if (!compare_states)
        return key;
    for (const Adoption& adoption : process.adoptions)
        key += adoption.by_procscope ? "\1adopted" : "\1reparented";
    return key;
}

// Children have higher indices than their parents, so one backward pass sees
// every child before its parent.
Shapes shapes_of(const Recording& recording, bool compare_states = true)
{
    const auto& processes = recording.processes;
    Shapes shapes{std::vector<int>(processes.size()), std::vector<int>(processes.size()),
                  std::vector<std::size_t>(processes.size(), 1)};
    std::map<std::string, int> own_ids;
    std::map<std::pair<int, std::vector<int>>, int> subtree_ids;
    for (std::size_t i = processes.size(); i-- > 0;) {
        shapes.own[i] = own_ids.emplace(own_key(processes[i], compare_states), own_ids.size()).first->second;
        std::pair<int, std::vector<int>> key{shapes.own[i], {}};
        for (const std::size_t child : processes[i].children) {
            key.second.push_back(shapes.subtree[child]);
            shapes.size[i] += shapes.size[child];
        }
        shapes.subtree[i] = subtree_ids.emplace(std::move(key), subtree_ids.size()).first->second;
    }
    return shapes;
}

// An identical fold that may be made: siblings under parent (an index, or
// no_parent at the top) with this subtree.
using FoldKey = std::pair<std::size_t, int>;

struct Policy {
    int merge_depth = 0;   // siblings above this depth merge when alike in themselves
    bool identical = false;
    const std::set<FoldKey>* allowed = nullptr; // identical folds allowed; all when null
};

// Sibling processes (or sets of them) on their way to becoming lanes.
struct Group {
    std::vector<std::size_t> members;
    bool merged = false;
};

class LaneBuilder {
public:
    LaneBuilder(const Recording& recording, const Shapes& shapes, Policy policy)
        : processes_(recording.processes), shapes_(shapes), policy_(policy)
    {
        std::vector<Group> roots;
        for (const std::size_t root : recording.roots)
            roots.push_back({{root}});
        place(std::move(roots), 0, std::nullopt, no_parent);
    }

    std::vector<Lane> take() { return std::move(lanes_); }

private:
    void place(std::vector<Group> candidates, int depth, std::optional<std::size_t> parent_lane,
               std::size_t parent)
    {
        for (Group& group : combine(std::move(candidates), depth, parent)) {
            const Fold fold = group.merged ? Fold::Merged : group.members.size() > 1 ? Fold::Identical : Fold::None;
            const std::size_t lane = lanes_.size();
            lanes_.push_back({group.members, depth, parent_lane, fold});
            place(children_of(group), depth + 1, lane, group.members.front());
        }
    }

    // The key under which a candidate joins an earlier one, if it may.
    std::optional<int> fold_key(const Group& candidate, int depth, std::size_t parent) const
    {
        const std::size_t first = candidate.members.front();
        if (depth < policy_.merge_depth)
            return shapes_.own[first];
        const bool allowed = policy_.allowed == nullptr || policy_.allowed->count({parent, shapes_.subtree[first]});
        if (policy_.identical && allowed)
            return shapes_.subtree[first];
        return std::nullopt;
    }

    std::vector<Group> combine(std::vector<Group> candidates, int depth, std::size_t parent) const
    {
        std::vector<Group> groups;
        std::map<int, std::size_t> group_of;
        for (Group& candidate : candidates) {
            const auto key = fold_key(candidate, depth, parent);
            const auto found = key ? group_of.find(*key) : group_of.end();
            if (found == group_of.end()) {
                if (key)
                    group_of.emplace(*key, groups.size());
                groups.push_back(std::move(candidate));
                continue;
            }
            Group& group = groups[found->second];
            group.merged = group.merged || candidate.merged ||
                           shapes_.subtree[group.members.front()] != shapes_.subtree[candidate.members.front()];
            group.members.insert(group.members.end(), candidate.members.begin(), candidate.members.end());
        }
        for (Group& group : groups)
            std::sort(group.members.begin(), group.members.end());
        return groups;
    }

    // A lane of identical subtrees has its children side by side, the j-th child
    // of every member in one group; a merged lane has all its members' children.
    std::vector<Group> children_of(const Group& group) const
    {
        std::vector<Group> children;
        if (!group.merged) {
            const auto& first_children = processes_[group.members.front()].children;
            for (std::size_t j = 0; j < first_children.size(); ++j) {
                Group child;
                for (const std::size_t member : group.members)
                    child.members.push_back(processes_[member].children[j]);
                children.push_back(std::move(child));
            }
            return children;
        }
        std::vector<std::size_t> all;
        for (const std::size_t member : group.members)
            all.insert(all.end(), processes_[member].children.begin(), processes_[member].children.end());
        std::sort(all.begin(), all.end());
        for (const std::size_t child : all)
            children.push_back({{child}});
        return children;
    }

    const std::vector<Process>& processes_;
    const Shapes& shapes_;
    const Policy policy_;
    std::vector<Lane> lanes_;
};

struct Candidate {
    FoldKey key;
    std::size_t saving = 0; // lanes saved by this fold alone
};

// Every identical fold there is, the one that saves most lanes first.
std::vector<Candidate> identical_folds(const Recording& recording, const Shapes& shapes)
{
    std::vector<Candidate> candidates;
    const auto add_siblings = [&](std::size_t parent, const std::vector<std::size_t>& siblings) {
        std::map<int, std::size_t> count;
        for (const std::size_t sibling : siblings)
            ++count[shapes.subtree[sibling]];
        for (const std::size_t sibling : siblings) {
            const auto it = count.find(shapes.subtree[sibling]);
            if (it == count.end() || it->second < 2)
                continue;
            candidates.push_back({{parent, it->first}, (it->second - 1) * shapes.size[sibling]});
            count.erase(it);
        }
    };
    add_siblings(no_parent, recording.roots);
    for (std::size_t i = 0; i < recording.processes.size(); ++i)
        add_siblings(i, recording.processes[i].children);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.saving > b.saving; });
    return candidates;
}

int tree_height(const Recording& recording)
{
    std::vector<int> depth(recording.processes.size(), 0);
    int height = 0;
    for (std::size_t i = 0; i < recording.processes.size(); ++i) {
        if (const auto parent = recording.processes[i].parent)
            depth[i] = depth[*parent] + 1;
        height = std::max(height, depth[i] + 1);
    }
    return height;
}

std::string folding_text(std::size_t processes, std::size_t lanes, const std::string& how)
{
    return std::to_string(processes) + " processes in " + std::to_string(lanes) + " lanes: " + how;
}

// The fewest of the identical folds, largest first, that bring the lanes within
// budget (folding one more never adds a lane, so a binary search finds it).
Layout fewest_identical_folds(const Recording& recording, const Shapes& shapes, std::size_t budget)
{
    const auto candidates = identical_folds(recording, shapes);
    const auto lanes_with = [&](std::size_t count) {
        std::set<FoldKey> allowed;
        for (std::size_t i = 0; i < count; ++i)
            allowed.insert(candidates[i].key);
        return LaneBuilder(recording, shapes, {0, true, &allowed}).take();
    };
    std::size_t low = 1;
    std::size_t high = candidates.size();
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (lanes_with(middle).size() <= budget)
            high = middle;
        else
            low = middle + 1;
    }
    auto lanes = lanes_with(low);
    const std::size_t count = lanes.size();
    return {std::move(lanes), folding_text(recording.processes.size(), count, "identical sibling subtrees folded")};
}

} // namespace

// Identical folds and alike siblings merged from the top down, as few levels as
// it takes; std::nullopt if even all levels do not bring the lanes within budget.
std::optional<Layout> merged_levels(const Recording& recording, const Shapes& shapes, std::size_t budget,
                                    const std::string& likeness)
{
    const int height = tree_height(recording);
    for (int levels = 1; levels <= std::max(1, height); ++levels) {
        auto lanes = LaneBuilder(recording, shapes, {levels, true}).take();
        if (lanes.size() > budget)
            continue;
        const std::size_t count = lanes.size();
        return Layout{std::move(lanes),
                      folding_text(recording.processes.size(), count,
                                   "identical sibling subtrees folded, siblings alike" + likeness + " merged in the top " +
                                       std::to_string(levels) + (levels == 1 ? " level" : " levels"))};
    }
    return std::nullopt;
}

Layout lay_out(const Recording& recording, std::size_t lane_budget)
{
    const Shapes shapes = shapes_of(recording);
    if (recording.processes.size() <= lane_budget)
        return {LaneBuilder(recording, shapes, {}).take(), ""};
    if (LaneBuilder(recording, shapes, {0, true}).take().size() <= lane_budget)
        return fewest_identical_folds(recording, shapes, lane_budget);
    if (auto layout = merged_levels(recording, shapes, lane_budget, ""))
        return std::move(*layout);
    // Siblings of a real run seldom pass through the same states: alike then
    // means the same name, status and threads.
    const Shapes coarse = shapes_of(recording, false);
    if (auto layout = merged_levels(recording, coarse, lane_budget, " but for their states and adoptions"))
        return std::move(*layout);
    auto lanes = LaneBuilder(recording, coarse, {tree_height(recording), true}).take();
    const std::size_t count = lanes.size();
    return {std::move(lanes), folding_text(recording.processes.size(), count,
                                           "identical sibling subtrees folded, siblings alike but for their states and adoptions merged")};
}

} // namespace picture
