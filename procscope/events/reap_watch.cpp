#include "reap_watch.h"

#include "procfs.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace procscope {
namespace {

int pidfd_open(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether this kernel wakes a poller of a pidfd when its process is reaped:
// a child that has ended is watched for the hang-up alone, reaped, and looked at.
std::string reap_wake_up_missing(int epoll)
{
    const pid_t child = fork();
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (child == 0)
        _exit(0);
    posix::UniqueFd pidfd(pidfd_open(child));
    const int open_error = errno;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    epoll_event wanted{};
    wanted.events = 0; // the hang-up is always reported
    const bool added = pidfd && epoll_ctl(epoll, EPOLL_CTL_ADD, pidfd.get(), &wanted) == 0;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!pidfd)
        return std::string("pidfd_open: ") + std::strerror(open_error);
    if (!added)
        return std::string("epoll_ctl: ") + std::strerror(errno);
    epoll_event got{};
    const int ready = epoll_wait(epoll, &got, 1, 0);
    epoll_ctl(epoll, EPOLL_CTL_DEL, pidfd.get(), nullptr);
    if (ready != 1 || !(got.events & EPOLLHUP))
        return "this kernel does not wake a pidfd's poller when its process is reaped";
    return {};
}

} // namespace

std::unique_ptr<ReapWatch> ReapWatch::open(std::size_t fd_budget, bool tell_ends, std::string& why_not)
{
    posix::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        why_not = std::string("epoll_create1: ") + std::strerror(errno);
        return nullptr;
    }
    if (why_not = reap_wake_up_missing(epoll.get()); !why_not.empty())
        return nullptr;
    return std::make_unique<ReapWatch>(std::move(epoll), fd_budget, tell_ends);
}

ReapWatch::ReapWatch(posix::UniqueFd epoll, std::size_t fd_budget, bool tell_ends)
    : epoll_(std::move(epoll)), budget_(fd_budget), tell_ends_(tell_ends)
{
}

bool ReapWatch::watch(pid_t pid)
{
    if (watched_.contains(pid))
        return true;
    if (watched_.size() >= budget_) {
        ++missed_;
        return false;
    }
    posix::UniqueFd pidfd(pidfd_open(pid));
    if (!pidfd) {
        ++missed_; // reaped already (ESRCH), or no descriptor left
        return false;
    }
    epoll_event wanted{};
    wanted.events = tell_ends_ ? std::uint32_t{EPOLLIN} : 0u;
    wanted.data.u64 = static_cast<std::uint64_t>(pid);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &wanted) != 0) {
        ++missed_;
        return false;
    }
    watched_.emplace(pid, Watched{std::move(pidfd)});
    return true;
}

void ReapWatch::forget(pid_t pid)
{
    // Closing the pidfd takes it out of the epoll set, a hang-up not yet read too.
    watched_.erase(pid);
}

void ReapWatch::read(std::vector<Event>& out)
{
    epoll_event ready[256];
    for (;;) {
        const int count = epoll_wait(epoll_.get(), ready, 256, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        const auto at = Clock::now();
        for (int i = 0; i < count; ++i)
            on_ready(static_cast<pid_t>(ready[i].data.u64), ready[i].events, at, out);
        if (count < 256)
            return;
    }
}

void ReapWatch::replace_vanishings(std::vector<Event>& out, std::size_t from)
{
    const auto kept = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), [&](const Event& e) {
        const auto* gone = std::get_if<ProcessVanished>(&e.what);
        return gone != nullptr && watching(gone->pid);
    });
    if (kept == out.end())
        return;
    out.erase(kept, out.end());
    read(out);
}

void ReapWatch::on_ready(pid_t pid, std::uint32_t events, Clock::time_point at, std::vector<Event>& out)
{
    const auto it = watched_.find(pid);
    if (it == watched_.end())
        return;
    if (tell_ends_ && !it->second.ended && (events & (EPOLLIN | EPOLLHUP))) {
        // A zombie's stat still tells its status and parent; once reaped, nothing does.
        it->second.ended = true;
        const auto stat = procfs::read_stat(pid);
        out.push_back({at, ProcessExited{pid, stat ? stat->exit_status : std::nullopt, stat ? stat->ppid : 0}});
        if (!(events & EPOLLHUP)) {
            epoll_event hang_up_only{};
            hang_up_only.data.u64 = static_cast<std::uint64_t>(pid);
            epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.pidfd.get(), &hang_up_only);
        }
    }
    if (events & EPOLLHUP) {
        out.push_back({at, ProcessReaped{pid, 0, std::nullopt}});
        watched_.erase(it);
    }
}

} // namespace procscope
