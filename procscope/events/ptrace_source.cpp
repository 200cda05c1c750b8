// SPDX-License-Identifier: MIT
#include "ptrace_source.h"

#include "procfs/procfs.h"
#include "ptrace_tasks.h"
#include "reap_watch.h"

#include <sched.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace procscope {
namespace {

using ptrace_tasks::clone_flags;
using ptrace_tasks::is_stop;
using ptrace_tasks::runs_without_privilege;
using ptrace_tasks::traced_has_ended;

bool is_stop_signal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Takes the report of a stop that stays (the stops are looked at without being
// taken, and a continued task's report is gone with its stop).
void take_stop(pid_t tid)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(tid), &info, WSTOPPED | WNOHANG | __WALL) != 0 && errno == EINTR) {
    }
}

void resume(pid_t tid, int sig = 0)
{
    // Fails only for a task that was killed meanwhile: its end is reported next.
    // (A task that took over another's id at an exec is refused until its exec
    // stop's report is taken: on_exec takes it first.)
    ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
}

std::optional<pid_t> event_message(pid_t tid)
{
    unsigned long message = 0;
    if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) != 0)
        return std::nullopt;
    return static_cast<pid_t>(message);
}

} // namespace

PtraceSource::PtraceSource(pid_t self, std::size_t fd_budget, bool own_run)
    : self_(self), own_run_(own_run), probe_(fd_budget, true)
{
    probe_.set_group_stopped(&group_stopped_);
}

int PtraceSource::seize(pid_t pid, bool own_run)
{
    // No exit-event stop: the tracer's notice of a task's end carries its status.
    // The tasks of procscope's own run die with it; an attached run is let go.
    const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                         (own_run ? PTRACE_O_EXITKILL : 0);
    return ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == 0 ? 0 : errno;
}

int PtraceSource::seize_process(pid_t pid)
{
    const int error = seize(pid, own_run_);
    if (error != 0)
        return error;
    process_of_[pid] = pid;
    if (const auto stat = procfs::read_stat(pid))
        family_.set_parent(pid, stat->ppid);
    if (reaps_)
        reaps_->watch(pid);
    for (const pid_t tid : procfs::list_threads(pid)) {
        if (tid != pid && seize(tid, own_run_) == 0)
            process_of_[tid] = pid;
    }
    return 0;
}

void PtraceSource::follow(std::span<const pid_t> running)
{
    for (const pid_t pid : running) {
        process_of_.try_emplace(pid, pid);
        // The command is procscope's child, followed from before its exec; an
        // attached process's parent was read as it was seized.
        if (own_run_) {
            family_.set_parent(pid, self_);
            from_birth_.insert(pid);
        }
        if (reaps_)
            reaps_->watch(pid); // watched already where seize_process took it
    }
}

pid_t PtraceSource::process_of(pid_t tid) const
{
    const auto it = process_of_.find(tid);
    return it == process_of_.end() ? tid : it->second;
}

Pending PtraceSource::read(std::vector<Event>& out, std::size_t limit)
{
    // Reapings first: each came before the ends still to be taken (a parent
    // reaps a child only once procscope has taken the report of its end).
    if (reaps_)
        reaps_->read(out);
    for (std::size_t handled = 0; handled < limit; ++handled) {
        // One look through the tracees for each report, taking nothing: a stop is
        // gone once the task is continued, and an end is taken by a wait for that
        // task alone, once its parent is known (who the parent is decides whether
        // taking the report reaps it).
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR)
                continue;
            return errno == ECHILD ? Pending::NoChildren : Pending::None;
        }
        if (info.si_pid == 0)
            return Pending::None;
        if (is_stop(info)) {
            on_stop(info.si_pid, info.si_status, out);
            continue;
        }
        const auto before = out.size();
        const bool left_children = on_end(info.si_pid, out);
        const bool process_ended = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                                               [](const Event& e) { return !std::holds_alternative<ThreadEnded>(e.what); });
        if (process_ended && reaps_)
            reaps_->forget_reaped_by(self_, std::span(out).subspan(before));
        if (left_children)
            return Pending::More; // its children are looked at before anything else
    }
    return Pending::More;
}

