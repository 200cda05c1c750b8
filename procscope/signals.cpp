// SPDX-License-Identifier: MIT
#include "signals.h"

#include <sys/wait.h>

#include <algorithm>

namespace procscope::signals {

// Builds the signal sets and dispositions procscope runs with, and undoes them for the command.
// ignored_now must run before ignore_in_observer or take_child_signal, because restore_for_command
// later relies on the set it saved. The handled sets only name signals; blocking them is left to
// the caller.
sigset_t handled()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (const int sig : relayed)
        sigaddset(&set, sig);
    return set;
}

sigset_t observer_handled()
{
    sigset_t set = handled();
    sigaddset(&set, front_gone);
    return set;
}

bool ends_the_run(int sig)
{
    return sig != SIGWINCH && std::find(relayed.begin(), relayed.end(), sig) != relayed.end();
}

void ignore_in_observer()
{
    for (const int sig : ignored)
        signal(sig, SIG_IGN);
}

sigset_t ignored_now()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kept_for_command) {
        struct sigaction action {};
        // A null new action only queries; a failed query leaves the signal out, so it is later
        // restored to default.
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

void take_child_signal()
{
    signal(SIGCHLD, SIG_DFL);
}

void restore_for_command(const sigset_t& mask, const sigset_t& caller_ignored)
{
    // Ignored dispositions survive exec, so each is reset explicitly.
    for (const int sig : kept_for_command)
        signal(sig, sigismember(&caller_ignored, sig) == 1 ? SIG_IGN : SIG_DFL);
    // Unblocked last, so a pending signal meets the restored disposition.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

int exit_code_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    // Death by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 1;
}

} // namespace procscope::signals
