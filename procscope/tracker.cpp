#include "tracker.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace procscope {
namespace {

// The pid the kernel handed out last, the fifth field of /proc/loadavg ("... 3/211 4242").
std::optional<pid_t> last_pid()
{
    const auto text = procfs::read_file("/proc/loadavg");
    if (!text)
        return std::nullopt;
    const auto space = text->find_last_of(' ', text->find_last_not_of(" \n"));
    pid_t pid = 0;
    const char* begin = text->data() + space + 1;
    const auto [end, error] = std::from_chars(begin, text->data() + text->size(), pid);
    if (space == std::string::npos || error != std::errc{})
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

ProcFile::ProcFile(pid_t pid, const char* name) : path_("/proc/" + std::to_string(pid) + "/" + name) {}

std::optional<std::string> ProcFile::read()
{
    if (!tried_open_) {
        tried_open_ = true;
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_ && errno != EMFILE && errno != ENFILE)
            return std::nullopt;
    }
    if (!fd_)
        return procfs::read_file(path_); // out of descriptors: open it each time
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt; // ESRCH: the process is gone
        }
        if (got == 0)
            return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

Tracker::Tracker(pid_t root, pid_t self, Clock::time_point start)
    : root_(root), self_(self), start_(start), last_pid_(root)
{
    if (const auto stat = procfs::read_stat(root))
        add(*stat);
    else
        add(procfs::ProcessStat{.pid = root, .name = "?", .ppid = self});
}

void Tracker::sample()
{
    ++tally_.samples;
    if (!traced_)
        discover();
    std::vector<pid_t> gone;
    for (auto& [pid, entry] : entries_) {
        if (!update(entry))
            gone.push_back(pid);
    }
    for (const pid_t pid : gone)
        end(entries_.at(pid), Reaper::Parent, entries_.at(pid).process.ppid);

    count_alive();
}

void Tracker::count_alive()
{
    tally_.alive = 0;
    tally_.zombies = 0;
    for (const auto& [pid, process] : live_) {
        if (process.activity == procfs::Activity::Zombie)
            ++tally_.zombies;
        else
            ++tally_.alive;
    }
    tally_.most_alive = std::max(tally_.most_alive, tally_.alive);
}

void Tracker::adopt(TrackedProcess& process, pid_t former_parent)
{
    process.adopted = true;
    process.ppid = self_;
    ++tally_.adopted;
    const std::string parent = former_parent > 0 ? " " + std::to_string(former_parent) : "";
    event(std::to_string(process.pid) + " " + process.name + ": adopted by procscope (its parent" + parent +
          (former_parent > 0 ? " ended)" : " had ended)"));
    if (const auto it = live_.find(process.pid); it != live_.end())
        it->second = process;
}

void Tracker::parent_ended(pid_t pid)
{
    // Those it reaped itself are gone from /proc; the others name procscope as parent.
    std::vector<pid_t> reaped_by_it;
    for (auto& [child, entry] : entries_) {
        if (entry.process.ppid != pid || child == pid || entry.process.adopted)
            continue;
        const auto stat = procfs::read_stat(child);
        if (!stat)
            reaped_by_it.push_back(child);
        else if (stat->ppid == self_)
            adopt(entry.process, pid);
    }
    for (const pid_t child : reaped_by_it)
        end(entries_.at(child), Reaper::Parent, pid);
}

void Tracker::executed(pid_t pid)
{
    const auto it = entries_.find(pid);
    const auto stat = procfs::read_stat(pid);
    if (it != entries_.end() && stat) {
        it->second.process.name = stat->name;
        live_[pid].name = stat->name;
    }
}

void Tracker::discover()
{
    static const pid_t pid_max = read_pid_max();
    const auto newest = last_pid();
    if (!newest || *newest == last_pid_)
        return;
    // Every pid handed out since the last sample lies after last_pid_, in the order
    // the kernel gave them out, wrapping at pid_max.
    std::vector<procfs::ProcessStat> waiting;
    for (pid_t pid = last_pid_;;) {
        pid = pid + 1 >= pid_max ? 1 : pid + 1;
        if (!entries_.count(pid))
            consider(pid, waiting);
        if (pid == *newest)
            break;
    }
    last_pid_ = *newest;
    // A process whose parent was found later in the same pass (after a wrap).
    for (bool added = true; added && !waiting.empty();) {
        added = false;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (live_.count(it->ppid) || it->ppid == self_) {
                add(*it);
                it = waiting.erase(it);
                added = true;
            } else {
                ++it;
            }
        }
    }
}

