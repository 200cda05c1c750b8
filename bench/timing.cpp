// SPDX-License-Identifier: MIT
#include "timing.h"

#include "posix/argv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

// Times a command by forking twice: the bench forks a sampler, and the sampler forks the command.
// The sampler adopts and reaps the run's processes, measures them, and writes one Report into a
// pipe. The bench polls that pipe in wait_until, draining the run's pseudo-terminal meanwhile, and
// outcome turns the Report, or its absence, into a sample and a failure text. Order matters in the
// sampler: signals are blocked before the fork, and usage is read after the last reap.
extern char** environ;

namespace bench {
namespace {

using Clock = StartedRun::Clock;
using Report = StartedRun::Report;

double seconds_of(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Splits a duration into whole seconds and leftover nanoseconds: 1500 ms becomes {1, 500000000}.
// It must not be negative, which reap_all ensures by checking the deadline first.
timespec timespec_of(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Kills every child of the calling (single-threaded) process.
void kill_children()
{
    // The kernel lists only direct children here. Once they die, their own children pass to the
    // sampler, a subreaper, and a later round in reap_all gets those.
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; children >> pid;)
        kill(pid, SIGKILL);
}

// Reaps every child, adopted ones too, until none is left; kills them all once
// the deadline has passed (and again whatever is adopted later).
void reap_all(pid_t command, Clock::time_point deadline, Report& report)
{
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while children run but none has ended. Several ends may leave a single
        // pending SIGCHLD, so the loop reaps until it sees 0 before it sleeps.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == command) {
                report.command_status = status;
                report.command_reaped = true;
            }
            continue;
        }
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return; // no child left
        const auto now = Clock::now();
        if (now >= deadline) {
            report.timed_out = true;
            kill_children();
            deadline = now + std::chrono::milliseconds(100);
            continue;
        }
        const timespec wait = timespec_of(deadline - now);
        // SIGCHLD is blocked, so a child that ends between waitpid and this call leaves the signal
        // pending, and the wait returns at once.
        sigtimedwait(&child_signal, nullptr, &wait); // a child's end, or the deadline
    }
}

// In the command's process: its input, output and errors, then the program.
[[noreturn]] void be_command(const RunSetup& setup, const posix::Argv& argv, char* const* envp, int terminal)
{
    if (terminal >= 0 && setup.session_leader == SessionLeader::Command &&
        (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0))
        _exit(126);
    if (terminal >= 0 && setup.session_leader == SessionLeader::Sampler) {
        // As a shell starts a job: a process group of its own, in the foreground
        // (the sampler blocks SIGTTOU meanwhile, so tcsetpgrp does not stop it).
        if (setpgid(0, 0) != 0 || tcsetpgrp(terminal, getpid()) != 0)
            _exit(126);
    }
    // The signal mask survives fork and execve; without this reset the command would start with
    // SIGCHLD and SIGTTOU blocked. It has to follow tcsetpgrp, which relies on SIGTTOU being
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const bool input_at_terminal = terminal >= 0 && setup.at_terminal != AtTerminal::OutputOnly;
    const bool output_at_terminal = terminal >= 0 && setup.at_terminal != AtTerminal::InputOnly;
    const int in = input_at_terminal ? terminal : open("/dev/null", O_RDONLY);
    const int out = output_at_terminal ? terminal : open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = output_at_terminal ? terminal : open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0)
        _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // With AtTerminal::All the three descriptors are one number: the first pass closes it, and
    // F_GETFD then fails for the other two.
    for (const int fd : {in, out, err}) {
        if (fd > 2 && fcntl(fd, F_GETFD) >= 0) // the terminal may stand for several
            close(fd);
    }
    execve(argv.program(), argv.get(), envp);
    // Descriptor 2 is the run's own error output by now, so the message lands in stderr_path or on
    // the terminal. failure_of looks for the status 127.
    dprintf(2, "cleave-bench: cannot run %s: %s\n", argv.program(), strerror(errno));
    _exit(127);
}

