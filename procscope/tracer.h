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

enum class ChildEvents {
    Handled,      // none is pending any more
    More,         // the batch is done, more are pending
    NoneLeft,     // procscope has no child left: the run is over
};

// Handles up to `batch` pending child events: trace stops, and the ends of tasks,
// which it tells apart as reaped by procscope or only reported to it as their
// tracer. The batch is kept small so that the command's output is read between
// batches: a traced writer blocked on a full terminal is interrupted by any signal,
// even an ignored SIGCHLD, and its line would then be written in two pieces.
ChildEvents handle_child_events(Tracker& tracker, std::optional<int>& command_status, int batch = 64);

} // namespace procscope
