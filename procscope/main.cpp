// procscope: runs a command and shows its processes and threads live, beside its
// output, in the same terminal (or as a plain-text log).
//
// This process stays in the user's session and only relays: it passes window-size
// changes and termination signals on to the observer it forks, gives the terminal
// back as it found it, and exits with the observer's exit code.
#include "observer.h"
#include "options.h"
#include "signals.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace {

// The observer keeps three /proc files open per process of the run.
void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto parsed = procscope::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.settings) {
        std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    auto settings = *parsed.settings;
    settings.log = settings.log || !isatty(STDOUT_FILENO);
    raise_open_file_limit();

    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    const sigset_t handled = procscope::signals::handled();
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);

    const pid_t observer = fork();
    if (observer < 0) {
        std::perror("procscope: fork");
        return 1;
    }
    if (observer == 0) {
        try {
            std::exit(procscope::observe(settings, original));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "procscope: %s\n", error.what());
            std::exit(1);
        }
    }

    int code = 1;
    for (;;) {
        int sig = 0;
        if (sigwait(&handled, &sig) != 0)
            continue;
        if (sig != SIGCHLD) {
            kill(observer, sig);
            continue;
        }
        int status = 0;
        if (waitpid(observer, &status, WNOHANG) == observer) {
            code = procscope::signals::exit_code_of(status);
            break;
        }
    }
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return code;
}
