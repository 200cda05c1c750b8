// SPDX-License-Identifier: MIT
#include "user_facing.h"

#include "display/json_log_writer.h"
#include "display/log_writer.h"
#include "display/recorder.h"
#include "display/screen.h"
#include "posix/io.h"
#include "sanitize.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace procscope {
namespace {

void tell_failures(Displays& displays)
{
    for (const auto& failure : displays.take_failures())
        std::fprintf(stderr, "%s\n", failure.c_str());
}

// The log in the format the settings ask for, to fd (file: its path, empty for
// standard output).
std::unique_ptr<Display> log_display(const Settings& settings, int fd, Clock::time_point start,
                                     const std::string& file)
{
    if (settings.log_format == LogFormat::Json)
        return std::make_unique<JsonLogWriter>(fd, start, file, settings.tree_at_end);
    return std::make_unique<LogWriter>(fd, start, file, settings.tree_at_end);
}

} // namespace

void UserFacing::open(const Needs& needs, posix::WindowSize& size)
{
    const Settings& settings = needs.settings;
    const bool attached = settings.attach.has_value();
    if (settings.record_file)
        displays_.add(std::make_unique<Recorder>(*settings.record_file, needs.start));
    if (settings.log) {
        if (settings.log_file) {
            open_log_file(needs); // and nothing on standard output, which is no terminal
        } else {
            log_out_ = posix::nonblocking_copy(STDOUT_FILENO);
            if (!log_out_)
                throw std::system_error(errno, std::generic_category(), "open standard output for the log");
            displays_.add(log_display(settings, log_out_.get(), needs.start, {}));
        }
        if (!attached) {
            raw_input_.emplace();
            if (needs.keys_allowed)
                raw_input_->reapply();
        }
        size = posix::window_size(STDOUT_FILENO).value_or(size);
        return;
    }
    if (settings.log_file)
        open_log_file(needs);
    const std::string title = attached ? "-p " + std::to_string(*settings.attach) : quoted_command(settings.command);
    auto screen = std::make_unique<Screen>(title, !attached, needs.to_command);
    screen->show_at_end(settings.tree_at_end);
    if (attached)
        screen->focus_on(*settings.attach); // the watched process's subtree, as -p asks
    terminal_ = screen.get();
    terminal_display_ = screen.get();
    size = screen->pane_size();
    displays_.add(std::move(screen));
    // The keys come through the screen where the user types at a terminal.
    keys_from_terminal_ = needs.user_terminal;
}

void UserFacing::open_log_file(const Needs& needs)
{
    // Never blocking: a FIFO with no reader yet is waited for here, where a
    // request to stop still comes through, and the log then waits for its reader
    // as the log on standard output does.
    const std::string& path = *needs.settings.log_file;
    bool said = false;
    for (;;) {
        log_file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
        if (log_file_ || errno != ENXIO)
            break;
        if (!std::exchange(said, true))
            std::fprintf(stderr, "procscope: waiting for a reader of the log %s (a FIFO)\n",
                         printable(path).c_str());
        if (needs.stop_requested())
            throw std::runtime_error("stopped while waiting for a reader of the log " + printable(path));
    }
    if (!log_file_)
        throw std::system_error(errno, std::generic_category(), "open the log " + printable(path));
    displays_.add(log_display(needs.settings, log_file_.get(), needs.start, path));
}

void UserFacing::follow_front()
{
    front_turned(front_.look(), front_.away());
}

bool UserFacing::front_allows_keys()
{
    follow_front();
    return !front_.hidden() && !front_.is_gone();
}

std::optional<std::string> UserFacing::command_terminal_type() const
{
    if (terminal_ == nullptr)
        return std::nullopt;
    return std::string(TerminalPane::terminal_type);
}

bool UserFacing::take_front_gone()
{
    if (getppid() == front_.pid())
        return false;
    front_.gone();
    lose_the_terminal();
    return true;
}

void UserFacing::front_turned(FrontWatch::Turn turn, bool away)
{
    switch (turn) {
    case FrontWatch::Turn::None:
        return;
    case FrontWatch::Turn::Stopped:
    case FrontWatch::Turn::Background:
        // The user's shell has the terminal: it sets the modes it wants, and
        // shows its prompt on the normal screen.
        if (raw_input_ && away)
            raw_input_->restore();
        if (terminal_)
            terminal_->leave(turn == FrontWatch::Turn::Stopped
                                 ? "procscope: stopped (fg continues it; the run goes on meanwhile)"
                                 : "procscope: in the background (fg brings it back; the run goes on meanwhile)");
        return;
    case FrontWatch::Turn::Back:
        // Going on after the user's shell had the terminal: take it back.
        if (terminal_)
            terminal_->take_back();
        if (raw_input_)
            raw_input_->reapply();
        return;
    }
}

void UserFacing::lose_the_terminal()
{
    // The split screen and the log on the user's terminal stop with it (the
    // screen, going, gives the terminal back as it was); a log or a recording to
    // a file goes on.
    const bool log_on_terminal = log_out_ && isatty(log_out_.get());
    displays_.stop_if([&](const Display& display) {
        return &display == terminal_display_ || (log_on_terminal && display.fd() == log_out_.get());
    });
    terminal_ = nullptr;
    terminal_display_ = nullptr;
    keys_from_terminal_ = false;
    raw_input_.reset();
}

std::optional<Displays::Failure> UserFacing::check_displays()
{
    auto failure = displays_.check();
    if (terminal_ == nullptr)
        tell_failures(displays_);
    return failure;
}

void UserFacing::close_displays()
{
    displays_.clear();
    terminal_ = nullptr;
    terminal_display_ = nullptr;
    tell_failures(displays_);
}

UserFacing::Input UserFacing::read_input(short events)
{
    Input input;
    if (keys_from_terminal_ && !(events & (POLLHUP | POLLERR))) {
        input.requests = terminal_->read_keys();
        return input;
    }
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return input;
    if (got <= 0)
        input.closed = true;
    else
        input.keys.assign(buffer, static_cast<std::size_t>(got));
    return input;
}

} // namespace procscope
