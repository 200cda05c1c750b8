// SPDX-License-Identifier: MIT
// A process held by its pidfd, and its CPU clock: what lets a look at many
// processes find, with no /proc file read, those that have not run since the
// last look.
//
// A pid names whichever process has it now, and is handed out again once its
// process has been reaped. A pidfd names one process for good: while it polls
// neither ended nor reaped, its process still has the pid, so anything read by
// the pid before that poll was that process's own.
#pragma once

#include "proc_file.h"
#include "posix/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

namespace procfs {

class ProcessHandle {
public:
    // Opens a pidfd for pid where the budget allows and the kernel has pidfd_open
    // (Linux 5.3); held() says whether it did.
    ProcessHandle(pid_t pid, FdBudget& budget);
    ProcessHandle(ProcessHandle&& other) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    bool held() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

private:
    void close();

    posix::UniqueFd fd_;
    FdBudget* budget_;
};

// What a pidfd says of its process.
enum class HandleState {
    Alive,  // not ended (a process whose main thread alone has ended counts as alive)
    Ended,  // ended, not yet reaped: a zombie, still with its pid
    Reaped, // gone: its pid may name another process now
    Unknown // no pidfd, or the poll failed
};

// What each handle's process is now, in one poll for them all: states[i] for
// handles[i] (Unknown for one not held).
void poll_handles(std::span<const ProcessHandle* const> handles, std::span<HandleState> states);
HandleState poll_handle(const ProcessHandle& handle);

// A process's parent as its pidfd tells it now (PIDFD_GET_INFO, Linux 6.13): the
// parent's pid as /proc/PID/stat would show it (the process may be a zombie),
// with no file opened, and surely of the process the pidfd was opened for.
// parent is none where the pidfd cannot say (the process has been reaped, or
// the call failed), and supported false where this kernel has no such call.
struct PidfdParent {
    std::optional<pid_t> parent;
    bool supported = true;
};
PidfdParent parent_by_pidfd(int pidfd);

// The CPU time the process with this pid has used so far, all its threads
// together, in nanoseconds, as the kernel keeps it (what the first field of
// /proc/PID/schedstat shows for one thread): read from its CPU clock, with no
// descriptor. std::nullopt when no process has the pid.
std::optional<std::uint64_t> cpu_time(pid_t pid);

} // namespace procfs
