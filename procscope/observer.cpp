#include "observer.h"

#include "log_writer.h"
#include "screen.h"
#include "tracer.h"
#include "tracker.h"
#include "unique_fd.h"
#include "view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace procscope {
namespace {

using procfs::UniqueFd;

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr auto tick = std::chrono::milliseconds(100); // at most 10 samples and redraws a second

struct Pty {
    UniqueFd master;
    UniqueFd slave; // procscope's own, held for the whole run
};

// The size the command's terminal reports; the kernel tells its foreground group.
void set_window_size(const Pty& pty, PaneSize size)
{
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.columns;
    ioctl(pty.master.get(), TIOCSWINSZ, &window);
}

Pty open_controlling_pty(bool echo, PaneSize size)
{
    Pty pty;
    pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master || grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0)
        fail("open a pseudo-terminal");
    char name[128];
    if (ptsname_r(pty.master.get(), name, sizeof name) != 0)
        fail("ptsname_r");
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave || ioctl(pty.slave.get(), TIOCSCTTY, 0) != 0)
        fail(std::string("make ") + name + " the controlling terminal");
    termios modes{};
    tcgetattr(pty.slave.get(), &modes);
    if (!echo)
        modes.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    tcsetattr(pty.slave.get(), TCSANOW, &modes);
    set_window_size(pty, size);
    return pty;
}

// The user's terminal in raw input mode for as long as procscope reads it, so that
// each key goes on to the command's terminal at once; output stays as it was.
class RawInput {
public:
    RawInput()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawInput()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

PaneSize terminal_size(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        return {size.ws_row, size.ws_col};
    return {};
}

// Starts the command on the pty in a process group of its own, in the foreground.
// The child waits on a pipe until it is in place and traced, then runs the command.
pid_t start_command(const Settings& settings, const Pty& pty, const sigset_t& command_signals, bool& traced)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        fail("pipe2");
    UniqueFd go_read(go[0]);
    UniqueFd go_write(go[1]);
    std::vector<std::string> argv_strings = settings.command;
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        go_write.reset();
        char byte;
        while (::read(go_read.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        for (const int sig : {SIGPIPE, SIGTTOU, SIGTTIN})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &command_signals, nullptr);
        setpgid(0, 0);
        dup2(pty.slave.get(), 0);
        dup2(pty.slave.get(), 1);
        dup2(pty.slave.get(), 2);
        close_range(3, ~0U, 0);
        execvp(argv[0], argv.data());
        const char* reason = strerror(errno);
        dprintf(2, "procscope: cannot run %s: %s\n", argv[0], reason);
        _exit(127);
    }
    setpgid(pid, pid);
    tcsetpgrp(pty.slave.get(), pid);
    traced = attach(pid);
    return pid;
}

// Once procscope's own input has ended, the command's input stays ended: a few
// end-of-file characters are kept queued on its terminal, each of which ends one
// read, as Ctrl-D would.
void keep_input_ended(const Pty& pty)
{
    termios modes{};
    if (tcgetattr(pty.slave.get(), &modes) != 0 || !(modes.c_lflag & ICANON))
        return;
    int queued = 0;
    if (ioctl(pty.slave.get(), FIONREAD, &queued) != 0 || queued >= 8)
        return;
    const std::string eofs(static_cast<std::size_t>(16 - queued), static_cast<char>(modes.c_cc[VEOF]));
    if (::write(pty.master.get(), eofs.data(), eofs.size()) < 0) {
        // The terminal's queue is full: the next tick tries again.
    }
}

int exit_code_of(const std::optional<int>& status)
{
    if (!status)
        return 1;
    if (WIFEXITED(*status))
        return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status))
        return 128 + WTERMSIG(*status);
    return 1;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace

