// SPDX-License-Identifier: MIT
// A pids cgroup of the test's own with a small pids.max, so that fork fails for
// real (EAGAIN) once a run has that many processes.
#pragma once

#include "posix/unique_fd.h"

#include <optional>
#include <string>

namespace harness {

class PidsCgroup {
public:
    // Makes a new cgroup under the test process's own pids cgroup (cgroup v1 or v2).
    // Returns std::nullopt, with the reason in why_not, where the machine does not
    // let this user do so.
    static std::optional<PidsCgroup> create(int max_pids, std::string& why_not);

    PidsCgroup(PidsCgroup&& other) noexcept;
    PidsCgroup& operator=(PidsCgroup&&) = delete;
    ~PidsCgroup(); // removes the cgroup; it must be empty by then

    // An fd open for writing on cgroup.procs: writing "0" to it moves the writer in.
    int procs_fd() const { return procs_.get(); }
    const std::string& path() const { return path_; }

private:
    PidsCgroup(std::string path, posix::UniqueFd procs);

    std::string path_;
    posix::UniqueFd procs_;
};

} // namespace harness
