// SPDX-License-Identifier: MIT
#include "process_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// Room to spare beyond the processes asked for: procscope, the sampler, the
// bench, and whatever else starts meanwhile.
const long margin = 200;

// Gives nothing when the file cannot be opened or does not start with a number; both callers then
// treat that limit as no obstacle.
std::optional<long> read_number(const std::filesystem::path& path)
{
    std::ifstream file(path);
    long value = 0;
    if (file >> value)
        return value;
    return std::nullopt;
}

// The tasks (processes and threads) on the machine now: /proc/loadavg's "R/T".
long tasks_now()
{
    std::ifstream loadavg("/proc/loadavg");
    std::string skipped;
    std::string running_and_total;
    // From "0.10 0.20 0.30 2/345 6789" the three averages are dropped and "2/345" is kept, which
    // gives 345 below.
    loadavg >> skipped >> skipped >> skipped >> running_and_total;
    const auto slash = running_and_total.find('/');
    return slash == std::string::npos ? 0 : std::stol(running_and_total.substr(slash + 1));
}

// Threads take their ids from the same space as processes, so each limit is compared with what the
// running tasks leave free: a pid_max of 32768 with 600 tasks leaves 32168.
std::optional<std::string> kernel_limits(long needed)
{
    const long tasks = tasks_now();
    for (const char* name : {"pid_max", "threads-max"}) {
        const auto limit = read_number(std::string("/proc/sys/kernel/") + name);
        if (limit && *limit - tasks < needed)
            return "kernel." + std::string(name) + " is " + std::to_string(*limit) + " with " + std::to_string(tasks) +
                   " tasks running";
    }
    return std::nullopt;
}

std::optional<std::string> user_limit(long needed)
{
    if (geteuid() == 0)
        return std::nullopt; // root is not held to RLIMIT_NPROC
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    // RLIM_INFINITY is ruled out first, since cast to long it would be negative and look too low.
    // A soft limit raised here stays raised for this process and is inherited by the children it
    // starts.
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long>(limit.rlim_cur) < needed) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NPROC, &limit);
    }
    // Checked again because the hard limit, the most an ordinary user can raise to, may itself be
    // too low.
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<long>(limit.rlim_cur) < needed)
        return "the processes limit (ulimit -u) is " + std::to_string(limit.rlim_cur);
    return std::nullopt;
}

// The pids limits of the cgroup at dir and of each cgroup above it.
std::optional<std::string> pids_limits_from(std::filesystem::path dir, const std::filesystem::path& top, long needed)
{
    for (;;) {
        std::ifstream max_file(dir / "pids.max");
        std::string max;
        const auto current = read_number(dir / "pids.current");
        // "max" means no limit and has to be ruled out before std::stol, which would throw on it.
        if (max_file >> max && max != "max" && current && std::stol(max) - *current < needed)
            return "the cgroup " + dir.string() + " allows " + max + " tasks and has " + std::to_string(*current);
        // The climb ends at the hierarchy's mount point; the other two tests end it at a path that
        // has no parent left.
        if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
        dir = dir.parent_path();
    }
}

std::optional<std::string> cgroup_limits(long needed)
{
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        std::istringstream fields(line);
        std::string id, controllers, path;
        std::getline(fields, id, ':');
        std::getline(fields, controllers, ':');
        std::getline(fields, path);
        std::filesystem::path top;
        // A line "0::/a/b" belongs to the unified hierarchy, "5:cpu,pids:/a/b" to an older one.
        // The added commas make "pids" match as a whole name only.
        if (controllers.empty() && id == "0")
            top = "/sys/fs/cgroup"; // the unified hierarchy
        else if (("," + controllers + ",").find(",pids,") != std::string::npos)
            top = "/sys/fs/cgroup/pids";
        else
            continue;
        // The path in the line starts with a slash, and joining an absolute path would replace
        // top, so it is made relative first.
        if (auto why = pids_limits_from(top / std::filesystem::path(path).relative_path(), top, needed))
            return why;
    }
    return std::nullopt;
}

} // namespace

// The first limit found too low is the one reported. For 1024 processes each check asks for room
// for 1224.
std::optional<std::string> why_cannot_hold(long processes)
{
    const long needed = processes + margin;
    if (auto why = kernel_limits(needed))
        return why;
    if (auto why = user_limit(needed))
        return why;
    return cgroup_limits(needed);
}

} // namespace bench
