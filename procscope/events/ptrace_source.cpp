#include "ptrace_source.h"

#include "procfs/procfs.h"
#include "reap_watch.h"

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <utility>

namespace procscope {
namespace {

bool is_stop_signal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

void resume(pid_t tid, int sig = 0)
{
    // Fails only for a task that was killed meanwhile: its end is reported next.
    ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
}

std::optional<pid_t> event_message(pid_t tid)
{
    unsigned long message = 0;
    if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) != 0)
        return std::nullopt;
    return static_cast<pid_t>(message);
}

bool alive_and_not_zombie(pid_t pid)
{
    const auto stat = procfs::read_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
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
    // reaps a child before it ends itself), and a read takes one end at most.
    if (reaps_)
        reaps_->read(out);
    for (std::size_t handled = 0; handled < limit; ++handled) {
        // Stops first, taken as they come (a wait without WEXITED reports no end;
        // it fails with ECHILD when only traced zombies are left, which the next
        // wait takes).
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WSTOPPED | WNOHANG | __WALL) != 0 && errno == EINTR)
            continue;
        if (info.si_pid != 0) {
            on_stop(info.si_pid, info.si_status, out);
            continue;
        }
        // Then an end, looked at without taking it: who the task's parent is
        // decides whether taking the report reaps it, and /proc still shows it.
        info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR)
                continue;
            return errno == ECHILD ? Pending::NoChildren : Pending::None;
        }
        if (info.si_pid == 0)
            return Pending::None;
        if (info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED) {
            // A stop that came in between: a tracer is told of stops whatever it asks.
            const pid_t tid = info.si_pid;
            info = {};
            if (waitid(P_PID, static_cast<id_t>(tid), &info, WSTOPPED | WNOHANG | __WALL) == 0 && info.si_pid == tid)
                on_stop(tid, info.si_status, out);
            continue;
        }
        const auto before = out.size();
        on_end(info.si_pid, out);
        const bool process_ended = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                                               [](const Event& e) { return !std::holds_alternative<ThreadEnded>(e.what); });
        if (process_ended) {
            if (reaps_)
                reaps_->forget_reaped_by(self_, std::span(out).subspan(before));
            return Pending::More; // its children are looked at before anything else
        }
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
    case PTRACE_EVENT_CLONE: {
        // The new task is read while its maker is still stopped: let go first, a
        // maker that ends at once hands its child to procscope before /proc is
        // read, and the orphan would look made with CLONE_PARENT.
        const auto child = event_message(tid);
        if (child)
            on_new_task(tid, *child, event, out);
        resume(tid);
        break;
    }
    case PTRACE_EVENT_EXEC:
        on_exec(tid, out);
        break;
    case PTRACE_EVENT_STOP:
        // A group stop (SIGSTOP and the like) stays a stop; anything else here is
        // a new task's first stop, or the end of a group stop.
        if (!is_stop_signal(sig) && !process_of_.count(tid)) {
            held_.try_emplace(tid, Clock::now()); // its creation has not been reported yet
        } else if (is_stop_signal(sig)) {
            ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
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

void PtraceSource::on_new_task(pid_t parent_tid, pid_t child, int event, std::vector<Event>& out)
{
    const pid_t parent = process_of(parent_tid);
    // A clone event makes a thread in all but odd cases (a clone with an exit
    // signal of its own); /proc tells while the task lives, and one that has
    // already gone is taken for the thread it almost surely was.
    bool thread = false;
    if (event == PTRACE_EVENT_CLONE) {
        const auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
        thread = exists(procfs::thread_path(parent, child, "")) || !exists(procfs::process_path(child, ""));
    }
    if (ended_early_.erase(child) == 0)
        process_of_[child] = thread ? parent : child;
    // Stopped at its start, so the pid is still this task's when it is watched.
    if (!thread && reaps_)
        reaps_->watch(child);
    if (thread) {
        out.push_back({Clock::now(), ThreadCreated{child, parent}});
    } else {
        // Its parent is its maker's parent if it was made with CLONE_PARENT: /proc
        // tells, while it is stopped at its start.
        const auto stat = procfs::read_stat(child);
        const pid_t real_parent = stat && stat->ppid > 0 ? stat->ppid : parent;
        ProcessCreated created{child, real_parent};
        created.maker = real_parent != parent ? parent : 0;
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
            if (thread)
                out.push_back({now, ThreadCreated{tid, task->tgid}});
            else
                out.push_back({now, ProcessCreated{tid, task->ppid}});
        }
        resume(tid);
    }
}

void PtraceSource::on_exec(pid_t tid, std::vector<Event>& out)
{
    // A thread other than the main one that runs a program takes over the
    // process's id; the id it had is gone.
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

bool PtraceSource::runs_without_privilege(pid_t tid)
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

void PtraceSource::on_group_stop(pid_t tid, bool stopped, std::vector<Event>& out)
{
    const bool changed = stopped ? group_stopped_.insert(tid).second : group_stopped_.erase(tid) > 0;
    const pid_t process = process_of(tid);
    if (changed && tid == process)
        out.push_back({Clock::now(), JobControlStop{process, stopped}});
}

void PtraceSource::on_end(pid_t tid, std::vector<Event>& out)
{
    // /proc still shows the ended task until its report is taken: its parent,
    // and for a task whose creation has not been reported yet, its process.
    const auto known = process_of_.find(tid);
    pid_t process = known != process_of_.end() ? known->second : tid;
    pid_t parent = 0;
    if (known == process_of_.end()) {
        if (const auto task = procfs::read_status(tid)) {
            process = task->tgid;
            parent = task->ppid;
        }
    } else if (process == tid) {
        if (const auto stat = procfs::read_stat(tid))
            parent = stat->ppid;
    }
    // Until procscope takes the report its parent cannot reap it: one whose
    // creation is still to come is watched now, while the pid is surely its own.
    if (process == tid && reaps_)
        reaps_->watch(tid);
    int status = 0;
    if (waitpid(tid, &status, __WALL | WNOHANG) != tid)
        return;
    if (known == process_of_.end())
        ended_early_.insert(tid);
    else
        process_of_.erase(known);
    group_stopped_.erase(tid);
    held_.erase(tid);
    if (process != tid)
        out.push_back({Clock::now(), ThreadEnded{tid, process}});
    else
        on_process_end(tid, parent, status, out);
}

void PtraceSource::on_process_end(pid_t pid, pid_t parent, int status, std::vector<Event>& out)
{
    const auto now = Clock::now();
    // procscope's own child is reaped by the wait that took its report. Any other
    // is a zombie of its parent from now on, which reaps it in its own time,
    // unless that parent ended just now and the task came to procscope instead.
    if (parent == self_) {
        out.push_back({now, ProcessReaped{pid, self_, status}});
        return;
    }
    if (parent == 0 || ::kill(pid, 0) == 0) {
        out.push_back({now, ProcessExited{pid, status, parent}});
        return;
    }
    if (alive_and_not_zombie(parent)) {
        out.push_back({now, ProcessExited{pid, status, parent}});
        out.push_back({now, ProcessReaped{pid, parent, status}});
    } else {
        out.push_back({now, ProcessReaped{pid, self_, status}});
    }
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

void PtraceSource::look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out)
{
    const auto before = out.size();
    probe_.look(pids, sweep, out);
    if (reaps_)
        reaps_->replace_vanishings(out, before);
}

} // namespace procscope
