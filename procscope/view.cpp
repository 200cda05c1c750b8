#include "view.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

namespace procscope {
namespace {

using Children = std::map<pid_t, std::vector<const TrackedProcess*>>;

std::string short_state(procfs::Activity activity);

// What makes two subtrees alike enough to fold: everything shown but the pids.
std::string signature(const TrackedProcess& process, const Children& children)
{
    std::string text = process.name + "|" + state_in_words(process.activity) + "|" +
                       std::to_string(process.threads) + (process.adopted ? "|adopted" : "") + "(";
    for (const auto& [activity, count] : process.thread_activities)
        text += state_in_words(activity) + std::to_string(count) + ";";
    if (const auto it = children.find(process.pid); it != children.end()) {
        for (const auto* child : it->second)
            text += signature(*child, children) + ",";
    }
    return text + ")";
}

void add_rows(const std::vector<const TrackedProcess*>& siblings, int depth, const Children& children, bool fold,
              std::vector<Row>& rows)
{
    std::vector<std::pair<const TrackedProcess*, std::size_t>> groups;
    if (fold) {
        std::map<std::string, std::size_t> group_of;
        for (const auto* process : siblings) {
            const auto key = signature(*process, children);
            if (const auto it = group_of.find(key); it != group_of.end()) {
                ++groups[it->second].second;
            } else {
                group_of.emplace(key, groups.size());
                groups.emplace_back(process, 1);
            }
        }
    } else {
        for (const auto* process : siblings)
            groups.emplace_back(process, 1);
    }
    for (const auto& [process, count] : groups) {
        rows.push_back({depth, count, process});
        if (const auto it = children.find(process->pid); it != children.end())
            add_rows(it->second, depth + 1, children, fold, rows);
    }
}

// A thread's state in a word or two, for the thread breakdown of a row.
std::string short_state(procfs::Activity activity)
{
    switch (activity) {
    case procfs::Activity::Paused: return "reading input";
    case procfs::Activity::Waiting: return "waiting for a child";
    case procfs::Activity::Zombie: return "ended";
    default: return state_in_words(activity);
    }
}

} // namespace

std::vector<Row> tree_rows(const std::map<pid_t, TrackedProcess>& processes, bool fold)
{
    Children children;
    std::vector<const TrackedProcess*> top;
    for (const auto& [pid, process] : processes) {
        if (processes.count(process.ppid))
            children[process.ppid].push_back(&process);
        else
            top.push_back(&process);
    }
    const auto by_creation = [](const TrackedProcess* a, const TrackedProcess* b) { return a->order < b->order; };
    std::sort(top.begin(), top.end(), by_creation);
    for (auto& [pid, list] : children)
        std::sort(list.begin(), list.end(), by_creation);

    std::vector<Row> rows;
    add_rows(top, 0, children, fold, rows);
    return rows;
}

std::string state_in_words(procfs::Activity activity)
{
    switch (activity) {
    case procfs::Activity::Running: return "running";
    case procfs::Activity::Paused: return "paused, reading input";
    case procfs::Activity::Waiting: return "waiting for a child";
    case procfs::Activity::Sleeping: return "sleeping";
    case procfs::Activity::Blocked: return "blocked";
    case procfs::Activity::Stopped: return "stopped";
    case procfs::Activity::Zombie: return "zombie: ended, not yet reaped by its parent";
    case procfs::Activity::Gone: return "gone";
    }
    return "unknown";
}

std::string row_text(const Row& row)
{
    const auto& p = *row.process;
    std::string text = row.count > 1 ? std::to_string(row.count) + "*[" + p.name + "]"
                                     : std::to_string(p.pid) + " " + p.name;
    text += "  " + state_in_words(p.activity);
    if (p.threads != 1) {
        text += ", " + std::to_string(p.threads) + " threads";
        std::string breakdown;
        for (const auto& [activity, count] : p.thread_activities)
            breakdown += (breakdown.empty() ? "" : ", ") + std::to_string(count) + " " + short_state(activity);
        if (!breakdown.empty())
            text += " (" + breakdown + ")";
    }
    if (p.adopted)
        text += "  (adopted)";
    return text;
}

std::string tally_line(const Tally& tally)
{
    return "created " + std::to_string(tally.created) + "  alive " + std::to_string(tally.alive) + "  zombies " +
           std::to_string(tally.zombies) + "  ended " + std::to_string(tally.ended) + "  adopted " +
           std::to_string(tally.adopted) + "  most alive " + std::to_string(tally.most_alive);
}

std::vector<std::string> summary_lines(const Tally& tally, int command_status, const ObserverCost& cost)
{
    char cpu[128];
    std::snprintf(cpu, sizeof cpu, "%.3f s in %.3f s (%.2f %% of one core), %zu samples", cost.cpu_seconds,
                  cost.wall_seconds, cost.wall_seconds > 0 ? 100 * cost.cpu_seconds / cost.wall_seconds : 0.0,
                  tally.samples);
    std::string statuses;
    for (const auto& [status, count] : tally.exit_statuses) {
        if (!statuses.empty())
            statuses += ", ";
        statuses += status + " (" + std::to_string(count) + (count == 1 ? " process)" : " processes)");
    }
    return {
        "processes created: " + std::to_string(tally.created),
        "threads created: " + std::to_string(tally.threads_created),
        "most alive at once: " + std::to_string(tally.most_alive),
        "zombies seen: " + std::to_string(tally.zombies_seen),
        "orphans adopted: " + std::to_string(tally.adopted),
        "exit statuses: " + (statuses.empty() ? std::string("none") : statuses),
        "command: " + describe_status(command_status),
        std::string("procscope cpu: ") + cpu,
    };
}

} // namespace procscope