int observe(const Settings& settings, const sigset_t& command_signals)
{
    if (setsid() < 0)
        fail("setsid");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl(PR_SET_CHILD_SUBREAPER)");
    for (const int sig : {SIGPIPE, SIGTTOU, SIGTTIN})
        signal(sig, SIG_IGN);
    sigset_t handled;
    sigemptyset(&handled);
    for (const int sig : {SIGCHLD, SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    UniqueFd signals(signalfd(-1, &handled, SFD_CLOEXEC));
    UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (!signals || !timer)
        fail("signalfd/timerfd");

    const auto start = Clock::now();
    std::unique_ptr<Screen> screen;
    std::unique_ptr<LogWriter> log;
    std::unique_ptr<RawInput> raw_input;
    if (settings.log) {
        log = std::make_unique<LogWriter>(STDOUT_FILENO, start);
        raw_input = std::make_unique<RawInput>();
    } else {
        screen = std::make_unique<Screen>(joined(settings.command));
    }
    const PaneSize size = screen ? screen->output_size() : isatty(STDOUT_FILENO) ? terminal_size(STDOUT_FILENO) : PaneSize{};
    Pty pty = open_controlling_pty(!settings.log, size);

    bool traced = false;
    const pid_t command = start_command(settings, pty, command_signals, traced);
    Tracker tracker(command, getpid(), start);
    tracker.set_traced(traced);
    if (log)
        log->note("started " + joined(settings.command) + " as " + std::to_string(command) +
                  (traced ? "" : " (not traced: short-lived processes may go unseen)"));

    itimerspec period{};
    period.it_interval.tv_nsec = period.it_value.tv_nsec = std::chrono::nanoseconds(tick).count();
    timerfd_settime(timer.get(), 0, &period, nullptr);

    std::optional<int> command_status;
    bool input_open = true;
    bool children_left = true;
    bool events_pending = false;
    const auto child_events = [&] {
        const auto result = handle_child_events(tracker, command_status);
        children_left = result != ChildEvents::NoneLeft;
        events_pending = result == ChildEvents::More;
    };
    std::optional<Clock::time_point> kill_at;
    const auto show = [&](std::string_view bytes) {
        if (log)
            log->output(bytes);
        else
            screen->output(bytes);
    };

    while (children_left) {
        pollfd fds[4] = {{input_open ? STDIN_FILENO : -1, POLLIN, 0},
                         {pty.master.get(), POLLIN, 0},
                         {signals.get(), POLLIN, 0},
                         {timer.get(), POLLIN, 0}};
        if (poll(fds, 4, events_pending ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got > 0) {
                const std::string_view keys(buffer, static_cast<std::size_t>(got));
                if (screen && keys == "\x1b[5~")
                    screen->scroll_tree(-1);
                else if (screen && keys == "\x1b[6~")
                    screen->scroll_tree(1);
                else
                    write_all(pty.master.get(), keys);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_open = false;
                keep_input_ended(pty);
            }
        }
        if (fds[1].revents & POLLIN) {
            char buffer[65536];
            const ssize_t got = ::read(pty.master.get(), buffer, sizeof buffer);
            if (got > 0)
                show(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        if (events_pending)
            child_events(); // the next batch, after the output was read
        if (fds[2].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) == sizeof info) {
                const int sig = static_cast<int>(info.ssi_signo);
                if (sig == SIGCHLD) {
                    child_events();
                } else if (sig == SIGWINCH) {
                    if (screen)
                        set_window_size(pty, screen->resize());
                } else if (!kill_at) {
                    // Told to stop: hang up on the run as a closed terminal would, then
                    // kill what is left a moment later.
                    for (const auto& [pid, process] : tracker.processes()) {
                        kill(pid, SIGHUP);
                        kill(pid, SIGCONT);
                    }
                    kill_at = Clock::now() + std::chrono::seconds(2);
                }
            }
        }
        if (fds[3].revents != 0) {
            std::uint64_t expirations = 0;
            if (::read(timer.get(), &expirations, sizeof expirations) < 0) {
                // Nothing to do: the next tick comes all the same.
            }
            child_events();
            tracker.sample();
            if (!input_open)
                keep_input_ended(pty);
            if (kill_at && Clock::now() >= *kill_at) {
                for (const auto& [pid, process] : tracker.processes())
                    kill(pid, SIGKILL);
            }
            if (log) {
                log->update(tracker);
            } else {
                screen->events(tracker.take_events());
                screen->draw(tracker, tracker.take_changed());
            }
        }
    }

    // Every process of the run has ended: read what is left of its output, up to the
    // hang-up that closing procscope's own end of the terminal brings.
    pty.slave.reset();
    for (;;) {
        pollfd fd{pty.master.get(), POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0)
            break;
        char buffer[65536];
        const ssize_t got = ::read(pty.master.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        show(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    tracker.sample();
    const int status = command_status.value_or(0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const ObserverCost cost{seconds(usage.ru_utime) + seconds(usage.ru_stime),
                            std::chrono::duration<double>(Clock::now() - start).count()};
    if (log) {
        log->finish(tracker, status, cost);
    } else {
        screen->events(tracker.take_events());
        screen->draw(tracker, true);
        screen.reset(); // back to the normal screen, where the summary stays
        std::string text = "procscope: " + joined(settings.command) + "\n";
        for (const auto& line : summary_lines(tracker.tally(), status, cost))
            text += "  " + line + "\n";
        write_all(STDOUT_FILENO, text);
    }
    return exit_code_of(command_status);
}

} // namespace procscope
