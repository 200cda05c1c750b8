// SPDX-License-Identifier: MIT
#include "session.h"

#include "signals.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace procscope {
namespace {

// Reads errno, so it must be called straight after the call that failed, before anything can
// overwrite it.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

Session::Session(bool lead)
{
    if (lead && setsid() < 0)
        fail("setsid");
    if (lead && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl(PR_SET_CHILD_SUBREAPER)");
    signals::ignore_in_observer();
    const sigset_t handled = signals::observer_handled();
    // The signals must be blocked for signalfd to receive them; unblocked, they would be delivered
    // in the usual way. The descriptor is non-blocking because stop_requested reads until nothing
    // is left.
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_.reset(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_)
        fail("signalfd");
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_)
        fail("timerfd_create");
}

void Session::start_ticks(std::chrono::milliseconds interval)
{
    itimerspec period{};
    const auto nanoseconds = std::chrono::nanoseconds(interval).count();
    // The first expiry is set as well as the interval, since a zero it_value would disarm the
    // timer. 1500 ms becomes 1 s and 500,000,000 ns, as tv_nsec must stay below one second.
    period.it_interval.tv_sec = period.it_value.tv_sec = nanoseconds / 1'000'000'000;
    period.it_interval.tv_nsec = period.it_value.tv_nsec = nanoseconds % 1'000'000'000;
    if (timerfd_settime(timer_.get(), 0, &period, nullptr) != 0)
        fail("timerfd_settime");
}

void Session::take_tick()
{
    std::uint64_t expirations = 0;
    // Reading resets the count of expirations, so the timer stops being readable until the next
    // tick; several overdue ticks are taken as one.
    if (::read(timer_.get(), &expirations, sizeof expirations) < 0) {
        // Nothing to do: the next tick comes all the same.
    }
}

std::optional<int> Session::next_signal()
{
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != sizeof info)
        return std::nullopt;
    return static_cast<int>(info.ssi_signo);
}

bool Session::stop_requested(pid_t front)
{
    bool stop = false;
    // Goes on reading after a stop is found, so that no waiting signal keeps the descriptor
    // readable. A front_gone signal counts only if procscope's parent is no longer front.
    while (const auto sig = next_signal())
        stop = stop || signals::ends_the_run(*sig) || (*sig == signals::front_gone && getppid() != front);
    return stop;
}

void Session::read_to_hang_up(int terminal, std::chrono::milliseconds grace, pid_t front,
                              const std::function<void(std::string_view)>& show)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{terminal, POLLIN, 0}, {signals_.get(), POLLIN, 0}};
        // A second without output or signals ends the reading too, even if grace is longer. A
        // signal that does not ask for a stop lets the loop go on.
        if (poll(fds, 2, 1000) <= 0 || (fds[1].revents != 0 && stop_requested(front)))
            return;
        if (fds[0].revents == 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        // At a hang-up poll reports the terminal ready, and the read that finds nothing left
        // returns an error or zero, which ends the loop.
        if (got <= 0)
            return;
        // The view points into the local buffer, so show must copy whatever it wants to keep.
        show(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
}

ObserverCost own_cost(std::chrono::steady_clock::time_point start, std::size_t samples)
{
    rusage usage{};
    // Counts procscope's own threads but not its children, so the command's processor time stays
    // out. User and system time are added, each turned into seconds: 2 s and 500,000 us make 2.5.
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), samples};
}

} // namespace procscope
