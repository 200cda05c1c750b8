#include "tracer.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace procscope {
namespace {

bool is_stop_signal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

void handle_stop(Tracker& tracker, pid_t pid, int status)
{
    const int event = status >> 16;
    const int sig = WSTOPSIG(status);
    unsigned long message = 0;
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) == 0) {
            const auto child = static_cast<pid_t>(message);
            const bool thread = event == PTRACE_EVENT_CLONE && procfs::read_thread_group(child).value_or(child) != child;
            tracker.created(pid, child, thread);
        }
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        break;
    case PTRACE_EVENT_EXEC:
        tracker.executed(pid);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        break;
    case PTRACE_EVENT_EXIT:
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) == 0)
            tracker.exiting(pid, static_cast<int>(message));
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        break;
    case PTRACE_EVENT_STOP:
        // A group stop (SIGSTOP and friends) stays a stop; anything else here is
        // a new task's first stop, or the end of a group stop.
        if (is_stop_signal(sig))
            ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
        else
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        break;
    case 0:
        // A signal on its way: deliver it.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        break;
    default:
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        break;
    }
}

} // namespace

bool attach(pid_t pid)
{
    const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    return ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == 0;
}

bool handle_child_events(Tracker& tracker, std::optional<int>& command_status)
{
    const pid_t self = getpid();
    const int stops = tracker.traced() ? WSTOPPED : 0;
    for (;;) {
        siginfo_t info{};
        // Look first (WNOWAIT): an ended task is still in /proc, so its parent can be read.
        if (waitid(P_ALL, 0, &info, WEXITED | stops | WNOHANG | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR)
                continue;
            return errno != ECHILD;
        }
        const pid_t pid = info.si_pid;
        if (pid == 0)
            return true;
        if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            int status = 0;
            if (tracker.traced() && !tracker.tracks(pid)) {
                // A thread's end, reported to the tracer; its process ends on its own.
                waitpid(pid, &status, __WALL);
                continue;
            }
            const auto stat = procfs::read_stat(pid);
            bool own_child = pid == tracker.root() || (stat && stat->ppid == self);
            if (waitpid(pid, &status, __WALL) != pid)
                continue;
            // Its parent may have ended just now, handing it to procscope: then this
            // wait reaped it, and it is gone along with that parent.
            if (!own_child && stat && !procfs::read_stat(pid)) {
                const auto parent = procfs::read_stat(stat->ppid);
                own_child = !parent || parent->state == 'Z' || parent->state == 'X';
            }
            // The kernel hands a dying process's children to procscope as it dies.
            tracker.parent_ended(pid);
            if (own_child) {
                tracker.reaped(pid, status);
                if (pid == tracker.root())
                    command_status = status;
            } else {
                // Only reported to procscope as the tracer: it stays a zombie of its parent.
                tracker.exiting(pid, status);
            }
            continue;
        }
        int status = 0;
        if (waitpid(pid, &status, __WALL | WNOHANG) == pid && WIFSTOPPED(status))
            handle_stop(tracker, pid, status);
    }
}

} // namespace procscope
