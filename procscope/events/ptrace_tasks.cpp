// SPDX-License-Identifier: MIT
#include "ptrace_tasks.h"

#include "procfs/procfs.h"

#include <elf.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <sstream>

namespace procscope::ptrace_tasks {

bool is_stop(const siginfo_t& info)
{
    return info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED;
}

std::optional<unsigned long> clone_flags(pid_t tid)
{
#if defined(__x86_64__)
    // At a fork event the task is stopped inside the system call, its registers
    // as it entered it: the call's number, and its arguments.
    user_regs_struct regs{};
    iovec vector{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) != 0 ||
        vector.iov_len != sizeof regs)
        return std::nullopt; // a 32-bit task has registers of its own shape
    switch (regs.orig_rax) {
    case SYS_fork:
        return SIGCHLD;
    case SYS_vfork:
        return CLONE_VM | CLONE_VFORK | SIGCHLD;
    case SYS_clone:
        return regs.rdi;
    case SYS_clone3: {
        // clone3(struct clone_args*, size): the flags are the struct's first field.
        if (regs.rsi < sizeof(std::uint64_t))
            return std::nullopt;
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(regs.rdi), nullptr);
        if (errno != 0)
            return std::nullopt;
        return static_cast<unsigned long>(word);
    }
    default:
        return std::nullopt; // an x32 call, or one this source does not know
    }
#else
    (void)tid;
    return std::nullopt;
#endif
}

bool runs_without_privilege(pid_t tid)
{
    struct stat file {};
    if (::stat(procfs::process_path(tid, "exe").c_str(), &file) != 0 || !(file.st_mode & (S_ISUID | S_ISGID)))
        return false;
    const auto status = procfs::read_file(procfs::process_path(tid, "status"));
    if (!status)
        return false;
    // "Uid:\treal\teffective\tsaved\tfilesystem", and the same for Gid.
    const auto effective = [&](const std::string& key) -> std::optional<unsigned long> {
        const auto at = status->find("\n" + key + ":\t");
        if (at == std::string::npos)
            return std::nullopt;
        std::istringstream ids(status->substr(at + key.size() + 3));
        unsigned long real = 0, effective = 0;
        if (!(ids >> real >> effective))
            return std::nullopt;
        return effective;
    };
    const auto uid = effective("Uid"), gid = effective("Gid");
    return ((file.st_mode & S_ISUID) && uid && *uid != file.st_uid) ||
           ((file.st_mode & S_ISGID) && gid && *gid != file.st_gid);
}

std::optional<bool> traced_has_ended(pid_t pid)
{
    // A wait for that task alone, which takes nothing; a tracer is told of a stop
    // whatever it asks, and a stopped task has not ended.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0)
            return info.si_pid == pid && !is_stop(info);
        if (errno != EINTR)
            return std::nullopt;
    }
}

long long reaped_children_usage()
{
    rusage used{};
    getrusage(RUSAGE_CHILDREN, &used);
    return used.ru_utime.tv_sec * 1'000'000LL + used.ru_utime.tv_usec + used.ru_stime.tv_sec * 1'000'000LL +
           used.ru_stime.tv_usec + used.ru_minflt + used.ru_majflt + used.ru_nvcsw + used.ru_nivcsw;
}

void Family::set_parent(pid_t pid, pid_t parent)
{
    auto& known = parent_of_[pid];
    if (known != 0) {
        if (const auto it = children_of_.find(known); it != children_of_.end()) {
            it->second.erase(pid);
            if (it->second.empty())
                children_of_.erase(it);
        }
    }
    known = parent;
    if (parent != 0)
        children_of_[parent].insert(pid);
}

bool Family::forget(pid_t pid)
{
    if (const auto it = parent_of_.find(pid); it != parent_of_.end()) {
        set_parent(pid, 0);
        parent_of_.erase(pid);
    }
    auto orphans = children_of_.extract(pid);
    if (orphans.empty())
        return false;
    // Its end gave them to a reaper (procscope, or a nearer subreaper) before it
    // was reported: not known until a look at /proc shows which (the observer
    // looks at them before the next batch), or their own end reads it.
    for (const pid_t child : orphans.mapped())
        parent_of_[child] = 0;
    return true;
}

pid_t Family::parent(pid_t pid) const
{
    const auto it = parent_of_.find(pid);
    return it != parent_of_.end() ? it->second : 0;
}

void Family::saw(pid_t pid, pid_t parent)
{
    if (const auto known = parent_of_.find(pid); known != parent_of_.end() && known->second != parent)
        set_parent(pid, parent);
}

} // namespace procscope::ptrace_tasks
