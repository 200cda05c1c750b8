// SPDX-License-Identifier: MIT
// How a run ended, as procscope tells its caller: its exit status (the command's,
// as a shell gives it, or procscope's own failure), and the line on standard
// error that says what went wrong, where something did.
#pragma once

#include "display/displays.h"

#include <cstddef>
#include <optional>
#include <string>

namespace procscope {

struct RunOutcome {
    bool attached = false;              // -p: a watched run, whose status is not procscope's to give
    std::optional<int> launch_error{};  // the command could not be run: the errno of the exec
    std::string program{};              // the command's program, as given (quoted)
    // A display failure that ended the run: its errno (ETIMEDOUT where the log's
    // reader took nothing more by the deadline), the display, and the bytes lost.
    int output_error = 0;
    std::string failed_display{};
    std::size_t unwritten = 0;
    std::optional<int> command_status{}; // the command's raw wait status, once it was reaped

    // A display failed: the first failure is the one told.
    void note(const Displays::Failure& failure);
};

// 128 + SIGPIPE where the log's reader went away, as a writer in a pipeline;
// 127 where the command was not found, 126 where it could not be run; 125 where procscope could not go on;
// else the command's status as a shell gives it (0 for a watched run).
int exit_code(const RunOutcome& outcome);
// The line for standard error, if one is due.
std::optional<std::string> outcome_message(const RunOutcome& outcome);
// Writes that line, if one is due, and returns the exit code.
int tell_the_caller(const RunOutcome& outcome);

} // namespace procscope
