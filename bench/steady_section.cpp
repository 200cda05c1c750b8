// SPDX-License-Identifier: MIT
// procscope's own CPU while many processes stay alive, for each event source,
// writing its log and drawing its split screen.
#include "process_limits.h"
#include "sections.h"
#include "series.h"
#include "watch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

using Clock = StartedRun::Clock;

// A fraction of one core, held against the median share of the runs: 0.13 here is 13 in the
// percent column of the detail table.
const Goal steady_goal{0.13, "at most 0.13"};
const auto settle_time = std::chrono::seconds(1); // after all are made, before the window opens
const auto ready_limit = std::chrono::seconds(120);

// Both lengths come from the one hold_seconds setting, so the measuring code and the
// hold_processes command line agree on how long the processes must live.
struct Timing {
    std::chrono::seconds window;
    int hold_seconds; // the window, the settling before it and a second to spare
};

Timing timing_of(const Bench& bench)
{
    // A setting of 10 gives a window of 8 s and a hold of 8 + 1 + 1 = 10 s. Settings below 3 are
    // raised to the shortest workable plan, a window of 1 s and a hold of 3 s.
    const auto window = std::chrono::seconds(std::max(1, bench.settings().hold_seconds - 2));
    return {window, static_cast<int>((window + settle_time).count()) + 1};
}

// procscope's observer: the child its front process forks, which does the work.
pid_t observer_of(const StartedRun& run)
{
    // Looks exactly two levels below the sampler and returns the first match by name, because the
    // front process may have other children. The run must still be alive when this is called.
    for (const pid_t front : children_of(run.sampler())) {
        for (const pid_t child : children_of(front)) {
            if (comm_of(child) == "procscope")
                return child;
        }
    }
    throw std::runtime_error("found no procscope observer under the run's sampler");
}

// The user and system time of a process and all its threads, from /proc: the
// run time of each thread in nanoseconds where the kernel keeps schedstat, else
// the process's stat in clock ticks.
double cpu_seconds_of(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    double nanoseconds = 0;
    bool found = false;
    std::error_code error;
    // With the error code given, a directory that cannot be opened yields an empty loop instead of
    // an exception, and the stat fallback below then decides.
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu = 0;
        // The first number in schedstat is the time spent on a CPU. A file that is missing or
        // unreadable fails the extraction and adds nothing.
        if (schedstat >> on_cpu) {
            nanoseconds += on_cpu;
            found = true;
        }
    }
    if (found)
        return nanoseconds / 1e9;
    std::ifstream stat(dir + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may itself hold spaces or a ')', so fields can be counted only from
    // the last one. An empty line, from a file that did not open, has none and throws.
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos)
        throw std::runtime_error("cannot read " + dir + "/stat");
    // Skips the parenthesis and the space after it, so that the first word read is field 3, the
    // state.
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string skipped;
    // Drops the eleven words of fields 3 to 13, which leaves the stream at field 14, user time,
    // followed by field 15, system time.
    for (int field = 3; field < 14; ++field) // from the state to cmajflt
        fields >> skipped;
    double user_ticks = 0;
    double system_ticks = 0;
    fields >> user_ticks >> system_ticks;
    // With 100 ticks a second, 250 user and 50 system ticks make 3.0 s.
    return (user_ticks + system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Display { Log, Screen };

struct Window {
    double share = 0; // procscope's CPU over the window's wall time
    ProcscopeSummary summary;
};

// Either way the log ends up in the file that measure_window reads the summary from: plain `--log`
// goes to the redirected standard output, while the split screen needs that output for its
// terminal and so names the file in the option.
RunSetup hold_under_procscope(const Bench& bench, const std::string& source, Display display, const std::string& log,
                             const std::string& ready)
{
    RunSetup setup;
    setup.argv = {bench.procscope(), display == Display::Log ? "--log" : "--log=" + log, "--events=" + source,
                 bench.program("hold_processes"), std::to_string(bench.settings().held_processes),
                 std::to_string(timing_of(bench).hold_seconds), ready};
    if (display == Display::Log) {
        setup.stdout_path = log;
    } else {
        setup.terminal = posix::WindowSize{40, 120};
        setup.environment = environment_with({"TERM=xterm-256color"}, {"TMUX"});
    }
    return setup;
}

// One held run: procscope's CPU over a window while all processes are alive.
Window measure_window(const Bench& bench, const std::string& source, Display display)
{
    const std::string log = bench.new_temp_file("steady-log");
    const std::string ready = bench.new_temp_file("ready");
    std::filesystem::remove(ready); // hold_processes makes it once all are there
    const RunSetup setup = hold_under_procscope(bench, source, display, log, ready);
    StartedRun run(setup);
    wait_for_file(run, ready, ready_limit);
    // A true result means that the run ended before the deadline, so here running out of time is
    // the wanted outcome.
    if (run.wait_until(Clock::now() + settle_time))
        throw std::runtime_error("the held run ended early");
    // Found once, before the first reading, so that both readings are of the same process and the
    // search stays out of the window.
    const pid_t observer = observer_of(run);
    const double cpu_before = cpu_seconds_of(observer);
    const auto start = Clock::now();
    if (run.wait_until(start + timing_of(bench).window))
        throw std::runtime_error("the held run ended early");
    const double cpu_after = cpu_seconds_of(observer);
    // The elapsed time is measured, not taken as the planned window, so a late wake-up does not
    // inflate the share. CPU going from 1.20 s to 1.60 s over 8.0 s gives 0.05.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Outcome outcome = run.outcome();
    // A run that failed is thrown away even though its window was measured, and its log is not
    // read.
    if (!outcome.ok())
        throw std::runtime_error("the run of `" + command_line(setup.argv) + "` " + outcome.failure);
    return {(cpu_after - cpu_before) / wall, read_summary(log)};
}

// The raw material of one table row, with one Window for each repetition.
struct SourceFigures {
    std::string source;
    Display display;
    std::vector<Window> windows;
};

void write_rows(const SourceFigures& f, long processes, Section& section)
{
    // Picks one value out of each window and summarises them across the runs.
    const auto field = [&](const std::function<double(const Window&)>& value) {
        std::vector<double> values;
        for (const auto& w : f.windows)
            values.push_back(value(w));
        return stats_of(values);
    };
    const Stats share = field([](const Window& w) { return w.share; });
    // The ratio is taken within each run before the statistics, so one run's CPU is never divided
    // by another's wall time.
    const Stats all_in = field([](const Window& w) { return w.summary.cpu_seconds / w.summary.wall_seconds; });
    const Stats most_alive = field([](const Window& w) { return static_cast<double>(w.summary.most_alive); });
    const std::string display = f.display == Display::Log ? "`--log`" : "split screen";
    // The least count is shown because it tells whether even the worst run held all its processes.
    // Shares are scaled by 100 here, but stay fractions in the lead row, as the goal is one.
    section.detail << "| " << f.source << " | " << display << " | " << number(most_alive.min, "%.0f") << " | "
                   << spread(share, 100) << " | " << spread(all_in, 100) << " |\n";
    section.lead << "| procscope's own CPU, steady, " << processes << " processes alive, `--events=" << f.source
                 << "`, " << display << " (share of one core) | " << number(share.median, "%.4f") << " | "
                 << verdict(share.median, steady_goal) << " |\n";
}

} // namespace

