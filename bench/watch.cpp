#include "watch.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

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
        if (const auto events = value_after(line, "  events: "); !events.empty())
            summary.events = events.substr(0, events.find_first_of(" ;"));
        if (const auto alive = value_after(line, "  most alive at once: "); !alive.empty())
            summary.most_alive = std::stol(alive);
        double samples = 0;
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
    RunSpec spec;
    spec.argv = {bench.procscope(), "--log"};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.argv.insert(spec.argv.end(), command.begin(), command.end());
    spec.stdout_path = bench.new_temp_file("procscope-log");
    WatchedRun run;
    run.sample = run_once(spec);
    run.summary = read_summary(spec.stdout_path);
    std::filesystem::remove(spec.stdout_path);
    return run;
}

std::optional<std::string> refusal(const Bench& bench, std::vector<std::string> argv)
{
    RunSpec spec;
    spec.argv = std::move(argv);
    spec.argv.push_back("/bin/true");
    spec.stderr_path = bench.new_temp_file("errors");
    spec.time_limit = std::chrono::seconds(30);
    const Outcome outcome = try_run(spec);
    const std::string words = first_line(spec.stderr_path);
    std::filesystem::remove(spec.stderr_path);
    if (outcome.ok())
        return std::nullopt;
    return "`" + bench.shown(spec.argv) + "` " + outcome.failure + " here" + (words.empty() ? "" : ": \"" + words + "\"");
}

std::string procscope_version(const Bench& bench)
{
    RunSpec spec;
    spec.argv = {bench.procscope(), "--version"};
    spec.stdout_path = bench.new_temp_file("version");
    spec.time_limit = std::chrono::seconds(30);
    const Outcome outcome = try_run(spec);
    const std::string version = first_line(spec.stdout_path);
    std::filesystem::remove(spec.stdout_path);
    return outcome.ok() ? version : "procscope of unknown version";
}

std::optional<std::string> source_refusal(const Bench& bench, const std::string& source)
{
    return refusal(bench, {bench.procscope(), "--log", "--events=" + source});
}

} // namespace bench
