// SPDX-License-Identifier: MIT
// The picture's lanes: one per process, or one per set of sibling processes
// folded together when there are too many to draw legibly.
//
// Two processes are identical when they have the same name, exit status, sequence
// of states (times ignored), thread count and adoptions, and their children are
// identical one by one. Identical sibling subtrees fold into one lane, largest
// first, only as many as it takes to stay within the lane budget. Where even that
// is not enough, siblings alike in themselves (all but their children) are merged
// too, from the top of the tree down, as few levels as it takes; their children
// then share the merged lane's sub-lanes.
#pragma once

#include "recording.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace picture {

enum class Fold {
    None,      // one process
    Identical, // identical sibling subtrees
    Merged,    // siblings alike in themselves whose subtrees differ
};

struct Lane {
    std::vector<std::size_t> members; // process indices in creation order; the first is drawn
    int depth = 0;                    // 0 for the command and other top-level processes
    std::optional<std::size_t> parent; // the lane of the members' parents
    Fold fold = Fold::None;
};

struct Layout {
    std::vector<Lane> lanes; // in drawing order: each after its parent, siblings by creation
    std::string folding;     // how the lanes were folded, in words; empty when they were not
};

// More lanes than this are not drawn legibly in one picture.
inline constexpr std::size_t default_lane_budget = 150;

Layout lay_out(const Recording& recording, std::size_t lane_budget = default_lane_budget);

} // namespace picture