// In the sampler's process: starts the command, waits out the whole run, and
// sends the report.
[[noreturn]] void be_sampler(const RunSetup& setup, const posix::Argv& argv, char* const* envp, int terminal,
                             int result)
{
    // Orphans of the run are reparented to this process from here on, which lets waitpid(-1) see
    // daemons too. It is set before the fork so that none slips away.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigset_t blocked = child_signal;
    sigaddset(&blocked, SIGTTOU);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (terminal >= 0 && setup.session_leader == SessionLeader::Sampler &&
        (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0))
        _exit(1); // no report: the run fails, "without a report from its sampler"
    Report report;
    // Taken before the fork, so the time includes creating the process and loading the program.
    const auto start = Clock::now();
    const pid_t command = fork();
    if (command == 0)
        be_command(setup, argv, envp, terminal);
    if (command > 0 && terminal >= 0 && setup.session_leader == SessionLeader::Sampler)
        setpgid(command, command); // also here, so that the group exists whichever runs first
    // A slave left open here would keep the master from reporting the hangup that drain looks for.
    if (terminal >= 0)
        close(terminal);
    if (command > 0)
        reap_all(command, start + setup.time_limit, report);
    report.ended = Clock::now();
    report.sample.seconds = std::chrono::duration<double>(report.ended - start).count();
    rusage usage{};
    // Counts only children already waited for, hence its place after reap_all. ru_maxrss is the
    // largest single process, not a sum: 300 and 500 kB give 500.
    getrusage(RUSAGE_CHILDREN, &usage);
    report.sample.peak_rss_kb = usage.ru_maxrss;
    report.sample.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    // A Report is far smaller than PIPE_BUF, so the pipe takes it whole and wait_until gets it
    // back in one read.
    const bool sent = write(result, &report, sizeof report) == sizeof report;
    _exit(sent ? 0 : 1);
}

// Reads and drops what is there to read on fd. False once fd has nothing more to
// give (a pty master whose slave every process has closed).
bool drain(int fd)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means that the non-blocking master is merely empty for now; end of file or
        // another error means that it is finished.
        return n < 0 && errno == EAGAIN;
    }
}

// The order of the checks matters: a timed-out command may also have died of SIGKILL, so the time
// limit is named before the signal. An empty result means success.
std::string failure_of(const std::optional<Report>& report, const RunSetup& setup)
{
    if (!report)
        return "ended without a report from its sampler";
    if (report->timed_out)
        return "timed out after " + std::to_string(setup.time_limit.count()) + " s, and was killed";
    if (!report->command_reaped)
        return "could not be started";
    const int status = report->command_status;
    if (WIFSIGNALED(status))
        return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) == 127)
        return "could not be run (exit status 127)";
    if (WEXITSTATUS(status) != 0)
        return "ended with exit status " + std::to_string(WEXITSTATUS(status));
    return {};
}

// Rounds up, so that 0.3 ms left gives 1 and poll does not spin on a zero timeout. A time already
// past gives 0, and poll looks once without waiting.
int milliseconds_until(Clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

} // namespace

