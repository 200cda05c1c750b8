// SPDX-License-Identifier: MIT
#include "sampler.h"

#include "reap_watch.h"
#include "reaper.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace procscope {
namespace {

// The pid the kernel handed out last, the fifth field of /proc/loadavg ("... 3/211 4242").
std::optional<pid_t> last_pid()
{
    const auto text = procfs::read_file("/proc/loadavg");
    if (!text)
        return std::nullopt;
    const auto space = text->find_last_of(' ', text->find_last_not_of(" \n"));
    if (space == std::string::npos)
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text->data() + space + 1, text->data() + text->size(), pid);
    if (error != std::errc{})
        return std::nullopt;
    return pid;
}

pid_t read_pid_max()
{
    const auto text = procfs::read_file("/proc/sys/kernel/pid_max");
    pid_t max = 32768;
    if (text)
        std::from_chars(text->data(), text->data() + text->size(), max);
    return max;
}

} // namespace

Sampler::Sampler(pid_t self, pid_t root, std::size_t fd_budget)
    : self_(self), last_pid_(root), pid_max_(read_pid_max()), probe_(fd_budget, false)
{
}

void Sampler::follow(std::span<const pid_t> running)
{
    // The command waits before its exec, and an attached run is known already:
    // what they make gets a pid handed out after this one.
    last_pid_ = last_pid().value_or(last_pid_);
    if (reaps_)
        for (const pid_t pid : running)
            reaps_->watch(pid);
}

Pending Sampler::read(std::vector<Event>& out, std::size_t limit)
{
    // The reapings the pidfds tell, then procscope's own.
    if (reaps_)
        reaps_->read(out);
    const auto before = out.size();
    const Pending pending = look_and_reap_children(out, limit);
    if (reaps_)
        reaps_->forget_reaped_by(self_, std::span(out).subspan(before));
    return pending;
}

Pending Sampler::look_and_reap_children(std::vector<Event>& out, std::size_t limit)
{
    // Each ended child of procscope's is looked at before it is reaped, while
    // /proc still shows its zombie: the program it ended in (a command that ran
    // another one before any sample would keep the name procscope started it
    // with) and its end.
    for (std::size_t reaped = 0; reaped < limit; ++reaped) {
        siginfo_t ended{};
        int waited = 0;
        while ((waited = waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
        }
        if (waited != 0)
            return errno == ECHILD ? Pending::NoChildren : Pending::None;
        if (ended.si_pid == 0)
            return Pending::None;
        const pid_t child[] = {ended.si_pid};
        look(child, out);
        reap_children(self_, out, 1, child);
    }
    return Pending::More;
}

void Sampler::look(std::span<const pid_t> pids, std::vector<Event>& out, bool whole_run)
{
    const auto before = out.size();
    probe_.look(pids, false, out, whole_run);
    if (reaps_)
        reaps_->replace_vanishings(out, before);
}

void Sampler::sample(std::span<const pid_t> pids, std::vector<Event>& out)
{
    // The processes known first, so that those that ended since the last sample
    // are gone before the new ones count as alive with them.
    look(pids, out, true);
    const auto found = discover(pids, out);
    look(found, out);
    all_.assign(pids.begin(), pids.end());
    all_.insert(all_.end(), found.begin(), found.end());
    probe_.sweep(all_);
}

void Sampler::look_at(std::span<const pid_t> pids, std::vector<Event>& out)
{
    look(pids, out);
}

bool Sampler::Run::contains(pid_t pid) const
{
    if (joined.count(pid) > 0)
        return true;
    return std::binary_search(known.begin(), known.end(), pid) &&
           std::find(left.begin(), left.end(), pid) == left.end();
}

std::vector<pid_t> Sampler::discover(std::span<const pid_t> pids, std::vector<Event>& out)
{
    std::vector<pid_t> found;
    const auto newest = last_pid();
    if (!newest || *newest == last_pid_)
        return found;
    // The run as it stands, sorted once per sample for the look-ups below (no
    // allocation per process), with those that join it in this pass beside it.
    Run& run = run_;
    run.known.assign(pids.begin(), pids.end());
    run.known.push_back(self_);
    std::sort(run.known.begin(), run.known.end());
    run.joined.clear();
    run.left.clear();
    // A task made since the last sample. A process that has ended already comes
    // with the status its zombie holds, where the kernel shows it; a zombie main
    // thread whose other threads go on (pthread_exit) is a process that lives.
    struct Task {
        pid_t pid;
        procfs::TaskStatus status;
        std::optional<std::optional<int>> ended{};
    };
    // Every pid handed out since the last sample lies after last_pid_, in the order
    // the kernel gave them out, wrapping at pid_max. /proc/TID answers for a
    // thread's id too, with its process in Tgid.
    std::vector<Task> tasks;
    const auto before = out.size();
    for (pid_t pid = last_pid_;;) {
        pid = pid + 1 >= pid_max_ ? 1 : pid + 1;
        // A pid of the run among those handed out is the run's process still (the
        // kernel hands out only free pids, and skips those in use), unless that
        // process has been reaped and the pid given to a new one: then the one
        // known is gone, and told so before the new one comes.
        if (run.contains(pid) && pid != self_ && probe_.holds_another(pid)) {
            out.push_back({Clock::now(), ProcessVanished{pid}});
            run.left.push_back(pid);
        }
        if (!run.contains(pid)) {
            if (auto status = procfs::read_status(pid)) {
                Task task{pid, std::move(*status)};
                if (task.status.tgid == pid && (task.status.state == 'Z' || task.status.state == 'X')) {
                    const auto stat = procfs::read_stat(pid);
                    if (!stat || stat->state != 'Z' || stat->threads <= 1)
                        task.ended = stat ? stat->exit_status : std::nullopt;
                }
                tasks.push_back(std::move(task));
            }
        }
        if (pid == *newest)
            break;
    }
    last_pid_ = *newest;
    if (reaps_)
        reaps_->replace_vanishings(out, before);
    // Takes the task into the run if its process or parent is in it: false to try
    // again once more of the pass is in. A process found ended is told created
    // and ended in one go, and not looked at as one that runs.
    const auto consider = [&](Task& task) {
        const pid_t pid = std::exchange(task.pid, 0);
        if (task.status.tgid != pid) {
            if (run.contains(task.status.tgid))
                out.push_back({Clock::now(), ThreadCreated{pid, task.status.tgid}});
            return true;
        }
        if (!run.contains(task.status.ppid)) {
            task.pid = pid;
            return false;
        }
        run.joined.insert(pid);
        // Watched from now (a zombie too): its reaping is then told when it comes.
        if (reaps_)
            reaps_->watch(pid);
        out.push_back({Clock::now(), found_running(pid, task.status.ppid)});
        if (task.ended)
            out.push_back({Clock::now(), ProcessExited{pid, *task.ended, task.status.ppid, true}});
        else
            found.push_back(pid);
        return true;
    };
    // The ended children of processes known before this pass first, while the
    // run is what the last look left of it: so that none of them counts as alive
    // beside the new living processes, which join it after.
    for (auto& task : tasks) {
        if (task.ended && run.contains(task.status.ppid))
            consider(task);
    }
    // Then the rest in the order they were made; one whose parent comes later in
    // the pass (after a wrap) once its parent is in.
    for (bool added = true; added;) {
        added = false;
        for (auto& task : tasks) {
            if (task.pid != 0 && consider(task))
                added = true;
        }
    }
    return found;
}

} // namespace procscope
