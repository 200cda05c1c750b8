// SPDX-License-Identifier: MIT
// Timing whole runs. Each run is timed by a sampler process that is a child
// subreaper: it starts the command, and stops the clock when it has no
// descendant left, that is when the last process of the run has ended (daemons
// that the run starts included). Its children's resource usage gives the CPU time
// of every process of the run and the largest RSS of any of them. A run that
// outlives its time limit is killed, all of it, and reported as failed.
#pragma once

#include "posix/pty.h"
#include "posix/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// One timed run of a command.
struct Sample {
    double seconds = 0;
    double cpu_seconds = 0; // user and system time of every process of the run
    long peak_rss_kb = 0;
};

// Which of the command's standard streams are the terminal of a run that has one.
enum class AtTerminal {
    All,        // input, output and errors
    InputOnly,  // input; output and errors go to the files named
    OutputOnly, // output and errors; input is at end of file
};

// Who leads the session of a run that has a terminal.
enum class SessionLeader {
    Command, // the command itself, as a terminal emulator starts it
    Sampler, // the run's sampler, as a shell: the command is a job in the terminal's
             // foreground, so that when it ends before its children they are not hung up on
};

// How a run is started.
struct RunSetup {
    std::vector<std::string> argv;
    // Standard output and errors go here (input is at end of file), unless the run
    // has a terminal that takes them.
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    // The whole environment of the command; the bench's own when empty.
    std::vector<std::string> environment;
    // Run the command as the session leader on a new pseudo-terminal of this size
    // (its input, output and errors), whose output the bench reads and discards
    // as fast as it comes.
    std::optional<posix::WindowSize> terminal;
    AtTerminal at_terminal = AtTerminal::All; // with a terminal: which streams it is
    SessionLeader session_leader = SessionLeader::Command;
    std::chrono::seconds time_limit{300};
};

// What came of a run: a sample, or why there is none.
struct Outcome {
    Sample sample;
    std::string failure; // empty when the run went well
    // The command's wait status, once its sampler reaped it.
    std::optional<int> command_status;
    bool timed_out = false;
    // When the last process of the run was reaped (none: no report came).
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool ok() const { return failure.empty(); }
};

// A run under way. The bench can look at its processes meanwhile (they are all
// descendants of the sampler), and waits for it to end in every case: the
// destructor waits too, and the run's time limit bounds that wait.
class StartedRun {
public:
    using Clock = std::chrono::steady_clock;

    explicit StartedRun(const RunSetup& setup);
    ~StartedRun();
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;

    // The process that times the run; the command is its child.
    pid_t sampler() const { return sampler_; }
    // Waits until the run has ended or `until` has come, reading its terminal
    // (if it has one) meanwhile. True once the run has ended.
    bool wait_until(Clock::time_point until);
    // Waits for the end, and says how the run went.
    Outcome outcome();
    // Writes bytes to the run's terminal, as typed keys (a run with a terminal only).
    void type(std::string_view bytes);

    // What the sampler sends back when the run has ended.
    struct Report {
        Sample sample;
        int command_status = 0;
        bool command_reaped = false;
        bool timed_out = false;
        Clock::time_point ended{}; // when the last process was reaped
    };

private:
    RunSetup setup_;
    posix::UniqueFd result_;
    posix::UniqueFd terminal_master_;
    pid_t sampler_ = -1;
    bool ended_ = false;
    std::optional<Report> report_; // empty after the end if the sampler sent none
};

Outcome try_run(const RunSetup& setup);
// As try_run, but throws std::runtime_error naming the command when it failed.
Sample run_once(const RunSetup& setup);
Sample run_once(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null");

// The bench's environment with these variables set (NAME=VALUE) and these removed.
std::vector<std::string> environment_with(const std::vector<std::string>& set, const std::vector<std::string>& removed);

// The command line as a person would type it, for messages.
std::string command_line(const std::vector<std::string>& argv);

} // namespace bench
