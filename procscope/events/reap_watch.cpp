// SPDX-License-Identifier: MIT
#include "reap_watch.h"

#include "procfs/process_handle.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

std::unique_ptr<ReapWatch> ReapWatch::open(std::size_t fd_budget, std::string& why_not)
{
    posix::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        why_not = std::string("epoll_create1: ") + std::strerror(errno);
        return nullptr;
    }
    if (why_not = reap_wake_up_missing(epoll.get()); !why_not.empty())
        return nullptr;
    return std::make_unique<ReapWatch>(std::move(epoll), fd_budget);
}

ReapWatch::ReapWatch(posix::UniqueFd epoll, std::size_t fd_budget) : epoll_(std::move(epoll)), budget_(fd_budget) {}

void ReapWatch::watch(pid_t pid)
{
    if (watched_.contains(pid) || watched_.size() >= budget_)
        return;
    posix::UniqueFd pidfd(pidfd_open(pid));
    if (!pidfd)
        return; // reaped already (ESRCH), or no descriptor left
    epoll_event wanted{};
    // The hang-up at the reaping is always reported. Where ends are timed too,
    // the pidfd is watched edge-triggered: the kernel wakes its pollers at the
    // end and at the reaping, and each wake-up is told once (a zombie's pidfd
    // stays readable, and level-triggered would be told at every read), so
    // that no second call is needed to stop asking for the end once it is seen.
    wanted.events = time_ends_ ? EPOLLIN | EPOLLET : 0;
    wanted.data.u64 = static_cast<std::uint64_t>(pid);
    const auto since = Clock::now();
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &wanted) == 0) {
        watched_.insert_or_assign(pid, Watched{std::move(pidfd), since, time_ends_});
        ends_seen_.erase(pid); // an earlier process's, under the same pid
    }
}

bool ReapWatch::take_end(pid_t pid, std::uint32_t events, Clock::time_point at)
{
    const bool hung_up = events & EPOLLHUP;
    const auto it = watched_.find(pid);
    if (it == watched_.end() || !it->second.end_asked || !(events & (EPOLLIN | EPOLLHUP)))
        return hung_up;
    // Only a read that began after the pidfd joined the set and did not find it
    // ended says it had not ended then.
    const auto not_before = all_read_at_ >= it->second.since ? all_read_at_ : Clock::time_point{};
    constexpr std::size_t most_kept = 1 << 16; // ends no source asks for are let go
    if (ends_seen_.size() >= most_kept)
        ends_seen_.clear();
    ends_seen_.insert_or_assign(pid, EndSeen{at, not_before});
    it->second.end_asked = false; // a later wake-up (the reaping's) says nothing more of the end
    return hung_up;
}

std::optional<ReapWatch::EndSeen> ReapWatch::take_end_seen(pid_t pid)
{
    if (const auto it = ends_seen_.find(pid); it != ends_seen_.end()) {
        const EndSeen seen = it->second;
        ends_seen_.erase(it);
        return seen;
    }
    // Its end was told first: a sight of it read later would be kept for no
    // one, and then taken for the end of another process given the pid.
    if (const auto it = watched_.find(pid); it != watched_.end())
        it->second.end_asked = false;
    return std::nullopt;
}

void ReapWatch::forget_reaped_by(pid_t self, std::span<const Event> events)
{
    // Closing the pidfd takes it out of the epoll set, a hang-up not yet read too.
    for (const auto& event : events) {
        if (const auto* reaped = std::get_if<ProcessReaped>(&event.what); reaped && reaped->reaper == self) {
            watched_.erase(reaped->pid);
            ends_seen_.erase(reaped->pid);
        }
    }
}

void ReapWatch::tell_reaping(pid_t pid, Clock::time_point at, std::vector<Event>& out)
{
    if (watched_.erase(pid) == 0)
        return; // told already, or forgotten as procscope's own reaping
    out.push_back({at, ProcessReaped{pid, 0, std::nullopt, all_read_at_ - wake_margin}});
    note_told(pid, at);
}