void PtraceSource::on_stop(pid_t tid, int stop, std::vector<Event>& out)
{
    // As waitid gives it: the stop signal, and a ptrace event above it.
    const int event = stop >> 8;
    const int sig = stop & 0x7f;
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        on_fork(tid, event, out);
        break;
    case PTRACE_EVENT_EXEC:
        on_exec(tid, out);
        break;
    case PTRACE_EVENT_STOP:
        // A group stop (SIGSTOP and the like) stays a stop; anything else here is
        // a new task's first stop, or the end of a group stop.
        if (!is_stop_signal(sig) && !process_of_.count(tid)) {
            held_.try_emplace(tid, Clock::now()); // its creation has not been reported yet
            take_stop(tid);
        } else if (is_stop_signal(sig)) {
            // A listening task's stop is reported no more; one that cannot listen
            // (killed meanwhile) has its stop taken, not looked at again.
            if (ptrace(PTRACE_LISTEN, tid, nullptr, nullptr) != 0)
                take_stop(tid);
            on_group_stop(tid, true, out);
        } else {
            resume(tid);
            on_group_stop(tid, false, out);
        }
        break;
    case 0:
        resume(tid, sig); // a signal on its way: deliver it
        break;
    default:
        resume(tid);
        break;
    }
}

void PtraceSource::on_fork(pid_t maker_tid, int event, std::vector<Event>& out)
{
    const auto child = event_message(maker_tid);
    if (!child) {
        resume(maker_tid);
        return;
    }
    const pid_t maker = process_of(maker_tid);
    // What the new task is, from the flags its maker gave the clone: a thread
    // (CLONE_THREAD), or a process whose parent is its maker, or its maker's
    // parent with CLONE_PARENT. Only that last is read from /proc, while the
    // maker is still stopped; without the flags the parent is read likewise (let
    // go first, a maker that ends at once hands its child to procscope before
    // /proc is read, and the orphan would look made with CLONE_PARENT).
    bool thread = false;
    pid_t parent = maker;
    const auto flags = clone_flags(maker_tid);
    if (flags) {
        thread = (*flags & CLONE_THREAD) != 0;
        if (!thread && (*flags & CLONE_PARENT)) {
            const auto stat = procfs::read_stat(*child);
            parent = stat && stat->ppid > 0 ? stat->ppid : 0;
        }
    } else {
        // Flags not read: a clone event makes a thread in all but odd cases (a
        // clone with an exit signal of its own); /proc tells while the task lives,
        // and one that has already gone is taken for the thread it almost surely was.
        if (event == PTRACE_EVENT_CLONE) {
            const auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
            thread = exists(procfs::thread_path(maker, *child, "")) || !exists(procfs::process_path(*child, ""));
        }
        if (!thread) {
            const auto stat = procfs::read_stat(*child);
            parent = stat && stat->ppid > 0 ? stat->ppid : maker;
        }
    }
    // The new task is stopped at its start and cannot be reaped before procscope
    // takes the report of its end: its pid stays its own, and the maker goes on.
    resume(maker_tid);
    on_new_task(maker, *child, thread, parent, out);
}

void PtraceSource::on_new_task(pid_t maker, pid_t child, bool thread, pid_t parent, std::vector<Event>& out)
{
    const bool ended_already = ended_early_.erase(child) > 0;
    if (!ended_already) {
        process_of_[child] = thread ? maker : child;
        if (!thread) {
            family_.set_parent(child, parent);
            from_birth_.insert(child);
        }
    }
    if (!thread) {
        made_a_process_.insert(maker);
        made_a_process_.insert(parent);
    }
    if (!thread && reaps_)
        reaps_->watch(child);
    if (thread) {
        out.push_back({Clock::now(), ThreadCreated{child, maker}});
    } else {
        const pid_t told = parent != 0 ? parent : maker;
        ProcessCreated created{child, told};
        created.maker = told != maker ? maker : 0;
        out.push_back({Clock::now(), std::move(created)});
    }
    if (held_.erase(child) > 0)
        resume(child);
}

