// SPDX-License-Identifier: MIT
#include "launch.h"

#include "options.h"
#include "posix/io.h"
#include "sanitize.h"
#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace procscope {
namespace {

std::pair<posix::UniqueFd, posix::UniqueFd> make_pipe(int flags, const char* what)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | flags) != 0)
        throw std::system_error(errno, std::generic_category(), what);
    return {posix::UniqueFd(ends[0]), posix::UniqueFd(ends[1])};
}

// The ranges [first, last] of descriptors from 3 up that are not the caller's:
// procscope's own, which must not reach the program.
std::vector<std::pair<unsigned, unsigned>> own_descriptor_ranges(const std::vector<int>& inherited)
{
    std::vector<std::pair<unsigned, unsigned>> ranges;
    unsigned first = 3;
    for (const int fd : inherited) {
        if (static_cast<unsigned>(fd) > first)
            ranges.emplace_back(first, static_cast<unsigned>(fd) - 1);
        first = static_cast<unsigned>(fd) + 1;
    }
    ranges.emplace_back(first, ~0U);
    return ranges;
}

// The terminal procscope draws on, open for reading its keys: opened by its
// name, not as /dev/tty, so that it is the same device as the one procscope's
// job control compares it with; or, where the name cannot be opened (a terminal
// of another user's), standard output itself if it is open for reading too.
// None, said why, when neither can be read.
posix::UniqueFd output_terminal_for_keys()
{
    if (!isatty(STDOUT_FILENO))
        return {};
    const char* name = ttyname(STDOUT_FILENO);
    posix::UniqueFd terminal(name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    const int error = errno;
    if (!terminal && (fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_RDWR)
        terminal.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!terminal)
        std::fprintf(stderr, "procscope: no keys: cannot open the terminal %s (%s); Ctrl-C ends the run\n",
                     name != nullptr ? printable(name).c_str() : "of standard output", std::strerror(error));
    return terminal;
}

// procscope's environment, with TERM as given where it is.
std::vector<std::string> command_environment(const std::optional<std::string>& terminal_type)
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!terminal_type || std::strncmp(*variable, "TERM=", 5) != 0)
            variables.emplace_back(*variable);
    }
    if (terminal_type)
        variables.push_back("TERM=" + *terminal_type);
    return variables;
}

} // namespace

int exec_failure_status(int exec_error)
{
    return exec_error == ENOENT ? cannot_run : cannot_invoke;
}

std::string exec_failure_message(const std::string& program, int exec_error)
{
    std::string message = "procscope: cannot run " + program + ": " + std::strerror(exec_error);
    // The name as typed, without the quotes it may have been given for the user.
    std::string_view name(program);
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'')
        name = name.substr(1, name.size() - 2);
    if (name.ends_with(".log") || name.ends_with(".txt"))
        message += " (to write the log to a file, join it: --log=" + program + ")";
    return message;
}

Inheritance Inheritance::take(const std::array<bool, 3>& closed, bool keys)
{
    Inheritance inherited;
    sigprocmask(SIG_SETMASK, nullptr, &inherited.mask);
    inherited.ignored = signals::ignored_now();
    getrlimit(RLIMIT_NOFILE, &inherited.open_files);
    inherited.descriptors = posix::open_descriptors(3);
    inherited.input_is_terminal = isatty(STDIN_FILENO) == 1;
    if (inherited.input_is_terminal)
        return inherited;
    if (!closed[STDIN_FILENO])
        inherited.input.reset(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    posix::UniqueFd keys_from = keys ? output_terminal_for_keys() : posix::UniqueFd();
    if (keys_from)
        dup2(keys_from.get(), STDIN_FILENO);
    else
        posix::replace_with_dev_null(STDIN_FILENO);
    return inherited;
}

void Inheritance::let_go()
{
    for (const int fd : descriptors)
        ::close(fd);
    descriptors.clear();
    input.reset();
}

Launch::Launch(const posix::Argv& argv, int terminal, const Inheritance& inherited,
               const std::optional<std::string>& terminal_type)
{
    // Made before the fork: the child makes only async-signal-safe calls.
    const std::vector<std::string> variables = command_environment(terminal_type);
    std::vector<char*> environment;
    for (const auto& variable : variables)
        environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    auto [go_read, go_write] = make_pipe(0, "make the command's start pipe");
    auto [result_read, result_write] = make_pipe(0, "make the command's exec pipe");
    const auto own = own_descriptor_ranges(inherited.descriptors);
    pid_ = fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork the command");
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        go_write.reset();
        char byte;
        while (::read(go_read.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        signals::restore_for_command(inherited.mask, inherited.ignored);
        setrlimit(RLIMIT_NOFILE, &inherited.open_files);
        setpgid(0, 0);
        if (inherited.input_is_terminal)
            dup2(terminal, 0);
        else if (inherited.input)
            dup2(inherited.input.get(), 0);
        else
            ::close(0);
        dup2(terminal, 1);
        dup2(terminal, 2);
        // Nothing else of procscope's reaches the program; the result pipe closes
        // as the exec succeeds.
        for (const auto& [first, last] : own)
            close_range(first, last, CLOSE_RANGE_CLOEXEC);
        execvpe(argv.program(), argv.get(), environment.data());
        const int error = errno;
        if (::write(result_write.get(), &error, sizeof error) < 0) {
            // procscope then sees the pipe close without a reason, and status 127.
        }
        _exit(127);
    }
    // Both sides set the group, so that it is in place whichever runs first.
    setpgid(pid_, pid_);
    tcsetpgrp(terminal, pid_);
    go_ = std::move(go_write);
    result_ = std::move(result_read);
    fcntl(result_.get(), F_SETFL, O_NONBLOCK);
}

void Launch::release()
{
    released_at_ = std::chrono::steady_clock::now();
    go_.reset(); // the child's read returns at the end of the pipe
}

Launch::Outcome Launch::outcome_within(std::chrono::milliseconds timeout)
{
    if (outcome_ == Outcome::Pending) {
        pollfd result{result_.get(), POLLIN, 0};
        poll(&result, 1, static_cast<int>(timeout.count()));
    }
    return outcome();
}

Launch::Outcome Launch::outcome()
{
    if (outcome_ != Outcome::Pending)
        return outcome_;
    int error = 0;
    ssize_t got;
    do {
        got = ::read(result_.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return outcome_; // EAGAIN: not yet
    if (got == sizeof error) {
        outcome_ = Outcome::Failed;
        error_ = error;
    } else {
        outcome_ = Outcome::Running;
    }
    result_.reset();
    return outcome_;
}

} // namespace procscope
