// The plain-text record of a run, for lab reports and for tests. Each line starts
// with the time since the start, in seconds:
//
//   [   0.004] | This is the child process!         a line the command wrote
//   [   0.105] tree  created 2  alive 2  ...       the tree changed; its rows follow,
//     4242 cleavepair  paused, reading input         indented two spaces per level
//       4243 cleavepair  paused, reading input
//   [   0.731] event 4243 cleavepair: ended ...     something happened to a process
//   [  10.012] summary                             at the end, then one fact a line:
//     processes created: 2                           "  name: value"
#pragma once

#include "output_text.h"
#include "tracker.h"
#include "view.h"

#include <string>
#include <vector>

namespace procscope {

// Writes all of data to fd, resuming after short writes and signals; false if the
// fd would take no more (the reader went away).
bool write_all(int fd, std::string_view data);

class LogWriter {
public:
    LogWriter(int fd, Clock::time_point start);

    // A line of procscope's own, such as what it started.
    void note(const std::string& text);
    void output(std::string_view bytes);
    // Writes the events, then the tree if it differs from the last one written.
    void update(Tracker& tracker);
    // The rest of the output, the last tree and the summary.
    void finish(Tracker& tracker, int command_status, const ObserverCost& cost);

private:
    std::string stamp(Clock::duration since_start) const;
    std::string stamp() const { return stamp(Clock::now() - start_); }
    void write(const std::string& text);

    int fd_;
    Clock::time_point start_;
    OutputText text_;
    std::string last_tree_;
    bool broken_ = false; // the reader went away
};

} // namespace procscope
