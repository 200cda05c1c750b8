// procscope follows its run with ptrace, for fork, clone and exit events only (no
// system call is stopped), the way strace -f counts processes. Every other stop is
// passed on unchanged: a signal is delivered as if nobody watched, and a stopped
// process stays stopped until it is continued.
#pragma once

#include "tracker.h"

#include <optional>

namespace procscope {

// Attaches to pid, which must be a child that has not yet run the command.
// Returns false where the system does not allow tracing.
bool attach(pid_t pid);

// Handles every pending child event: trace stops, and the ends of tasks, which it
// tells apart as reaped by procscope or only reported to it as their tracer.
// Returns false once procscope has no child left, which is when the run is over.
bool handle_child_events(Tracker& tracker, std::optional<int>& command_status);

} // namespace procscope
