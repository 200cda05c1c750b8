// SPDX-License-Identifier: MIT
// The run as a whole once it is over: the tree of every process that lived (the
// tracker's history and what is left), each once, with its program, its
// lifetime, how it ended and who reaped it, alike siblings folded as the live
// tree folds them; and where the run's time went, program by program. Both are
// plain data first (for any writer: text, or a machine-readable log), then lines.
#pragma once

#include "tracker.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace procscope {

// What --tree-at-end asks for: no tree, alike siblings folded (and rows past a
// limit cut, with a note of what was cut), or every process on a row of its own.
enum class TreeAtEnd { None, Folded, Full };

// The rows a folded end tree shows at most.
inline constexpr std::size_t end_tree_row_limit = 50;

// How a lifetime is known: from its start to its end both as they happened, or
// only as a bound (a start or an end found by a look at /proc), or not at all.
enum class LifetimeKnown { Exact, AtMost, AtLeast, NotKnown };

// One row of the end tree: a process, or alike siblings folded into one.
struct EndRow {
    int depth = 0;
    std::vector<pid_t> pids; // the processes it stands for, in creation order
    std::string name;        // printable
    bool name_as_last_seen = false; // the name a look last saw (see Process::name_as_last_seen)
    std::string command;     // the first one's command line, shell-quoted; empty when not read
    LifetimeKnown known = LifetimeKnown::Exact;
    // The shortest and longest lifetime among its processes, in seconds: what the
    // bound is where known says it is one (NotKnown: both 0).
    double shortest_seconds = 0;
    double longest_seconds = 0;
    bool still_there = false; // running, or a zombie, when the watch ended
    std::string lifetime;     // "lived 1.2 s", "lived at most 3.0 s", "lived 0.9 s to 1.3 s"
    std::string ending;       // "ended with status 0, reaped by its parent 4242 at once (within 0.3 ms of its end)"
    std::string marks;        // "  (adopted)"
};

struct EndTree {
    bool folded = false;
    std::size_t processes = 0;  // every process of the run
    std::vector<EndRow> rows;   // in tree order, each under its parent at its birth
    std::size_t rows_cut = 0;   // rows past the limit, not in rows
    std::size_t processes_cut = 0; // the processes those rows stand for
};

// The tree of every process the tracker knew; watch_ended is when the watch
// ended, for the lifetimes of those still running then. Empty for TreeAtEnd::None.
EndTree end_tree(const Tracker& tracker, TreeAtEnd mode, Clock::time_point watch_ended);
// Its first line ("676 processes in 14 rows, alike siblings folded"), then a line
// a row, indented two spaces a level, then the note of what was cut.
std::vector<std::string> end_tree_lines(const EndTree& tree);

// One program's share of the run: the processes that ran it (by command name).
struct ProgramTime {
    std::string name; // printable
    bool name_as_last_seen = false; // its processes ended unseen, named as the last look saw them
    std::size_t runs = 0;
    std::size_t lifetimes_known = 0; // of runs, those whose lifetime is known exactly
    double lifetime_seconds = 0;     // their lifetimes added up
    double longest_seconds = 0;
    std::size_t cpu_known = 0; // of runs, those whose CPU time was read at their end
    double cpu_seconds = 0;    // theirs added up
};

struct TimeSummary {
    std::vector<ProgramTime> most_run; // the programs run most, most first
    std::vector<ProgramTime> most_cpu; // the programs that used most CPU, most first
    std::size_t processes = 0;
    std::size_t cpu_known = 0; // processes whose CPU time is known
    double cpu_seconds = 0;    // theirs added up
    std::size_t most_alive = 0;
    double most_alive_after_seconds = 0; // when, after the command started (or the watch began)
    bool watched = false;                // a run watched with -p: it has no command of procscope's
};

// The programs of the run, top of each list at most top.
TimeSummary time_summary(const Tracker& tracker, std::size_t top = 5);
std::vector<std::string> time_summary_lines(const TimeSummary& summary);

} // namespace procscope
