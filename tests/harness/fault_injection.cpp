#include "fault_injection.h"

#include "procfs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#ifndef FAULT_INJECT_LIBRARY
#error "FAULT_INJECT_LIBRARY must name the preload library"
#endif

namespace harness {

FaultInjection::FaultInjection(FaultyCall call, int successes) : call_(call), successes_(successes)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fault-report-XXXXXX";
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
    return {
        std::string("LD_PRELOAD=") + FAULT_INJECT_LIBRARY,
        limit + std::to_string(successes_),
        "FAULT_REPORT=" + report_path_,
    };
}

std::vector<pid_t> FaultInjection::loaded() const
{
    return pids_reporting("loaded");
}

std::vector<pid_t> FaultInjection::failures() const
{
    return pids_reporting(call_ == FaultyCall::Fork ? "fork" : "pthread_create");
}

std::vector<pid_t> FaultInjection::pids_reporting(const std::string& what) const
{
    std::vector<pid_t> pids;
    std::istringstream lines(procfs::read_file(report_path_).value_or(""));
    std::string word;
    pid_t pid = 0;
    while (lines >> word >> pid) {
        if (word == what)
            pids.push_back(pid);
    }
    return pids;
}

} // namespace harness
