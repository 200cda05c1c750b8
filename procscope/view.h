// The run's process tree as rows of text, for the screen and for the log.
#pragma once

#include "tracker.h"

#include <string>
#include <vector>

namespace procscope {

struct Row {
    int depth = 0;
    std::size_t count = 1; // more than 1: identical sibling subtrees folded into this row
    const TrackedProcess* process = nullptr;
};

// The processes in tree order: each after its parent, siblings in creation order.
// Processes whose parent is not part of the run (the started command, and orphans
// adopted by procscope) are the top level. With fold set, identical sibling
// subtrees (same names, states, thread counts and marks) share one row.
std::vector<Row> tree_rows(const std::map<pid_t, TrackedProcess>& processes, bool fold);

// What a process is doing, in words.
std::string state_in_words(procfs::Activity activity);

// One row without its indentation: "4242 cleavetree  paused, reading input".
std::string row_text(const Row& row);

// The tally in one line: "created 15  alive 15  zombies 0  ended 0  adopted 0  most alive 15".
std::string tally_line(const Tally& tally);

// What watching cost procscope itself.
struct ObserverCost {
    double cpu_seconds = 0;  // user and system time of the observer
    double wall_seconds = 0; // from the start to the end of the run
};

// The summary at the end of a run, one fact a line.
std::vector<std::string> summary_lines(const Tally& tally, int command_status, const ObserverCost& cost);

} // namespace procscope