StartedRun::StartedRun(const RunSetup& setup) : setup_(setup)
{
    int result[2];
    // Close-on-exec keeps the pipe out of the command, whose daemons could otherwise hold the
    // write end open.
    if (pipe2(result, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2 for a run's report");
    result_.reset(result[0]);
    // The bench's copy goes away with the constructor. After that, a sampler that dies without a
    // report shows up as end of file in wait_until.
    posix::UniqueFd result_write(result[1]);
    std::optional<posix::Pty> pty;
    if (setup.terminal)
        pty = posix::open_pty({.echo = false, .nonblocking_master = true, .size = *setup.terminal});
    const posix::Argv argv(setup.argv);
    const posix::Argv environment(setup.environment);
    char* const* envp = setup.environment.empty() ? environ : environment.get();

    sampler_ = fork();
    if (sampler_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork the sampler");
    if (sampler_ == 0)
        be_sampler(setup, argv, envp, pty ? pty->slave.get() : -1, result_write.get());
    if (pty)
        terminal_master_ = std::move(pty->master);
}

StartedRun::~StartedRun()
{
    // Collects the sampler, so that no zombie stays behind. result_ is still open at this point,
    // so a late report can still be written.
    while (sampler_ > 0 && waitpid(sampler_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool StartedRun::wait_until(Clock::time_point until)
{
    while (!ended_) {
        pollfd fds[2] = {{result_.get(), POLLIN, 0}, {terminal_master_.get(), POLLIN, 0}};
        const int ready = poll(fds, 2, milliseconds_until(until));
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll for the end of a run");
        if (ready == 0)
            return false; // `until` has come
        if (fds[1].revents != 0 && !drain(terminal_master_.get()))
            terminal_master_.reset(); // its slave is closed for good; poll leaves it be from now on
        if (fds[0].revents != 0) {
            Report report;
            // At end of file read returns 0 and report_ stays empty, yet the run counts as ended.
            if (read(result_.get(), &report, sizeof report) == sizeof report)
                report_ = report;
            ended_ = true;
        }
    }
    return true;
}

Outcome StartedRun::outcome()
{
    wait_until(Clock::time_point::max());
    Outcome outcome{report_ ? report_->sample : Sample{}, failure_of(report_, setup_), {}, false, {}};
    if (report_) {
        if (report_->command_reaped)
            outcome.command_status = report_->command_status;
        outcome.timed_out = report_->timed_out;
        outcome.ended = report_->ended;
    }
    return outcome;
}

void StartedRun::type(std::string_view bytes)
{
    if (!terminal_master_)
        throw std::logic_error("typing at a run without a terminal: `" + command_line(setup_.argv) + "`");
    while (!bytes.empty()) {
        const ssize_t n = write(terminal_master_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) { // the terminal's input is full: let the run read some
            pollfd out{terminal_master_.get(), POLLOUT, 0};
            poll(&out, 1, 100);
            continue;
        }
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "typing at the terminal of `" + command_line(setup_.argv) + "`");
        // A write may take only part of the bytes: if 4 of 10 went, the other 6 stay for the next
        // turn.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

Outcome try_run(const RunSetup& setup)
{
    StartedRun run(setup);
    return run.outcome();
}

Sample run_once(const RunSetup& setup)
{
    const Outcome outcome = try_run(setup);
    if (!outcome.ok())
        throw std::runtime_error("the run of `" + command_line(setup.argv) + "` " + outcome.failure);
    return outcome.sample;
}

Sample run_once(const std::vector<std::string>& argv, const std::string& stdout_path)
{
    RunSetup setup;
    setup.argv = argv;
    setup.stdout_path = stdout_path;
    return run_once(setup);
}

std::vector<std::string> environment_with(const std::vector<std::string>& set, const std::vector<std::string>& removed)
{
    // With with_value, names are NAME=VALUE entries cut at the first '='. Matching includes the
    // '=', so for PATH=/bin the key PATH finds PATH=/usr/bin but not PATHS=/x.
    const auto named = [](const std::string& entry, const std::vector<std::string>& names, bool with_value) {
        for (const auto& name : names) {
            const std::string key = with_value ? name.substr(0, name.find('=')) : name;
            if (entry.starts_with(key + "="))
                return true;
        }
        return false;
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!named(*entry, set, true) && !named(*entry, removed, false))
            environment.emplace_back(*entry);
    }
    // Inherited entries of these names were dropped above, so the new values replace them. A name
    // in both lists ends up set.
    environment.insert(environment.end(), set.begin(), set.end());
    return environment;
}

std::string command_line(const std::vector<std::string>& argv)
{
    return posix::shell_quoted(argv);
}

} // namespace bench
