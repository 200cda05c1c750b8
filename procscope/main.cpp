// SPDX-License-Identifier: MIT
// procscope: runs a command and shows its processes and threads live, beside its
// output, in the same terminal (or as a plain-text log).
//
// This front process stays in the user's session, so that the shell's job control
// sees procscope as one job, and only relays: it passes window-size changes and
// termination signals on to the observer it forks, and exits with the observer's
// exit code. The two follow each other: the observer learns of the front's death
// from a parent-death signal and of its stops from /proc, and the front, a child
// subreaper, gives the terminal back and kills what is left of the run if the
// observer is killed.
#include "display/screen.h"
#include "front_terminal.h"
#include "launch.h"
#include "observer.h"
#include "options.h"
#include "posix/io.h"
#include "sanitize.h"
#include "signals.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <exception>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

namespace {

// The observer keeps /proc files open for each process of the run; the command
// gets the limit back as its caller set it.
void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

[[noreturn]] void become_observer(const procscope::Settings& settings, procscope::Inheritance&& inherited,
                                  pid_t front)
{
    // The kernel tells the observer when the front process dies; if it already
    // has, the observer has nobody to work for.
    if (prctl(PR_SET_PDEATHSIG, procscope::signals::front_gone) != 0 || getppid() != front)
        _exit(procscope::procscope_failed);
    try {
        std::exit(procscope::observe(settings, std::move(inherited), front));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "procscope: %s\n", procscope::printable(error.what()).c_str()); // may name a path given
        std::exit(procscope::procscope_failed);
    }
}

// Kills and reaps everything of the run that came back here, for at most a few
// seconds; each process killed may hand on children of its own.
void kill_leftovers()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const pid_t pid : procfs::children(getpid()))
            kill(pid, SIGKILL);
        int status = 0;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped < 0)
            return; // no child left
        if (reaped == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a killed process takes a moment to end
    }
}

// The split screen takes the user's terminal: started in the background, it
// waits, stopped as any program that needs the terminal is, until the shell
// brings it to the foreground. False if nobody can (its process group is
// orphaned, and the stop signal does not stop it).
bool wait_for_the_terminal()
{
    for (pid_t foreground; (foreground = tcgetpgrp(STDIN_FILENO)) > 0 && foreground != getpgrp();) {
        kill(0, SIGTTOU);
        if (tcgetpgrp(STDIN_FILENO) != getpgrp())
            return false;
    }
    return true;
}

int relay_until_observer_ends(pid_t observer, const sigset_t& handled, const procscope::FrontTerminal& terminal)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&handled, &sig) != 0)
            continue;
        if (sig != SIGCHLD) {
            kill(observer, sig);
            continue;
        }
        int status = 0;
        if (waitpid(observer, &status, WNOHANG) != observer)
            continue;
        if (WIFSIGNALED(status)) {
            terminal.restore_all();
            kill_leftovers();
            // Nothing else can say it: the observer wrote no summary.
            std::fprintf(stderr, "procscope: its observer was killed by signal %d; what was left of the run was killed\n",
                         WTERMSIG(status));
        } else {
            terminal.restore_modes();
        }
        return procscope::signals::exit_code_of(status);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto closed = posix::open_missing_standard_fds();
    std::setlocale(LC_ALL, ""); // the user's character set, for the screen
    const auto parsed = procscope::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.settings) {
        std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    auto settings = *parsed.settings;
    // Without a terminal to draw on, the record is all there is to show.
    settings.log = settings.log || !isatty(STDOUT_FILENO);
    // A terminal ncurses cannot draw on gets the log instead, and is told why.
    if (std::string why; !settings.log && !procscope::Screen::can_draw(why)) {
        std::fprintf(stderr, "procscope: %s: writing the log instead of the split screen\n", why.c_str());
        settings.log = true;
    }
    if (settings.log && !settings.log_file && closed[STDOUT_FILENO]) {
        std::fputs("procscope: standard output is closed: nowhere to write the log (use --log=FILE)\n", stderr);
        return procscope::procscope_failed;
    }
    auto inherited = procscope::Inheritance::take(closed, !settings.log);
    procscope::signals::take_child_signal();
    raise_open_file_limit();

    if (!settings.log && !wait_for_the_terminal()) {
        std::fputs("procscope: the split screen needs the terminal, which another job has; use --log\n", stderr);
        return procscope::usage_error;
    }
    const procscope::FrontTerminal terminal(!settings.log);
    const sigset_t handled = procscope::signals::handled();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    // Orphans of the run come here if the observer is killed, to be cleaned up.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const pid_t front = getpid();
    const pid_t observer = fork();
    if (observer < 0) {
        std::perror("procscope: fork");
        return procscope::procscope_failed;
    }
    if (observer == 0)
        become_observer(settings, std::move(inherited), front);
    // What the command inherits is the observer's to hand on.
    inherited.let_go();
    return relay_until_observer_ends(observer, handled, terminal);
}
