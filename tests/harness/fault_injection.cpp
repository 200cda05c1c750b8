// SPDX-License-Identifier: MIT
#include "fault_injection.h"

#include "procfs/procfs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#ifndef FAULT_INJECT_LIBRARY
#error "FAULT_INJECT_LIBRARY must name the preload library"
#endif

namespace harness {

// Makes the report file, hands out the environment entries that arm the preload library and point
// it at that file, and later parses the file back into pids and exit codes. The constructor
// creates the file and the destructor unlinks it, so results must be read while the object lives.
// Each query reads the file again, so one made during a run sees just the lines written so far.
FaultInjection::FaultInjection(FaultyCall call, int successes, std::optional<int> failures)
    : call_(call), successes_(successes), failures_(failures)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fault-report-XXXXXX";
    // mkstemp fills in the XXXXXX in place, so path holds the real file name from here on.
    const int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp " + path);
    close(fd);
    report_path_ = path;
}

FaultInjection::~FaultInjection()
{
    unlink(report_path_.c_str());
}

std::vector<std::string> FaultInjection::environment() const
{
    const char* limit = call_ == FaultyCall::Fork ? "FAULT_FORK_AFTER=" : "FAULT_PTHREAD_CREATE_AFTER=";
    std::vector<std::string> entries{
        std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY,
        limit + std::to_string(successes_),
        "FAULT_REPORT=" + report_path_,
    };
    if (failures_)
        entries.push_back("FAULT_FAILURES=" + std::to_string(*failures_));
    return entries;
}

std::vector<pid_t> FaultInjection::loaded() const
{
    return pids_reporting("loaded");
}

std::vector<pid_t> FaultInjection::failures() const
{
    return pids_reporting(call_ == FaultyCall::Fork ? "fork" : "pthread_create");
}

std::map<pid_t, int> FaultInjection::exit_codes() const
{
    std::map<pid_t, int> codes;
    std::istringstream lines(procfs::read_file(report_path_).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word;
        pid_t pid = 0;
        int code = 0;
        // "exit 412 3" gives codes[412] = 3, while "loaded 412" has no third field and is skipped.
        // If a pid occurs twice, the later line wins.
        if (fields >> word >> pid >> code && word == "exit")
            codes[pid] = code;
    }
    return codes;
}

std::vector<pid_t> FaultInjection::pids_reporting(const std::string& what) const
{
    std::vector<pid_t> pids;
    std::istringstream lines(procfs::read_file(report_path_).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word;
        pid_t pid = 0;
        // A pid is added once per matching line, so repeats are kept, in file order.
        if (fields >> word >> pid && word == what)
            pids.push_back(pid);
    }
    return pids;
}

} // namespace harness
