// SPDX-License-Identifier: MIT
#include "watch.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

// Runs procscope through the timing functions and reads back what it leaves in temporary files,
// each read before it is removed. procscope_on needs a run that succeeds and throws otherwise,
// while refusal and procscope_version go through try_run, because there a failure is an answer
// too. children_of and comm_of look at live processes in /proc, and wait_for_file holds the caller
// until a run under way has got far enough to make a file.
std::string value_after(const std::string& line, const std::string& label)
{
    return line.starts_with(label) ? line.substr(label.size()) : std::string();
}

std::string first_line(const std::string& path)
{
    std::ifstream text(path);
    std::string line;
    std::getline(text, line);
    return line;
}

} // namespace

ProcscopeSummary read_summary(const std::string& path)
{
    std::ifstream text(path);
    ProcscopeSummary summary;
    bool found = false;
    for (std::string line; std::getline(text, line);) {
        // Keeps the first word only: "ptrace; more" gives "ptrace". A value with neither space nor
        // semicolon is kept whole.
        if (const auto events = value_after(line, "  events: "); !events.empty())
            summary.events = events.substr(0, events.find_first_of(" ;"));
        if (const auto alive = value_after(line, "  most alive at once: "); !alive.empty())
            summary.most_alive = std::stol(alive);
        double samples = 0;
        // %*f skips the percentage without counting it, so 3 means that both times and the samples
        // were read. From "0.12 s in 3.4 s (3.5 % of one core), 68 samples" come 0.12, 3.4 and 68.
        if (std::sscanf(line.c_str(), "  procscope cpu: %lf s in %lf s (%*f %% of one core), %lf samples",
                        &summary.cpu_seconds, &summary.wall_seconds, &samples) == 3) {
            summary.samples = static_cast<long>(samples);
            found = true;
        }
    }
    if (!found)
        throw std::runtime_error("no \"procscope cpu:\" line in procscope's log " + path);
    return summary;
}

WatchedRun procscope_on(const Bench& bench, const std::vector<std::string>& options,
                        const std::vector<std::string>& command)
{
    RunSetup setup;
    setup.argv = {bench.procscope(), "--log"};
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    setup.argv.insert(setup.argv.end(), command.begin(), command.end());
    setup.stdout_path = bench.new_temp_file("procscope-log");
    WatchedRun run;
    // The sample covers procscope as well as the command, since procscope is the process that the
    // sampler starts.
    run.sample = run_once(setup);
    run.summary = read_summary(setup.stdout_path);
    std::filesystem::remove(setup.stdout_path);
    return run;
}

std::optional<std::string> refusal(const Bench& bench, std::vector<std::string> argv)
{
    RunSetup setup;
    setup.argv = std::move(argv);
    // /bin/true does nothing and succeeds, so a failure is put down to the words before it.
    setup.argv.push_back("/bin/true");
    setup.stderr_path = bench.new_temp_file("errors");
    setup.time_limit = std::chrono::seconds(30);
    const Outcome outcome = try_run(setup);
    const std::string words = first_line(setup.stderr_path);
    std::filesystem::remove(setup.stderr_path);
    if (outcome.ok())
        return std::nullopt;
    return "`" + bench.shown(setup.argv) + "` " + outcome.failure + " here" + (words.empty() ? "" : ": \"" + words + "\"");
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    // Each thread has its own list of children. With the error code passed, a process already gone
    // gives an empty range here instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    return children;
}

std::string comm_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

void wait_for_file(StartedRun& run, const std::string& path, std::chrono::seconds limit)
{
    const auto deadline = StartedRun::Clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (StartedRun::Clock::now() >= deadline)
            throw std::runtime_error("the file " + path + " did not appear within " + std::to_string(limit.count()) +
                                     " s (the run's processes were not all made)");
        // Waiting in slices of 20 ms through wait_until, rather than sleeping, keeps the run's
        // terminal drained and notices the run's end.
        if (run.wait_until(StartedRun::Clock::now() + std::chrono::milliseconds(20))) {
            const std::string failure = run.outcome().failure;
            throw std::runtime_error("the run ended" + (failure.empty() ? "" : " (it " + failure + ")") +
                                     " before the file " + path + " appeared");
        }
    }
}

std::string procscope_version(const Bench& bench)
{
    RunSetup setup;
    setup.argv = {bench.procscope(), "--version"};
    setup.stdout_path = bench.new_temp_file("version");
    setup.time_limit = std::chrono::seconds(30);
    const Outcome outcome = try_run(setup);
    const std::string version = first_line(setup.stdout_path);
    std::filesystem::remove(setup.stdout_path);
    // A failed run gives a placeholder text instead of an exception, whatever it printed.
    return outcome.ok() ? version : "procscope of unknown version";
}

std::optional<std::string> source_refusal(const Bench& bench, const std::string& source)
{
    return refusal(bench, {bench.procscope(), "--log", "--events=" + source});
}

} // namespace bench
