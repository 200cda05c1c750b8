// SPDX-License-Identifier: MIT
// The run in words and rows, for every display: what a process is doing, what
// happened to it, the tree as rows (alike subtrees folded), the tally and the
// summary. Every text of the run passes the sanitizer here.
#pragma once

#include "tracker.h"

#include <time.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace procscope {

struct Row {
    int depth = 0;
    const Process* process = nullptr;
    // The processes this row stands for: more than one where identical sibling
    // subtrees are folded into it (process is the first of them).
    std::vector<pid_t> pids;
    // What the processes of the row use together, where known for each of them
    // (a share of one CPU between the last two looks, resident memory at the last).
    std::optional<double> cpu_share{};
    std::optional<std::uint64_t> resident_bytes{};
};

// The processes in tree order: each after its parent, siblings in creation order.
// Processes whose parent is not part of the run (the command, and orphans adopted
// by procscope) are the top level. With fold set, identical sibling subtrees
// (same names, states, thread counts and marks) share one row. The work is linear
// in the number of processes, however deep the tree.
std::vector<Row> tree_rows(const Tracker& tracker, bool fold);

// The folding behind tree_rows, for any tree (the live one, the run's history):
// each node with its parent's index (none at the top), its creation order among
// its siblings, and what must be alike for two nodes to fold (fold_key). With
// fold set, sibling subtrees alike node for node share one row.
struct TreeNode {
    std::optional<std::size_t> parent;
    std::uint64_t order = 0;
    std::string key;
};
struct FoldedRow {
    int depth = 0;
    std::vector<std::size_t> nodes; // the nodes it stands for, the first the one it shows
};
std::vector<FoldedRow> fold_rows(const std::vector<TreeNode>& nodes, bool fold, bool merge_children = false);
// A fold key of fields, each with its length before it, so that no two keys
// differ only in where one field ends.
std::string fold_key(std::initializer_list<std::string> fields);

// What a process is doing, in words: "paused, reading input", "blocked in accept4".
std::string state_in_words(procfs::Activity activity, long call = -1);
// The name of a system call of this machine ("syscall 999" when it has none).
std::string syscall_name(long number);

// A wait status in words: "status 0", "killed by signal 9".
std::string describe_status(int status);
// How a process ended: "ended with status 0", "killed by signal 9", or
// "ended (its status was not seen)".
std::string ending_in_words(const std::optional<int>& status);
// Once the command (or the process watched with -p) has ended while processes of
// the run live on: "the command ended with status 0; 2 processes of the run still
// live", "watched process ended with status 0; 2 left, still watched".
std::optional<std::string> left_behind_in_words(const Tracker& tracker, bool watched);

// The indentation of a row at this depth: two spaces a level, down to a depth
// past which the level is written as a number instead, so that the rows of a
// tree thousands deep stay short.
std::string indentation(int depth);

// One row without its indentation: "4242 cleavetree  paused, reading input  cpu 0%  mem 1.2 MiB".
std::string row_text(const Row& row);

// A row's resources as a short column: "cpu 12%  mem 3.4 MiB". A share above 0
// that rounds to none is "<1%"; a figure not known is left out ("mem 1.2 MiB"
// for a process looked at once, which has no share yet).
std::string resources_in_words(const std::optional<double>& cpu_share, const std::optional<std::uint64_t>& bytes);

// What a row adds after the state: "  (adopted)", "  (taken over by 1)", and a
// set-ID program run without its privilege.
std::string marks_in_words(const Process& process);

// A row in parts, for a display that lays them out itself (the split screen).
struct RowParts {
    std::string label;   // "4242 cleavetree", or "3*[cleavetree]" for a folded row
    std::string pids;    // a folded row's pids: "4300-4307, 4310"; empty otherwise
    std::string state;   // "paused, reading input"
    std::string details; // ", 11 threads (...)  (adopted)"
    std::string age;     // time since the process started: "12s", "3m04s"
    std::string resources; // "cpu 12%  mem 3.4 MiB", as resources_in_words
    std::string command; // its command line, shell-quoted; empty when not read
};
// command_lines puts the command line in the label's place.
RowParts row_parts(const Row& row, bool command_lines);