void Tracker::consider(pid_t pid, std::vector<procfs::ProcessStat>& waiting)
{
    const auto stat = procfs::read_stat(pid);
    if (!stat)
        return; // gone already, or a pid not in use
    // /proc/TID/stat also answers for a thread, with its process's parent.
    const auto group = procfs::read_thread_group(pid);
    if (group && *group != pid) {
        count_thread(*group);
        return;
    }
    if (live_.count(stat->ppid) || stat->ppid == self_)
        add(*stat);
    else
        waiting.push_back(*stat);
}

void Tracker::add(const procfs::ProcessStat& stat)
{
    Entry entry;
    entry.stat = ProcFile(stat.pid, "stat");
    entry.syscall = ProcFile(stat.pid, "syscall");
    entry.schedstat = ProcFile(stat.pid, "schedstat");
    auto& process = entry.process;
    process.pid = stat.pid;
    process.ppid = stat.ppid;
    process.name = stat.name;
    process.order = next_order_++;
    process.threads = stat.threads;
    ++tally_.created;
    ++tally_.threads_created;
    if (stat.pid != root_ && stat.ppid == self_)
        adopt(process, 0); // its parent ended before it was first seen
    auto [it, inserted] = entries_.emplace(stat.pid, std::move(entry));
    if (!update(it->second))
        live_[stat.pid] = it->second.process; // ends on the next sample
    // The most processes are alive just after one more was made.
    count_alive();
}

bool Tracker::update(Entry& entry)
{
    auto& process = entry.process;
    // A process that has not run since the last sample (its run time, to the
    // nanosecond, is the same) is in the same state and call as then. Only a
    // change of parent comes without running, and the tracer reports those. So
    // most of a large, waiting run costs one small read a process.
    if (traced_ && process.threads == 1 && process.activity != procfs::Activity::Running) {
        auto run_time = entry.schedstat.read();
        if (!run_time)
            return false;
        if (*run_time == entry.last_schedstat)
            return true;
        entry.last_schedstat = std::move(*run_time);
    }
    const auto text = entry.stat.read();
    const auto stat = text ? procfs::parse_stat(*text) : std::nullopt;
    if (!stat)
        return false;
    const TrackedProcess before = process;
    if (stat->ppid != process.ppid) {
        if (stat->ppid == self_ && !process.adopted)
            adopt(process, process.ppid);
        process.ppid = stat->ppid;
    }
    process.name = stat->name;
    process.threads = stat->threads;
    // A thread that came and went between two samples still counts once.
    if (stat->threads - 1 > entry.process_threads_seen) {
        tally_.threads_created += static_cast<std::size_t>(stat->threads - 1 - entry.process_threads_seen);
        entry.process_threads_seen = stat->threads - 1;
    }

    procfs::Activity activity;
    if (stat->state == 'S' || stat->state == 'D') {
        const auto call = entry.syscall.read();
        const auto parsed = call ? procfs::parse_syscall(*call) : std::nullopt;
        // A traced process stops for every signal, even an ignored SIGCHLD, and a
        // sleep it was in resumes as restart_syscall (reads and waits start again
        // as themselves). So it is still doing what it did, or, seen first like
        // this, sleeping: the kernel restarts this way only sleeps and timed waits.
        if (parsed && parsed->number == SYS_restart_syscall)
            activity = entry.seen_call ? process.activity : procfs::Activity::Sleeping;
        else
            activity = parsed ? procfs::activity_of_syscall(*parsed) : procfs::Activity::Blocked;
        entry.seen_call = entry.seen_call || (parsed && parsed->number != SYS_restart_syscall);
    } else {
        activity = procfs::activity_of_state(stat->state);
    }
    if (activity == procfs::Activity::Zombie && process.activity != procfs::Activity::Zombie) {
        process.exit_status = stat->exit_status;
        // procscope reaps its own zombies at once; the ones worth telling wait for
        // a parent of the run.
        if (process.ppid != self_) {
            ++tally_.zombies_seen;
            event(std::to_string(process.pid) + " " + process.name + ": ended" +
                  (stat->exit_status ? " with " + describe_status(*stat->exit_status) : "") +
                  ", a zombie until its parent " + std::to_string(process.ppid) + " reaps it");
        }
    }
    process.activity = activity;
    process.thread_activities.clear();
    if (stat->threads > 1) {
        for (const pid_t tid : procfs::list_threads(process.pid)) {
            if (const auto thread = procfs::read_thread_stat(process.pid, tid))
                ++process.thread_activities[procfs::read_thread_activity(process.pid, *thread)];
        }
    }
    if (process.activity != before.activity || process.threads != before.threads || process.name != before.name ||
        process.thread_activities != before.thread_activities || !live_.count(process.pid)) {
        live_[process.pid] = process;
        changed_ = true;
    }
    return true;
}

