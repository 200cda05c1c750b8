// SPDX-License-Identifier: MIT
// One run of a demo under test, in a session of its own.
//
// The test process is a child subreaper, so every orphan of the run is adopted by
// it; a DemoRun reaps the processes of its session that become its zombies and keeps
// their exit statuses. All waiting is polling of /proc against a deadline.
//
// A DemoRun accounts for every process it started: when it is destroyed, any process of
// its session still alive fails the test (unless the test already reported it), and
// then every one is killed and reaped.
#pragma once

#include "procfs/procfs.h"
#include "pty.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a wait may take before the test fails. Generous, because the largest
// runs (1024 processes) share a 2-core machine with the rest of the suite.
inline constexpr Clock::duration default_timeout = 60s;

enum class Input {
    Terminal,  // a pseudo-terminal the test types at
    EndOfFile, // /dev/null
    Pipe,      // a pipe holding Options::piped_input, then closed
    Closed,    // no fd 0 at all
};

enum class Output {
    Terminal, // the pseudo-terminal (line-buffered stdio)
    Pipe,     // a pipe (fully buffered stdio)
};

std::string to_string(Input input);
std::string to_string(Output output);

class PidsCgroup;

struct Options {
    Input input = Input::Terminal;
    std::string piped_input{}; // at most a pipe's capacity (64 KiB)
    Output output = Output::Terminal;
    std::vector<std::string> args{};        // after argv[0]
    std::vector<std::string> environment{}; // NAME=VALUE, added to the test's own
    const PidsCgroup* cgroup = nullptr;   // the run starts inside it
    std::optional<rlim_t> address_space_limit{}; // RLIMIT_AS, bytes
    std::optional<rlim_t> open_files_limit{};    // RLIMIT_NOFILE, soft and hard
    // Count as part of the run every descendant of the test process, not only the
    // run's session: for a program that starts sessions of its own (procscope,
    // tmux). Such a run should be the only one alive in its test but for short
    // helper runs, which it would otherwise count as its own.
    bool follow_descendants = false;
};

// One process of a run as /proc shows it.
struct Process {
    procfs::ProcessStat stat;
    procfs::Activity activity = procfs::Activity::Gone;

    pid_t pid() const { return stat.pid; }
    pid_t ppid() const { return stat.ppid; }
};

using Processes = std::vector<Process>;

// A process that this DemoRun reaped, with its raw wait status.
struct Reaped {
    pid_t pid = 0;
    int status = 0;
};

// Path of a demo program in the build.
std::string demo_path(const std::string& name);
// Path of one of the tests' own tools (tests/tools/), built beside the demos.
std::string tool_path(const std::string& name);

class DemoRun {
public:
    DemoRun(const std::string& program, Options options = {});
    ~DemoRun();
    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    pid_t leader() const { return leader_; }

    // The processes of the run now in /proc (zombies included), in pid order.
    // Reaps the run's zombies that are this process's children first.
    Processes processes();
    std::optional<Process> process(pid_t pid);

    // Polls until condition holds for the run's processes or the timeout passes.
    // Returns the processes the condition held for, or std::nullopt on time-out.
    using Condition = std::function<bool(const Processes&)>;
    std::optional<Processes> wait_until(const Condition& condition, Clock::duration timeout = default_timeout);

    // Waits until the run is settled, that is every process is paused, waiting,
    // sleeping, stopped or a zombie, and, if count is given, there are count of them.
    std::optional<Processes> wait_settled(std::optional<std::size_t> count = std::nullopt,
                                          Clock::duration timeout = default_timeout);

    // Polls until the text written so far satisfies condition.
    bool wait_for_output(const std::function<bool(const std::string&)>& condition,
                         Clock::duration timeout = default_timeout);

    // Waits until no process of the run is left, then collects the rest of its
    // output. On time-out the failure lists the processes still there.
    testing::AssertionResult ends_within(Clock::duration timeout = default_timeout);
    // From the start to the moment the last process was seen gone (after ends_within).
    Clock::duration elapsed() const { return ended_at_ - started_at_; }

    // Standard output and standard error so far (complete once the run is over).
    std::string output() const;
    std::string errors() const;

    const std::vector<Reaped>& reaped() const { return reaped_; }
    // The exit code of a process this DemoRun reaped, if it exited normally.
    std::optional<int> exit_code(pid_t pid) const;

    // Types text at the terminal (Input::Terminal only).
    void type(std::string_view text);
    // Typed input that no process has read yet.
    int unread_input() const;

    // Gives one Enter to target alone: waits until the run is settled, stops every
    // other paused process, types a newline, waits until target has read it, then
    // continues the others.
    void steer_keystroke(pid_t target);

    // Ends the run one keystroke at a time, always to a paused process none of whose
    // children is still alive, so that each process is seen as a zombie (with its
    // exit status) before its parent reaps it. Returns the exit code of every
    // process of the run, from /proc or from the harness's own reaping.
    std::map<pid_t, int> end_leaves_first();

private:
    void spawn(const std::string& program, const Options& options);
    void read_output(std::stop_token stop);
    void reap_children(const Processes& processes);
    Processes scan();
    bool group_is_empty() const;
    bool leader_reaped() const;
    void finish_output();
    void kill_everything();

    const Options options_;
    pid_t leader_ = -1;
    std::optional<Pty> pty_;
    posix::UniqueFd stdout_;
    posix::UniqueFd stderr_;

    mutable std::mutex output_mutex_;
    std::string output_;
    std::string errors_;
    std::atomic<bool> output_done_{false};
    std::jthread reader_;

    std::vector<Reaped> reaped_;
    Clock::time_point started_at_;
    Clock::time_point ended_at_;
    bool over_ = false;
    bool leftovers_reported_ = false;
};

// Processes of a run that show the given activity.
Processes with_activity(const Processes& processes, procfs::Activity activity);
// One thread of a process as /proc/PID/task shows it.
struct Thread {
    pid_t tid = 0;
    procfs::Activity activity = procfs::Activity::Gone;
};
std::vector<Thread> threads_of(pid_t pid);

// The children of pid among processes.
Processes children_of(const Processes& processes, pid_t pid);
// The activity of pid among processes (Gone when it is not there).
procfs::Activity activity_of(const Processes& processes, pid_t pid);
// The pids of the processes a run reaped, in the order it reaped them.
std::vector<pid_t> pids_reaped(const DemoRun& run);
// Whether every process of a run shows the given activity.
bool all_are(const Processes& processes, procfs::Activity activity);
// The run's processes, one per line, for failure messages.
std::string describe(const Processes& processes);

// The lines of text (what follows the last newline, if anything, is not a line).
std::vector<std::string> lines_of(const std::string& text);
// How many times needle occurs in text.
std::size_t occurrences(const std::string& text, const std::string& needle);

} // namespace harness