// A process's command name as every display shows it: made printable.
std::string name_in_words(const std::string& name);
// Pids as runs and single ones, as much as fits in width: "4300-4307, 4310 and 5 more"
// (the pids left out, counted one by one).
std::string pid_list(std::vector<pid_t> pids, std::size_t width);
// A command line as /proc/PID/cmdline gives it (NUL-separated): its words.
std::vector<std::string> command_words(const std::string& cmdline);
// A process's command line (as /proc/PID/cmdline gives it) shell-quoted.
std::string command_line_in_words(const std::string& cmdline);
// The time since a process started, from its start in clock ticks after boot.
std::string age_in_words(std::optional<std::uint64_t> start_ticks);
// The same at boot_now, a CLOCK_BOOTTIME reading.
std::string age_in_words(std::optional<std::uint64_t> start_ticks, const timespec& boot_now);

// A span of time as the log gives it: "0.3 ms", "502 ms", "10.0 s".
std::string span_in_words(Clock::duration span);

// What is known of a process's reaping: by whom, and how long after its end (a
// least and a most, equal where the moment is known). For a row that stands for
// several processes alike, the least of their leasts and the most of their mosts.
struct ReapingFacts {
    std::string by;                 // reaper_in_words
    bool exited = false;            // its end was learnt before its reaping
    bool end_found_by_look = false; // that end was found by a look at /proc
    bool at_the_latest = false;     // the reaping was found by a look: no earliest moment
    Clock::duration least{};
    Clock::duration most{};
    bool end_bounded = false; // its end's report came late: the end is known only within a bound
};
// Who reaped a process, as ReapingFacts::by says it: "procscope", "its parent
// 4242", or "the kernel (its parent 4242 ignores SIGCHLD)".
std::string reaper_in_words(pid_t reaper, bool by_kernel, pid_t self);
// Which of the ways of telling a reaping the facts call for.
enum class ReapingKind { Found, EndNotSeen, AfterLookAtLeast, AfterLookWithin, AtOnce, AsZombie, Late };
ReapingKind reaping_kind(const ReapingFacts& facts);
// ", reaped by its parent 4242 at once (within 0.3 ms of its end)", as the events say it.
std::string reaping_in_words(const ReapingFacts& facts);

// A change in words, for a display's list of events: "4243 cleavepair: ended with
// status 0, reaped by its parent 4242". Nothing for the changes told by the tree
// itself (states, threads).
std::optional<std::string> change_in_words(const Change& change, pid_t self);

// The tally in one line: "created 15  alive 15  zombies 0  ended 0  adopted 0  most alive 15".
std::string tally_line(const Tally& tally);
// Whether the run is stopped: a stopped process in the foreground of the command's
// terminal, what F9 continues (a job stopped inside the command's own shell is
// not), or where that terminal is not procscope's (-p), any stopped process.
bool run_is_stopped(const Tracker& tracker);

// What watching cost procscope itself.
struct ObserverCost {
    double cpu_seconds = 0;  // user and system time of the observer
    double wall_seconds = 0; // from the start to the end of the run
    std::size_t samples = 0; // looks at /proc
};

struct SourceFacts {
    std::string name; // "connector", "ptrace", "sample"
    bool exact = true;
    std::string why{}; // why a better one is not used, if one is not
    std::string reapings_why{}; // why the kernel does not tell each reaping when it happens, if it does not
};

// What the log's first line, the screen's header and the summary say of how the
// run was watched: "ptrace" or "sample (not exact: processes and threads that lived less than
// a tenth of a second may be missing)".
std::string source_in_words(const SourceFacts& source, const Tally& tally);
// How the run's reapings were learnt, for the summary: seen as they happened or found later.
std::string reapings_in_words(const Tally& tally, const SourceFacts& source);

// The summary at the end of a run, one "name: value" fact a line.
// found_running: for a run watched with -p (no command of procscope's), the
// processes already running when the watch began.
// ended_by: why procscope ended the run (F10, a signal to procscope), where it did.
std::vector<std::string> summary_lines(const Tally& tally, std::optional<int> command_status, const SourceFacts& source,
                                       const ObserverCost& cost, std::optional<std::size_t> found_running = std::nullopt,
                                       const std::string& ended_by = {});

// A command line, each word shell-quoted where it needs to be: ls -l 'my file'.
std::string quoted_command(const std::vector<std::string>& words);

} // namespace procscope