void Tracker::created(pid_t parent, pid_t child, bool thread)
{
    if (thread) {
        count_thread(procfs::read_thread_group(parent).value_or(parent));
        return;
    }
    if (entries_.count(child))
        return;
    if (const auto stat = procfs::read_stat(child)) {
        add(*stat);
    } else {
        const auto it = entries_.find(parent);
        add(procfs::ProcessStat{.pid = child, .name = it != entries_.end() ? it->second.process.name : "?", .ppid = parent});
    }
}

void Tracker::count_thread(pid_t process)
{
    if (const auto it = entries_.find(process); it != entries_.end()) {
        ++it->second.process_threads_seen;
        ++tally_.threads_created;
    }
}

void Tracker::exiting(pid_t tid, int status)
{
    if (const auto it = entries_.find(tid); it != entries_.end())
        it->second.process.exit_status = status;
}

void Tracker::reaped(pid_t pid, int status)
{
    auto it = entries_.find(pid);
    if (it == entries_.end()) {
        // Forked, orphaned and ended between two samples.
        add(procfs::ProcessStat{.pid = pid, .name = "?", .state = 'Z', .ppid = self_});
        it = entries_.find(pid);
    }
    auto& process = it->second.process;
    process.exit_status = status;
    // procscope has no child but the command: whatever else it reaps, it adopted.
    if (pid != root_ && !process.adopted)
        adopt(process, 0);
    end(it->second, Reaper::Procscope, self_);
}

void Tracker::end(Entry& entry, Reaper reaper, pid_t reaped_by)
{
    const auto& process = entry.process;
    ++tally_.ended;
    count_status(process.exit_status);
    std::string text = std::to_string(process.pid) + " " + process.name + ": ended";
    if (process.exit_status)
        text += " with " + describe_status(*process.exit_status);
    text += reaper == Reaper::Procscope ? ", reaped by procscope"
                                        : ", reaped by its parent " + std::to_string(reaped_by);
    event(std::move(text));
    const pid_t pid = process.pid;
    live_.erase(pid);
    entries_.erase(pid);
    changed_ = true;
}

void Tracker::count_status(const std::optional<int>& status)
{
    ++tally_.exit_statuses[status ? describe_status(*status) : "not seen"];
}

void Tracker::event(std::string text)
{
    changed_ = true;
    events_.push_back({Clock::now() - start_, std::move(text)});
}

std::vector<Event> Tracker::take_events()
{
    return std::exchange(events_, {});
}

} // namespace procscope
