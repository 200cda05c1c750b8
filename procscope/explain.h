// SPDX-License-Identifier: MIT
// "Why is it in this state?": a process of the run and what procscope knows of
// it, put into a sentence a student can follow. Only facts the tracker holds go
// in; a figure known only as a bound (an end or a change found by a look at
// /proc) is said as a bound, and what is not known is not guessed.
#pragma once

#include "tracker.h"

#include <sys/types.h>

#include <string>

namespace procscope {

// Why the process with this pid is in the state it is, as of now: "zombie for
// 3.2 s: it ended with status 0 and its parent 1234 (bash) has not reaped it
// since", "blocked in read on its standard input: it waits for input, such as a
// line you type". A process of the run that is gone is told as it ended; a pid
// the run never had says so. Moments are given in seconds after the command
// started.
std::string explain(const Tracker& tracker, pid_t pid, Clock::time_point now);

} // namespace procscope
