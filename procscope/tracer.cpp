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
    // No exit-event stop: the tracer's notice of a task's end carries its status.
    const long options =
        PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    return ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == 0;
}

ChildEvents handle_child_events(Tracker& tracker, std::optional<int>& command_status, int batch)
{
    const pid_t self = getpid();
    // Each wait scans all of procscope's children and tracees in the kernel, so
    // there is one wait per event, no more.
    const int options = __WALL | WNOHANG;
    for (int handled = 0;; ++handled) {
        if (handled == batch)
            return ChildEvents::More;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, options);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            return errno == ECHILD ? ChildEvents::NoneLeft : ChildEvents::Handled;
        }
        if (pid == 0)
            return ChildEvents::Handled;
        if (WIFSTOPPED(status)) {
            handle_stop(tracker, pid, status);
            continue;
        }
        if (tracker.traced() && !tracker.tracks(pid))
            continue; // a thread's end, reported to the tracer; its process ends on its own
        // This wait reaped it if procscope was its parent: the command, an orphan it
        // adopted, or a process whose parent has just died (the kernel hands the
        // children of a dying process on as it dies). Otherwise procscope was only
        // told, as the tracer, and it stays a zombie of its parent.
        const pid_t parent = tracker.parent_of(pid);
        const auto parent_stat = parent == self ? std::nullopt : procfs::read_stat(parent);
        const bool own_child = pid == tracker.root() || parent == self || !parent_stat ||
                               parent_stat->state == 'Z' || parent_stat->state == 'X';
        tracker.parent_ended(pid);
        if (own_child) {
            tracker.reaped(pid, status);
            if (pid == tracker.root())
                command_status = status;
        } else {
            tracker.exiting(pid, status);
        }
    }
}

} // namespace procscope
