// SPDX-License-Identifier: MIT
// The whole run written as a Chrome Trace Event Format file, as it goes, for
// Perfetto's UI, chrome://tracing, DevTools' Performance panel and
// procscope-picture: every process a process track with its states as slices
// and its life as one slice, its further threads as thread tracks, a flow from
// each parent to each child it forked, and instants for its creation, runs of
// programs, adoptions, ends and reapings. docs/trace-format.md describes the
// events used. The file is valid JSON however the run ends: it is closed by
// finish, or, on any other way out, when the recorder is destroyed.
#pragma once

#include "display.h"
#include "event_text.h"
#include "recorded_states.h"

#include "posix/unique_fd.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace procscope {

// The state a recording gives a process doing this.
recorded::State recorded_state(procfs::Activity activity);

class Recorder final : public Display {
public:
    // Creates (or empties) the file at path; throws std::system_error if it cannot.
    Recorder(const std::string& path, Clock::time_point start);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void started(const RunInfo& run) override;
    void output(std::string_view) override {}
    void changed(const Change& change) override;
    // At each tick what was recorded goes to the file: a run that is killed
    // leaves its events up to the last tick.
    void refresh(const Tracker&) override { flush(); }
    void finish(const Tracker& tracker, const std::vector<std::string>& summary) override;
    int write_error() const override { return error_; }
    std::string name() const override { return name_; }

private:
    // What is open of a process until its end: its life and its state now.
    struct Open {
        double born = 0;
        std::optional<recorded::State> state; // none until a look (or its end) tells
        std::string state_words;
        long call = -1;
        double state_since = 0;
        std::unordered_map<pid_t, double> threads; // tid -> since
    };
    double micros(Clock::time_point at) const;
    void event(const EventText& event);
    void on_created(const Change& change, double at);
    void on_state(const Process& process, double at);
    void close_state(pid_t pid, double at);
    void on_reaped(const Change& change, double at);
    void write_reaped(const Process& process, std::optional<pid_t> reaper, const std::optional<int>& status, double at, bool exact,
                      double earliest);
    // From `from` on, what the process did is not known (its reaping was found late).
    void state_not_known(pid_t pid, double from);
    // Its life's slice, with facts (its end's) in its arguments.
    void close_process(const Process& process, double at, EventText facts);
    void write_thread(pid_t pid, pid_t tid, double since, double at);
    void write_fork(pid_t parent, pid_t child, long order, double at);
    void close_file(nlohmann::json other);
    void flush();

    Clock::time_point start_;
    posix::UniqueFd file_;
    std::string buffer_;
    bool first_ = true;
    bool closed_ = false;
    int error_ = 0;
    pid_t self_ = 0;
    nlohmann::json run_{};
    nlohmann::json start_time_{}; // ts 0 on the wall clock, for otherData
    std::unordered_map<pid_t, Open> open_;
    std::string name_; // for messages
};

} // namespace procscope
