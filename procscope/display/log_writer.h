// SPDX-License-Identifier: MIT
// The plain-text record of a run, for lab reports, pipelines and tests. Each entry
// starts with the time since the start, in seconds, from one monotonic clock,
// stamped when procscope saw what it tells (an event the kernel timed, when it
// happened, but never before the entry above); entries are written in order:
//
//   [   0.000] started cleavepair as 4242 (events: ptrace)   the command runs
//   [   0.004] | This is the child process!         a line the command wrote (a line
//                                                  without its newline is written
//                                                  as it stands once the command
//                                                  waits for input)
//   [   0.004] event 4243 cleavepair: created by 4242   something happened to a process
//   [   0.105] tree  created 2  alive 2  ...       the tree changed; its rows follow,
//     4242 cleavepair  paused, reading input         indented two spaces per level
//       4243 cleavepair  paused, reading input
//   [  10.012] history  2 processes in 2 rows, alike siblings folded
//     4242 cleavepair  lived 10.0 s, ended ...       at the end, every process that
//       4243 cleavepair  lived 2.1 s, ended ...      lived, under its parent at its birth
//   [  10.012] time  where the run's time went      the programs that ran most and
//     ran most: cleavepair 2 times, ...              used most CPU, one fact a line
//   [  10.012] summary                             then the summary, one fact a line:
//     processes created: 2                           "  name: value"
//
// The log grows with what happened: every event is an entry, and a tree is
// written when it changed, at most once a second. A large tree (over 4 KiB) is
// written again only once the log has grown by its size since the last one, or
// 10 s have passed, so that snapshots never make up most of the log; the last
// tree is always written at the end.
#pragma once

#include "display.h"
#include "end_tree.h"
#include "line_renderer.h"
#include "posix/out_queue.h"

#include <optional>
#include <string>
#include <utility>

namespace procscope {

class LogWriter final : public Display {
public:
    // Writes to fd, which it does not own and which should not block (a
    // posix::nonblocking_copy); start is the run's time zero; file is the path
    // of the log, none for standard output; tree_at_end, what the end of the
    // run shows of its whole tree.
    LogWriter(int fd, Clock::time_point start, std::string file = {}, TreeAtEnd tree_at_end = TreeAtEnd::Folded)
        : out_(fd), start_(start), file_(std::move(file)), tree_at_end_(tree_at_end)
    {
    }
    std::string name() const override;

    void started(const RunInfo& run) override;
    void output(std::string_view bytes) override;
    void changed(const Change& change) override;
    void refresh(const Tracker& tracker) override;
    void finish(const Tracker& tracker, const std::vector<std::string>& summary) override;
    int write_error() const override { return out_.error(); }
    std::size_t waiting() const override { return out_.waiting(); }
    int fd() const override { return out_.fd(); }
    void flush() override { out_.flush(); }

private:
    std::string stamp(Clock::time_point at);
    void write(const std::string& text);
    static bool waits_for_input(const Tracker& tracker);
    // Writes the tree if it changed; unless forced, a large one waits its turn.
    void write_tree(const Tracker& tracker, bool forced);

    posix::OutQueue out_; // written to the log but not yet taken by it
    Clock::time_point start_;
    Clock::time_point last_stamp_{};
    pid_t self_ = 0;
    LineRenderer lines_;
    std::uint64_t written_version_ = 0; // the tracker's version the last tree showed
    std::string last_tree_;
    // The tree as last put into words, and the tracker's version it shows: a tree
    // that waits for its turn is not put into words again at every tick.
    std::string built_tree_;
    std::optional<std::uint64_t> built_version_;
    std::size_t written_since_tree_ = 0; // bytes of other entries since the last tree
    bool output_since_refresh_ = false;  // the command wrote since the last tick
    Clock::time_point last_tree_at_{};
    std::string file_; // empty for standard output
    TreeAtEnd tree_at_end_;
    bool watched_ = false;           // a process watched with -p, not a command
    bool told_left_behind_ = false;  // the note that processes outlived the command is written
};

} // namespace procscope
