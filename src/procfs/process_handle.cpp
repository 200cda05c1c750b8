// SPDX-License-Identifier: MIT
#include "process_handle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace procfs {
namespace {

// The clock id of a process's CPU clock, as clock_getcpuclockid(3) makes it
// (CPUCLOCK_SCHED of the whole process), without the check that call makes.
clockid_t cpu_clock_of(pid_t pid)
{
    constexpr clockid_t sched_clock = 2;
    return static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | sched_clock);
}

HandleState state_of(short revents)
{
    if (revents & (POLLHUP | POLLNVAL | POLLERR))
        return revents & POLLHUP ? HandleState::Reaped : HandleState::Unknown;
    return revents & POLLIN ? HandleState::Ended : HandleState::Alive;
}

} // namespace

ProcessHandle::ProcessHandle(pid_t pid, FdBudget& budget) : budget_(&budget)
{
    if (!budget.take())
        return;
    fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd_)
        budget.give_back();
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        budget_ = other.budget_;
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    close();
}

void ProcessHandle::close()
{
    if (fd_) {
        fd_.reset();
        budget_->give_back();
    }
}

void poll_handles(std::span<const ProcessHandle* const> handles, std::span<HandleState> states)
{
    std::vector<pollfd> fds;
    fds.reserve(handles.size());
    for (const auto* handle : handles)
        fds.push_back({handle->held() ? handle->fd() : -1, POLLIN, 0});
    int polled = 0;
    do
        polled = ::poll(fds.data(), fds.size(), 0);
    while (polled < 0 && errno == EINTR);
    for (std::size_t i = 0; i < handles.size() && i < states.size(); ++i)
        states[i] = polled < 0 || fds[i].fd < 0 ? HandleState::Unknown : state_of(fds[i].revents);
}

HandleState poll_handle(const ProcessHandle& handle)
{
    const ProcessHandle* one[] = {&handle};
    HandleState state[1] = {HandleState::Unknown};
    poll_handles(one, state);
    return state[0];
}

std::optional<std::uint64_t> cpu_time(pid_t pid)
{
    timespec time{};
    if (pid <= 0 || ::clock_gettime(cpu_clock_of(pid), &time) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

} // namespace procfs
