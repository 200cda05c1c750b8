// SPDX-License-Identifier: MIT
#include "run_outcome.h"

#include "launch.h"
#include "options.h"
#include "signals.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace procscope {

void RunOutcome::note(const Displays::Failure& failure)
{
    // A non-zero errno means a failure is already held. The three fields below are copied
    // together, so they describe one and the same failure.
    if (output_error != 0)
        return;
    output_error = failure.error;
    failed_display = failure.name;
    unwritten = failure.unwritten;
}

// The order of the tests is the precedence: a failed exec outranks a display failure, which
// outranks the command's own status. A command that ended with 0 still gives a non-zero code if a
// display failed.
int exit_code(const RunOutcome& outcome)
{
    if (outcome.launch_error)
        return exec_failure_status(*outcome.launch_error);
    if (outcome.output_error == EPIPE)
        return 128 + SIGPIPE; // as a writer in a pipeline whose reader went away
    if (outcome.output_error != 0)
        return procscope_failed;
    // Tested before the status, since a watched run without a command_status would otherwise end
    // as procscope_failed.
    if (outcome.attached)
        return 0;
    return outcome.command_status ? signals::exit_code_of(*outcome.command_status) : procscope_failed;
}

std::optional<std::string> outcome_message(const RunOutcome& outcome)
{
    if (outcome.launch_error)
        return exec_failure_message(outcome.program, *outcome.launch_error);
    // Comes before the general case below, which would word ETIMEDOUT as a plain write error and
    // leave out the lost bytes.
    if (outcome.output_error == ETIMEDOUT)
        return "procscope: the log's reader took nothing more; its last " + std::to_string(outcome.unwritten) +
               " bytes are lost";
    if (outcome.output_error != 0 && outcome.output_error != EPIPE)
        return "procscope: cannot write " + outcome.failed_display + ": " + std::strerror(outcome.output_error);
    if (!outcome.attached && !outcome.command_status)
        return "procscope: the command's exit status was not seen";
    return std::nullopt;
}

int tell_the_caller(const RunOutcome& outcome)
{
    if (const auto message = outcome_message(outcome))
        std::fprintf(stderr, "%s\n", message->c_str());
    return exit_code(outcome);
}

} // namespace procscope