void PtraceSource::release_held(std::vector<Event>& out)
{
    const auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        const pid_t tid = it->first;
        if (now - it->second < std::chrono::milliseconds(100)) {
            ++it;
            continue;
        }
        it = held_.erase(it);
        if (const auto task = procfs::read_status(tid)) {
            const bool thread = task->tgid != tid;
            process_of_[tid] = thread ? task->tgid : tid;
            if (thread) {
                out.push_back({now, ThreadCreated{tid, task->tgid}});
            } else {
                family_.set_parent(tid, task->ppid);
                made_a_process_.insert(task->ppid);
                out.push_back({now, ProcessCreated{tid, task->ppid}});
            }
        }
        resume(tid);
    }
}

void PtraceSource::on_exec(pid_t tid, std::vector<Event>& out)
{
    // A thread other than the main one that runs a program takes over the
    // process's id; the id it had is gone. Until the report of this stop is
    // taken, the kernel refuses every request about such a task (it takes them
    // for requests about the main thread the exec ended), so the report is taken
    // first: looked at and not taken, it would be looked at again and again.
    take_stop(tid);
    const auto former = event_message(tid);
    // Read while it is stopped at its exec: what its file gives it, and what it got.
    const bool without_privilege = runs_without_privilege(tid);
    resume(tid);
    const pid_t process = process_of(tid);
    if (former && *former != tid) {
        process_of_.erase(*former);
        out.push_back({Clock::now(), ThreadEnded{*former, process}});
    }
    auto program = read_program(process);
    program.without_privilege = without_privilege;
    out.push_back({Clock::now(), std::move(program)});
}

void PtraceSource::on_group_stop(pid_t tid, bool stopped, std::vector<Event>& out)
{
    const bool changed = stopped ? group_stopped_.insert(tid).second : group_stopped_.erase(tid) > 0;
    const pid_t process = process_of(tid);
    if (changed && tid == process)
        out.push_back({Clock::now(), JobControlStop{process, stopped}});
}

bool PtraceSource::on_end(pid_t tid, std::vector<Event>& out)
{
    // /proc still shows the ended task until its report is taken: for a task
    // whose creation has not been reported yet, its process and its parent.
    const auto known = process_of_.find(tid);
    pid_t process = known != process_of_.end() ? known->second : tid;
    pid_t parent = 0;
    if (known == process_of_.end()) {
        if (const auto task = procfs::read_status(tid)) {
            process = task->tgid;
            parent = task->ppid;
        }
    } else if (process == tid) {
        parent = parent_at_end(tid);
    }
    // Until procscope takes the report its parent cannot reap it: one whose
    // creation is still to come is watched now, while the pid is surely its own.
    if (process == tid && reaps_)
        reaps_->watch(tid);
    // Whether this wait reaps it is decided by the kernel as it takes the end: a
    // parent that ends just before it hands the process to procscope, and one
    // that reaps it just after and ends looks the same afterwards. What
    // procscope's reaped children used grows only where the wait reaped it.
    const bool own_wait_decides = process == tid && parent != self_;
    const auto used_before = own_wait_decides ? ptrace_tasks::reaped_children_usage() : 0;
    int status = 0;
    rusage used{};
    if (wait4(tid, &status, __WALL | WNOHANG, &used) != tid)
        return false;
    const bool reaped_here = parent == self_ || (own_wait_decides && ptrace_tasks::reaped_children_usage() != used_before);
    if (known == process_of_.end())
        ended_early_.insert(tid);
    else
        process_of_.erase(known);
    group_stopped_.erase(tid);
    held_.erase(tid);
    if (process != tid) {
        out.push_back({Clock::now(), ThreadEnded{tid, process}});
        return false;
    }
    on_process_end(tid, parent, status, reaped_here, own_cpu_at_end(tid, used), out);
    from_birth_.erase(tid);
    made_a_process_.erase(tid);
    return family_.forget(tid);
}