void ReapWatch::read(std::vector<Event>& out)
{
    for (const auto& [pid, at] : std::exchange(hung_up_, {}))
        tell_reaping(pid, at, out);
    epoll_event ready[256];
    for (;;) {
        const auto began = Clock::now();
        const int count = epoll_wait(epoll_.get(), ready, 256, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return; // nothing was read: no moment is known to have been quiet
        const auto at = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto pid = static_cast<pid_t>(ready[i].data.u64);
            if (take_end(pid, ready[i].events, at))
                tell_reaping(pid, at, out);
        }
        if (count < 256) {
            all_read_at_ = began;
            return;
        }
    }
}

std::optional<bool> ReapWatch::has_ended(pid_t pid) const
{
    const auto it = watched_.find(pid);
    if (it == watched_.end())
        return std::nullopt;
    pollfd pidfd{it->second.pidfd.get(), POLLIN, 0};
    return poll(&pidfd, 1, 0) == 1 && (pidfd.revents & (POLLIN | POLLHUP));
}

std::optional<pid_t> ReapWatch::parent_of(pid_t pid)
{
    const auto it = watched_.find(pid);
    if (it == watched_.end() || !parents_by_pidfd_)
        return std::nullopt;
    const auto said = procfs::parent_by_pidfd(it->second.pidfd.get());
    parents_by_pidfd_ = said.supported;
    return said.parent;
}

std::optional<Event> ReapWatch::take_reaping(pid_t pid)
{
    const auto it = watched_.find(pid);
    if (it == watched_.end())
        return std::nullopt;
    pollfd pidfd{it->second.pidfd.get(), POLLIN, 0};
    if (poll(&pidfd, 1, 0) != 1 || !(pidfd.revents & POLLHUP))
        return std::nullopt;
    watched_.erase(it);
    const auto at = Clock::now();
    note_told(pid, at);
    return Event{at, ProcessReaped{pid, 0, std::nullopt, all_read_at_ - wake_margin}};
}

void ReapWatch::note_told(pid_t pid, Clock::time_point at)
{
    // A source that never asks (only the connector's does) keeps no more than this.
    constexpr std::size_t most_kept = 1 << 16;
    if (told_.size() >= most_kept)
        told_.erase(told_.begin(), told_.begin() + most_kept / 2);
    told_.emplace_back(pid, at);
}

bool ReapWatch::note_quiet()
{
    // A hang-up an earlier call read is still to be told: this is no quiet moment.
    if (!hung_up_.empty())
        return false;
    epoll_event ready[64];
    for (;;) {
        const auto now = Clock::now();
        const int count = epoll_wait(epoll_.get(), ready, 64, 0);
        if (count == 0)
            all_read_at_ = now;
        if (count <= 0)
            return true;
        // Ends are taken here (an edge-triggered event is gone once returned).
        // A hang-up waits for read(): an edge-triggered one is kept for it, as
        // read now; one level-triggered is told to it again.
        bool hung_up = false;
        const auto at = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto pid = static_cast<pid_t>(ready[i].data.u64);
            if (take_end(pid, ready[i].events, at)) {
                hung_up = true;
                if (time_ends_)
                    hung_up_.emplace_back(pid, at);
            }
        }
        if (hung_up || !time_ends_)
            return false;
    }
}

void ReapWatch::replace_vanishings(std::vector<Event>& out, std::size_t from)
{
    std::vector<Event> gone;
    const auto kept = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), [&](const Event& e) {
        const auto* vanished = std::get_if<ProcessVanished>(&e.what);
        if (vanished == nullptr || !watching(vanished->pid))
            return false;
        gone.push_back(e);
        return true;
    });
    if (gone.empty())
        return;
    out.erase(kept, out.end());
    read(out);
    // The kernel wakes the watch before /proc lets the process go, so its hang-up
    // was there; should one not have been, the look's word is kept, not lost.
    for (const auto& e : gone) {
        if (watched_.erase(std::get<ProcessVanished>(e.what).pid) > 0)
            out.push_back(e);
    }
}

} // namespace procscope
