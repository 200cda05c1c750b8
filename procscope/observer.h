// SPDX-License-Identifier: MIT
// The part of procscope that runs the command and watches it.
//
// It leads a session of its own whose controlling terminal is a new pty, as a
// shell does: the command runs there in its own foreground process group, so
// Ctrl-C and Ctrl-D act as at any terminal, and the command's processes can outlive
// it without the terminal hanging up on them. It is also the run's child subreaper,
// so every orphan of the run comes back to it, and it follows the run through the
// best event source the system allows.
#pragma once

#include "launch.h"
#include "options.h"

namespace procscope {

// Returns procscope's exit code: the command's exit status, or 128 + the signal
// that killed it. inherited is what the command inherits from procscope's caller;
// front is procscope's front process, whose stops the observer follows.
int observe(const Settings& settings, Inheritance&& inherited, pid_t front);

} // namespace procscope
