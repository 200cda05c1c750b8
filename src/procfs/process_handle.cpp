// SPDX-License-Identifier: MIT
#include "process_handle.h"

#include <poll.h>
#include <sys/ioctl.h>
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

// The first version of the kernel's struct pidfd_info (linux/pidfd.h, Linux
// 6.13), which older headers do not have: the kernel fills in what fits.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid;
    std::uint32_t tgid;
    std::uint32_t ppid;
    std::uint32_t ids[8]; // the real, effective, saved and file-system user and group ids
    std::int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "the kernel's first version is 64 bytes");
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, PidfdInfo); // PIDFS_IOCTL_MAGIC, 11
constexpr std::uint64_t pidfd_info_pid = 1; // PIDFD_INFO_PID: pid, tgid and ppid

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

PidfdParent parent_by_pidfd(int pidfd)
{
    PidfdInfo info{};
    info.mask = pidfd_info_pid;
    if (::ioctl(pidfd, pidfd_get_info, &info) != 0)
        return {.parent = std::nullopt, .supported = errno != ENOTTY && errno != EINVAL};
    if (!(info.mask & pidfd_info_pid))
        return {};
    return {.parent = static_cast<pid_t>(info.ppid)};
}

std::optional<std::uint64_t> cpu_time(pid_t pid)
{
    timespec time{};
    if (pid <= 0 || ::clock_gettime(cpu_clock_of(pid), &time) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

} // namespace procfs