std::optional<std::uint64_t> PtraceSource::own_cpu_at_end(pid_t pid, const rusage& used) const
{
    // The wait gives what the whole process used and what the children it
    // reaped used (each theirs and their children's, as the kernel adds them up
    // at each reaping): with no child ever, that is its own. The same figures
    // as its stat's, which the kernel scales the same way, to the microsecond.
    if (!from_birth_.count(pid) || made_a_process_.count(pid))
        return std::nullopt;
    const long ticks_per_second = procfs::ticks_per_second();
    if (ticks_per_second <= 0)
        return std::nullopt;
    const auto ticks = [&](const timeval& time) {
        const auto us = static_cast<std::uint64_t>(time.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(time.tv_usec);
        return us * static_cast<std::uint64_t>(ticks_per_second) / 1'000'000;
    };
    return ticks(used.ru_utime) + ticks(used.ru_stime);
}

pid_t PtraceSource::parent_at_end(pid_t pid)
{
    const pid_t parent = family_.parent(pid);
    // procscope does not end before its children; a traced parent that has not
    // ended still has its children. Any other is read from /proc, the ended task
    // still there until its report is taken.
    if (parent == self_ || (parent != 0 && traced_has_ended(parent) == false))
        return parent;
    const auto stat = procfs::read_stat(pid);
    return stat ? stat->ppid : parent;
}

void PtraceSource::on_process_end(pid_t pid, pid_t parent, int status, bool reaped_here,
                                  std::optional<std::uint64_t> cpu_ticks, std::vector<Event>& out)
{
    const auto now = Clock::now();
    // procscope's own child is reaped by the wait that took its report (one whose
    // parent ended just before came to procscope so). Any other is a zombie of
    // its parent from now on, which reaps it in its own time, or has reaped it
    // already, the moment the wait handed it over.
    if (reaped_here) {
        ProcessReaped reaped{pid, self_, status};
        reaped.cpu_ticks = cpu_ticks;
        out.push_back({now, std::move(reaped)});
        return;
    }
    ProcessExited exited{pid, status, parent};
    exited.cpu_ticks = cpu_ticks;
    out.push_back({now, std::move(exited)});
    if (parent != 0 && ::kill(pid, 0) != 0)
        out.push_back({now, ProcessReaped{pid, parent, status}});
}

void PtraceSource::sample(std::span<const pid_t> pids, std::vector<Event>& out)
{
    if (!held_.empty())
        release_held(out);
    look(pids, true, out);
}

void PtraceSource::look_at(std::span<const pid_t> pids, std::vector<Event>& out)
{
    look(pids, false, out);
}

void PtraceSource::look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out)
{
    const auto before = out.size();
    probe_.look_at_parents(pids, out);
    note_parents_read(out, before);
}

void PtraceSource::look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out)
{
    const auto before = out.size();
    probe_.look(pids, sweep, out);
    note_parents_read(out, before);
}

void PtraceSource::note_parents_read(std::vector<Event>& out, std::size_t before)
{
    // Each look reads the parent as it is now, which changes only at that parent's end.
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(before); it != out.end(); ++it) {
        if (const auto* seen = std::get_if<ProcessSeen>(&it->what); seen && seen->parent > 0)
            family_.saw(seen->pid, seen->parent);
        else if (const auto* moved = std::get_if<ParentChanged>(&it->what); moved && moved->parent > 0)
            family_.saw(moved->pid, moved->parent);
    }
    if (reaps_)
        reaps_->replace_vanishings(out, before);
}

} // namespace procscope
