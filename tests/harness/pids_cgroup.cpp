// SPDX-License-Identifier: MIT
#include "pids_cgroup.h"

#include "procfs/procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace harness {
namespace {

// Where the pids controller is mounted, and this process's cgroup within it.
struct PidsHierarchy {
    std::string mount_point;
    std::string own_path;
};

// Takes the mount points from mountinfo, then looks up this process's path in the matching
// hierarchy. A v1 mount that carries pids wins; v2 is considered when there is none. On
// std::nullopt, why_not holds the reason.
std::optional<PidsHierarchy> find_pids_hierarchy(std::string& why_not)
{
    const auto mountinfo = procfs::read_file("/proc/self/mountinfo");
    const auto cgroups = procfs::read_file("/proc/self/cgroup");
    if (!mountinfo || !cgroups) {
        why_not = "cannot read /proc/self/mountinfo or /proc/self/cgroup";
        return std::nullopt;
    }
    std::string v1_mount;
    std::string v2_mount;
    std::istringstream mounts(*mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS ... - FSTYPE SOURCE SUPER-OPTIONS
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        // The number of optional fields before the " - " varies, so the filesystem type is found
        // from the separator and not by counting fields.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype, source, options;
        tail >> fstype >> source >> options;
        // The added commas make the search match a whole option: "rw,pids" becomes ",rw,pids,",
        // which contains ",pids,".
        if (fstype == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
            v1_mount = mount_point;
        else if (fstype == "cgroup2")
            v2_mount = mount_point;
    }
    std::istringstream memberships(*cgroups);
    for (std::string line; std::getline(memberships, line);) {
        // HIERARCHY-ID:CONTROLLERS:PATH
        const auto first = line.find(':');
        // Without any colon, first + 1 wraps round to 0 and this search finds nothing either, so
        // the check below skips the line.
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // "4:pids:/user" gives controllers "pids" and path "/user". The v2 entry has the form
        // "0::/user", hence the test for empty controllers below.
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (!v1_mount.empty() && ("," + controllers + ",").find(",pids,") != std::string::npos)
            return PidsHierarchy{v1_mount, path};
        if (v1_mount.empty() && !v2_mount.empty() && controllers.empty())
            return PidsHierarchy{v2_mount, path};
    }
    why_not = "no pids cgroup controller is mounted";
    return std::nullopt;
}

} // namespace

// Makes the directory, sets its limit and then opens cgroup.procs, so the limit is in force before
// a caller can get the fd that moves processes in.
std::optional<PidsCgroup> PidsCgroup::create(int max_pids, std::string& why_not)
{
    const auto hierarchy = find_pids_hierarchy(why_not);
    if (!hierarchy)
        return std::nullopt;
    std::string base = hierarchy->mount_point + hierarchy->own_path;
    // A process in the root cgroup has the path "/", which would otherwise put a double slash in
    // the names built below.
    if (base.ends_with('/'))
        base.pop_back();
    // The pid and thread id keep parallel tests apart. One thread can hold only one such cgroup at
    // a time, as a second mkdir of the same name fails.
    const std::string path =
        base + "/demo-fork-limit-" + std::to_string(getpid()) + "-" + std::to_string(gettid());
    if (mkdir(path.c_str(), 0755) != 0) {
        why_not = "cannot make a cgroup at " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // From here on the directory is owned, so that every early return removes it.
    PidsCgroup cgroup(path, posix::UniqueFd());
    posix::UniqueFd max(::open((path + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string limit = std::to_string(max_pids);
    if (!max || ::write(max.get(), limit.data(), limit.size()) != static_cast<ssize_t>(limit.size())) {
        why_not = "cannot set pids.max in " + path + " (the pids controller is not enabled there): " +
                  std::strerror(errno);
        return std::nullopt;
    }
    cgroup.procs_.reset(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!cgroup.procs_) {
        why_not = "cannot open " + path + "/cgroup.procs: " + std::strerror(errno);
        return std::nullopt;
    }
    return cgroup;
}

PidsCgroup::PidsCgroup(std::string path, posix::UniqueFd procs)
    : path_(std::move(path)), procs_(std::move(procs))
{
}

// The exchange leaves the source's path empty, which tells its destructor that it no longer owns
// the directory. A plain string move does not promise an empty source.
PidsCgroup::PidsCgroup(PidsCgroup&& other) noexcept
    : path_(std::exchange(other.path_, {})), procs_(std::move(other.procs_))
{
}

PidsCgroup::~PidsCgroup()
{
    procs_.reset();
    if (!path_.empty())
        rmdir(path_.c_str());
}

} // namespace harness