// Measures each usable source under both displays. What cannot be measured is reported as skipped,
// and the rest goes on.
Section steady_cost(const Bench& bench)
{
    const long processes = bench.settings().held_processes;
    const Timing timing = timing_of(bench);
    // About a third of the repetitions, but at least one: 10 gives 3, 5 gives 2 and 1 gives 1.
    const int runs = std::max(1, (bench.repetitions() + 1) / 3);
    Section section;
    section.detail
        << "## Steady cost with " << processes << " processes alive\n\n"
        << "`procscope --events=SOURCE hold_processes " << processes << " " << timing.hold_seconds
        << "`: " << processes << " processes in a tree four wide, all alive for " << timing.hold_seconds
        << " s once all are made, each blocked in a read. procscope writes its log (`--log`, into a file) or draws "
           "its split screen (on a 120x40 pseudo-terminal that the bench reads). Its own CPU time is read from "
           "/proc (the run time of each thread, in /proc/PID/task/TID/schedstat) of its observer process (the one "
           "that does the work) "
        << settle_time.count() << " s after the last process was made and again " << timing.window.count()
        << " s later: the steady share is that CPU over that wall time, so the start-up (following every fork, the "
           "first look at each process) is left out. Median of "
        << count_of(runs, "run") << " (min to max); \"all in\" is procscope's own summary, start-up included.\n";
    // Returns before the table header is written, so no empty table is left behind.
    if (const auto why = why_cannot_hold(processes)) {
        section.skipped(std::to_string(processes) + " processes held alive", *why);
        return section;
    }
    section.detail << "\n| source | display | most alive at once (least of the runs) | steady % of one core | all in % of "
                      "one core |\n| --- | --- | ---: | ---: | ---: |\n";
    std::vector<std::pair<std::string, std::string>> skips; // said below the table
    for (const auto& source : event_sources()) {
        // A refused source is noted once and passes over both displays.
        if (const auto why = source_refusal(bench, source)) {
            skips.emplace_back("the steady cost with `--events=" + source + "`", *why);
            continue;
        }
        for (const Display display : {Display::Log, Display::Screen}) {
            std::cerr << "timing procscope --events=" << source << (display == Display::Log ? " --log" : "")
                      << " on " << processes << " held processes\n";
            // The try covers a single display, so its failure leaves the other rows alone. The row
            // is written only after the last repetition, so an error in any of them drops the
            // whole row, not just that run.
            try {
                SourceFigures figures{source, display, {}};
                for (int i = 0; i < runs; ++i)
                    figures.windows.push_back(measure_window(bench, source, display));
                write_rows(figures, processes, section);
            } catch (const std::runtime_error& error) {
                skips.emplace_back("the steady cost with `--events=" + source + "`", error.what());
            }
        }
    }
    for (const auto& [what, why] : skips)
        section.skipped(what, why);
    return section;
}

} // namespace bench
