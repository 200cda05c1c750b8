// SPDX-License-Identifier: MIT
#include "signal_target.h"

#include "procfs/procfs.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace procscope {
namespace {

constexpr std::array choices = {
    SignalChoice{SIGTERM, "SIGTERM", "ask it to end"},
    SignalChoice{SIGINT, "SIGINT", "interrupt, as Ctrl-C does"},
    SignalChoice{SIGHUP, "SIGHUP", "hang up"},
    SignalChoice{SIGKILL, "SIGKILL", "kill it: it cannot refuse (asks first)"},
    SignalChoice{SIGSTOP, "SIGSTOP", "stop it"},
    SignalChoice{SIGCONT, "SIGCONT", "continue it"},
    SignalChoice{SIGTSTP, "SIGTSTP", "stop, as Ctrl-Z does"},
    SignalChoice{SIGUSR1, "SIGUSR1", "user signal 1"},
    SignalChoice{SIGUSR2, "SIGUSR2", "user signal 2"},
};

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers without
// C linkage, so C++ cannot link them.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int send_through(int pidfd, int number)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

const char* name_of(int number)
{
    for (const auto& choice : choices)
        if (choice.number == number)
            return choice.name;
    return "the signal";
}

// Whether /proc shows pid with this start: the same process the tracker knows.
bool same_start(pid_t pid, std::uint64_t start_ticks)
{
    const auto stat = procfs::read_stat(pid);
    return stat && stat->start_time == start_ticks;
}

} // namespace

std::span<const SignalChoice> signal_choices()
{
    return choices;
}

SignalTarget::Opened SignalTarget::open(const SignalCandidate& candidate, pid_t self, pid_t front)
{
    const std::string who = std::to_string(candidate.pid) + " " + candidate.name;
    if (candidate.pid == self || candidate.pid == front)
        return {std::nullopt, "no signal sent: " + who + " is procscope's own"};
    if (candidate.ended)
        return {std::nullopt, "no signal sent: " + who + " has ended"};
    if (!candidate.start_ticks)
        return {std::nullopt, "no signal sent: the start of " + who + " is not known, which tells it from a later "
                                                            "process with its pid"};
    // Before and after the pidfd is opened, the pid has the start the tracker
    // knows: the pidfd is of that process (a pid is reused only after a reaping,
    // and a reused one has a later start).
    const std::string reused = "no signal sent: " + who + " is gone, its pid names another process or none";
    if (!same_start(candidate.pid, *candidate.start_ticks))
        return {std::nullopt, reused};
    posix::UniqueFd fd(open_pidfd(candidate.pid));
    if (!fd)
        return {std::nullopt, "no signal sent: pidfd_open " + who + ": " + std::strerror(errno)};
    if (!same_start(candidate.pid, *candidate.start_ticks))
        return {std::nullopt, reused};
    return {SignalTarget(std::move(fd), candidate.pid, candidate.name), {}};
}

std::string SignalTarget::send(int number) const
{
    const std::string who = std::to_string(pid_) + " " + name_;
    // A pidfd polls readable once its process has ended: a zombie takes a signal
    // without a word, and nothing would come of it.
    pollfd ended{fd_.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) == 1 && (ended.revents & (POLLIN | POLLHUP)))
        return "no signal sent: " + who + " has ended";
    if (send_through(fd_.get(), number) == 0)
        return std::string("sent ") + name_of(number) + " to " + who;
    if (errno == ESRCH)
        return "no signal sent: " + who + " has ended";
    return std::string(name_of(number)) + " to " + who + ": " + std::strerror(errno);
}

} // namespace procscope
