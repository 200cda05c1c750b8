// SPDX-License-Identifier: MIT
// procscope's signal policy, in one place: which signals the front process passes
// on to the observer, which the observer takes through its signalfd, which it
// ignores, what the command gets back before it runs its program, and how a wait
// status becomes an exit code.
#pragma once

#include <signal.h>

#include <array>

namespace procscope::signals {

// Passed on by the front process to the observer: a resize, and the signals that
// tell procscope to stop (which end the run as a closed terminal would).
inline constexpr std::array relayed = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Sent to the observer by the kernel when the front process dies (the parent
// death signal), so that the observer never outlives it.
inline constexpr int front_gone = SIGUSR1;

// The relayed signals and SIGCHLD: blocked in both processes, and read by the
// front process with sigwait; the observer's signalfd also takes front_gone.
sigset_t handled();
sigset_t observer_handled();

// Whether a relayed signal tells procscope to end the run.
bool ends_the_run(int sig);

// Ignored by the observer, which writes to terminals it does not control.
inline constexpr std::array ignored = {SIGPIPE, SIGTTOU, SIGTTIN};
void ignore_in_observer();

// The signals whose disposition procscope changes: the ignored ones, and SIGCHLD,
// which procscope needs at its default (a caller may have ignored it, and then
// no child's end would be told to procscope).
inline constexpr std::array kept_for_command = {SIGPIPE, SIGTTOU, SIGTTIN, SIGCHLD};

// Which of kept_for_command this process ignores now: at procscope's start, those
// its caller ignored, which the command inherits ignored as it would alone.
sigset_t ignored_now();

// SIGCHLD back to its default, for procscope's own processes.
void take_child_signal();

// In the command's child before exec (async-signal-safe): each of
// kept_for_command back to what the caller had (ignored only those in
// caller_ignored) and the signal mask back to what the user's shell gave.
void restore_for_command(const sigset_t& mask, const sigset_t& caller_ignored);

// procscope's exit code for a wait status: the exit status, or 128 + the signal
// that killed it, as a shell reports it.
int exit_code_of(int wait_status);

} // namespace procscope::signals
