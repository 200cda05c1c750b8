// SPDX-License-Identifier: MIT
#include "explain.h"

#include "view.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace procscope {
namespace {

using procfs::Activity;

// A process of the run by its pid: the one alive (or a zombie) now, else the
// last one reaped with that pid; with order given, only the process of that
// creation order (pids come round again, orders do not).
const Process* process_of_run(const Tracker& tracker, pid_t pid, std::optional<std::uint64_t> order = std::nullopt)
{
    if (const Process* p = tracker.find(pid); p != nullptr && (!order || p->order == *order))
        return p;
    const auto& history = tracker.history();
    const auto lived = std::find_if(history.rbegin(), history.rend(), [&](const Lived& l) {
        return l.process.pid == pid && (!order || l.process.order == *order);
    });
    return lived == history.rend() ? nullptr : &lived->process;
}

// When the command started: the moment every other is told against.
std::optional<Clock::time_point> run_start(const Tracker& tracker)
{
    const Process* command = process_of_run(tracker, tracker.root(), std::uint64_t{0});
    return command != nullptr ? std::optional(command->born) : std::nullopt;
}

std::string one_decimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// "at 2.1 s" after the command started; "by 2.1 s at the latest" for a moment a
// look found.
std::string moment(const Tracker& tracker, Clock::time_point at, bool by_look)
{
    const auto start = run_start(tracker);
    if (!start)
        return by_look ? "before a look found it" : "";
    const double seconds = std::max(0.0, std::chrono::duration<double>(at - *start).count());
    return by_look ? "by " + one_decimal(seconds) + " s at the latest" : "at " + one_decimal(seconds) + " s";
}

// "1234 (bash)", "procscope", "1 (init)", or the pid alone when its name is not known.
std::string who(const Tracker& tracker, pid_t pid)
{
    if (pid == tracker.self())
        return "procscope";
    if (pid == 1)
        return "1 (init)";
    const Process* p = process_of_run(tracker, pid);
    if (p == nullptr || p->name.empty() || p->name == unknown_name)
        return std::to_string(pid);
    return std::to_string(pid) + " (" + name_in_words(p->name) + ")";
}

std::string call_or(long call, const std::string& otherwise)
{
    return call >= 0 ? syscall_name(call) : otherwise;
}

// "it ended with status 0", "it was killed by signal 9".
std::string how_it_ended(const std::optional<int>& status)
{
    if (status && WIFSIGNALED(*status))
        return "it was " + describe_status(*status);
    return "it " + ending_in_words(status);
}

std::string zombie(const Tracker& tracker, const Process& p, Clock::time_point now)
{
    // An end found by a look came at that look at the latest (as one whose
    // report came late came by exited_at): its time as a zombie so far is known
    // from below.
    const auto span = std::max(Clock::duration::zero(), now - p.exited_at);
    const bool at_least = p.end_found_by_look || p.end_reported_late();
    std::string text = std::string("zombie for ") + (at_least ? "at least " : "") + span_in_words(span) +
                       ": " + how_it_ended(p.exit_status) + " and ";
    if (p.parent == tracker.self())
        return text + "its parent is procscope, which reaps it as soon as it is told of the end";
    if (p.parent == 0)
        return text + "its parent has not reaped it since";
    return text + "its parent " + who(tracker, p.parent) + " has not reaped it with wait since";
}

std::string running(const Process& p)
{
    std::string text = "running: on a CPU, or ready for one, at the last look";
    if (p.cpu_share) {
        const long percent = std::lround(*p.cpu_share * 100);
        text += "; it used " + (percent == 0 && *p.cpu_share > 0 ? std::string("less than 1") : std::to_string(percent)) +
                "% of a CPU over the " + span_in_words(p.cpu_interval) + " between the last two looks";
    }
    return text;
}

std::string waiting(const Tracker& tracker, const Process& p)
{
    const auto children = tracker.children_of(p.pid);
    const auto alive = std::count_if(children.begin(), children.end(), [&](pid_t child) {
        const Process* c = tracker.find(child);
        return c != nullptr && !c->exited;
    });
    std::string text = "waiting in " + call_or(p.call, "wait") + " for a child to end";
    if (alive == 1)
        return text + ": 1 child of it still runs";
    if (alive > 1)
        return text + ": " + std::to_string(alive) + " children of it still run";
    return text;
}

std::string stopped(const Tracker& tracker, const Process& p)
{
    // Which signal stopped it is not among the facts: SIGSTOP, SIGTSTP (Ctrl-Z),
    // SIGTTIN and SIGTTOU all stop a process alike.
    std::string text = "stopped by a signal";
    if (const std::string since = moment(tracker, p.activity_since, p.activity_since_by_look); !since.empty())
        text += " " + since;
    if (p.group_stopped)
        text += ", as procscope's tracing saw";
    return text + " (which signal is not known): it stays stopped until it is sent SIGCONT";
}

std::string state_of_live(const Tracker& tracker, const Process& p, Clock::time_point now)
{
    if (p.exited)
        return zombie(tracker, p, now);
    if (!p.seen)
        return "just made: procscope has not yet looked at what it does";
    switch (p.activity) {
    case Activity::Running: return running(p);
    case Activity::Paused: {
        std::string text = "blocked in " + call_or(p.call, "read") +
                           " on its standard input: it waits for input, such as a line you type";
        if (tracker.foreground_group() != 0 && p.pgrp == tracker.foreground_group())
            text += " (it is in the foreground of the terminal, where typed lines go)";
        return text;
    }
    case Activity::Waiting: return waiting(tracker, p);
    case Activity::Sleeping: return "sleeping in " + call_or(p.call, "a sleep") + ": it waits for a time to pass";
    case Activity::Locked:
        return "blocked in " + call_or(p.call, "a lock") + ": it waits for a lock, or for a thread to end (a join)";
    case Activity::Polling:
        return "waiting in " + call_or(p.call, "poll") + " for input or an event on one of its files";
    case Activity::Blocked: return "blocked in " + call_or(p.call, "a system call") + ": it waits for that call to return";
    case Activity::Unknown:
        return "asleep in a call procscope may not read (as for another user's process)";
    case Activity::Stopped: return stopped(tracker, p);
    case Activity::Zombie: return zombie(tracker, p, now);
    case Activity::Gone: return "gone";
    }
    return "in a state procscope has no words for";
}

// Where its parent is not the one that made it: that one ended and a reaper
// took it over. Empty for a process with its first parent.
std::string orphan(const Tracker& tracker, const Process& p)
{
    const bool taken_over = p.adopted || (p.parent_at_birth != 0 && p.parent != p.parent_at_birth);
    if (!taken_over)
        return "";
    std::string text = "orphan: its parent ";
    const Process* first = p.parent_at_birth != 0 ? process_of_run(tracker, p.parent_at_birth, p.parent_order) : nullptr;
    if (first != nullptr && first->exited)
        text += who(tracker, first->pid) + " ended " + moment(tracker, first->exited_at, first->end_found_by_look);
    else if (p.parent_at_birth != 0)
        text += std::to_string(p.parent_at_birth) + " ended";
    else
        text += "ended";
    if (p.parent == tracker.self())
        return text + "; taken over by procscope, as the run's subreaper";
    return text + "; taken over by " + who(tracker, p.parent);
}

std::string gone(const Tracker& tracker, const Lived& lived)
{
    const Process& p = lived.process;
    std::string text = "gone: " + how_it_ended(p.exit_status);
    if (p.exited)
        text += " " + moment(tracker, p.exited_at, p.end_found_by_look);
    if (lived.by_kernel)
        return text + ", and the kernel reaped it as it ended: its parent " + who(tracker, lived.reaper) +
               " ignores SIGCHLD";
    if (lived.reaper == tracker.self())
        return text + ", and procscope reaped it";
    if (lived.reaper != 0)
        return text + ", and " + who(tracker, lived.reaper) + " reaped it";
    return text + ", and it was reaped";
}

} // namespace

std::string explain(const Tracker& tracker, pid_t pid, Clock::time_point now)
{
    if (const Process* p = tracker.find(pid)) {
        std::string text = state_of_live(tracker, *p, now);
        if (const std::string taken = orphan(tracker, *p); !taken.empty())
            text += ". An " + taken;
        return text;
    }
    const auto& history = tracker.history();
    const auto lived =
        std::find_if(history.rbegin(), history.rend(), [&](const Lived& l) { return l.process.pid == pid; });
    if (lived != history.rend())
        return gone(tracker, *lived);
    return "procscope knows no process " + std::to_string(pid) + " of this run";
}

} // namespace procscope
