// SPDX-License-Identifier: MIT
// Runs a demo with the fault-injection preload library, and reads what it reported.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

enum class FaultyCall { Fork, PthreadCreate };

// A report file of the test's own and the environment that loads the library.
class FaultInjection {
public:
    // The call fails after `successes` successful calls in a process; if failures
    // is given, only that many calls fail and later ones succeed again.
    FaultInjection(FaultyCall call, int successes, std::optional<int> failures = std::nullopt);
    ~FaultInjection();
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;

    // NAME=VALUE entries to add to a run's environment.
    std::vector<std::string> environment() const;

    // Pids that reported loading the library.
    std::vector<pid_t> loaded() const;
    // Pids in which the library made the call fail, once per failure.
    std::vector<pid_t> failures() const;
    // The exit code each process passed to exit() (or returned from main).
    std::map<pid_t, int> exit_codes() const;

private:
    std::vector<pid_t> pids_reporting(const std::string& what) const;

    FaultyCall call_;
    int successes_;
    std::optional<int> failures_;
    std::string report_path_;
};

} // namespace harness
