// SPDX-License-Identifier: MIT
// The record of a run for scripts: JSON Lines, one object a line, each a fact
// about the run in fixed fields, never a sentence to take apart. It is written
// from the same tracker state and the same changes as the text log, in the same
// order: a "start" object, then one object per event (a process created, a
// program run, an end, a reaping, a thread, an adoption, a line of output), a
// "left_behind" object once the command has ended with processes still alive,
// and a "summary" object of numbers at the end. docs/json-log.md describes every
// field; its "version" (in the "start" object) grows when a field changes
// meaning or goes away.
//
// Every object has the same keys: time, kind, pid, ppid, tid, name, name_bytes,
// argv, argv_bytes, status, signal, wait_status, reaper, source, exact, earliest
// (null where they do not apply), and some kinds a few more. A figure procscope
// knows only as a bound is given as one: "exact": false with "earliest" (null
// when no earlier bound is known) below "time", and a zombie's time as "min" and
// "max". Names and words are shown as every display shows them (printable: every
// control character an escape, invalid UTF-8 as U+FFFD), and where that is not
// the program's own bytes, the bytes follow in hex.
#pragma once

#include "display.h"
#include "end_tree.h"
#include "line_renderer.h"
#include "posix/out_queue.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace procscope {

// The version of the objects' fields, written in the "start" object.
inline constexpr int json_log_version = 1;

class JsonLogWriter final : public Display {
public:
    // Writes to fd, which it does not own and which should not block (a
    // posix::nonblocking_copy); start is the run's time zero; file is the path
    // of the log, none for standard output.
    // tree_at_end: what the end of the run tells of its whole tree (a "history"
    // object and a "time" object before the summary, unless none).
    JsonLogWriter(int fd, Clock::time_point start, std::string file = {}, TreeAtEnd tree_at_end = TreeAtEnd::Folded);
    std::string name() const override;

    void started(const RunInfo& run) override;
    void output(std::string_view bytes) override;
    void changed(const Change& change) override;
    void refresh(const Tracker& tracker) override;
    void ended_by_procscope(const std::string& why) override { ended_by_ = why; }
    void finish(const Tracker& tracker, const std::vector<std::string>& summary) override;
    int write_error() const override { return out_.error(); }
    std::size_t waiting() const override { return out_.waiting(); }
    int fd() const override { return out_.fd(); }
    void flush() override { out_.flush(); }

private:
    // The run's whole tree and where its time went, each as one object.
    void write_history(const Tracker& tracker, Clock::time_point now);
    // An object of this kind at this time, with every fixed field null.
    nlohmann::ordered_json entry(std::string_view kind, Clock::time_point at) const;
    double seconds(Clock::time_point at) const;
    void write(const nlohmann::ordered_json& entry);
    void write_output_line(const std::string& line);
    static bool waits_for_input(const Tracker& tracker);
    // Whether a process was found already running when a watch with -p began,
    // rather than created during the run.
    bool found_at_the_start(const Change& change) const;

    posix::OutQueue out_; // written to the log but not yet taken by it
    Clock::time_point start_;
    std::string file_; // empty for standard output
    pid_t self_ = 0;
    bool watched_ = false; // a process watched with -p, not a command
    Clock::time_point started_at_{};
    SourceFacts source_;
    std::size_t found_running_ = 0; // processes found running at the start of a watch
    LineRenderer lines_;
    bool output_since_refresh_ = false;
    std::string ended_by_; // why procscope ended the run, where it did
    bool told_left_behind_ = false;
    TreeAtEnd tree_at_end_;
};

} // namespace procscope
