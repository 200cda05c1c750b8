// SPDX-License-Identifier: MIT
// Runs under procscope, and what procscope's summary says of them.
#pragma once

#include "bench.h"
#include "timing.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

// The figures of the summary that ends a procscope log.
struct ProcscopeSummary {
    double cpu_seconds = 0;  // procscope's own user and system time until the summary
    double wall_seconds = 0; // from its start to the summary
    long samples = 0;        // looks at /proc
    long most_alive = 0;     // processes of the run alive at once, at most
    std::string events;      // the event source it followed the run with
};

// Reads the summary of the log at path; throws, naming the file, without one.
ProcscopeSummary read_summary(const std::string& path);

struct WatchedRun {
    Sample sample;
    ProcscopeSummary summary;
};

// `procscope --log OPTIONS... COMMAND...`, timed as any run, and its summary.
WatchedRun procscope_on(const Bench& bench, const std::vector<std::string>& options,
                        const std::vector<std::string>& command);

// Why `argv /bin/true` fails here, if it does, with the first line of its
// errors: whether a tracer or a source is allowed is learnt this way.
std::optional<std::string> refusal(const Bench& bench, std::vector<std::string> argv);

// Why procscope cannot follow a run with this event source (connector, ptrace,
// sample) here, if it cannot: its own words when forced to on /bin/true.
std::optional<std::string> source_refusal(const Bench& bench, const std::string& source);

// The children of a process (of all its threads), from /proc.
std::vector<pid_t> children_of(pid_t pid);
// A process's name, from /proc/PID/comm (empty once it is gone).
std::string comm_of(pid_t pid);

// Polls until the file at path exists; throws if the run ends first or `limit`
// passes.
void wait_for_file(StartedRun& run, const std::string& path, std::chrono::seconds limit);

// What `procscope --version` says.
std::string procscope_version(const Bench& bench);

// The sources procscope can be forced to, in the order it prefers them.
inline const std::vector<std::string>& event_sources()
{
    static const std::vector<std::string> sources{"connector", "ptrace", "sample"};
    return sources;
}

} // namespace bench
