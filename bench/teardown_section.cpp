// SPDX-License-Identifier: MIT
// How long procscope takes to end a run of many live processes when asked to:
// SIGTERM to procscope writing its log, and F10 typed at its split screen.
#include "process_limits.h"
#include "sections.h"
#include "watch.h"

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace bench {
namespace {

using Clock = StartedRun::Clock;

const Goal teardown_goal{2.0, "at most 2.00 s"};
const auto ready_limit = std::chrono::seconds(120);
const auto settle_time = std::chrono::seconds(1); // after all are made, before procscope is asked to end
const int hold_seconds = 120; // far longer than a teardown: a run that is not ended shows as one of about that long
const char* const f10 = "\x1b[21~"; // as xterm sends it

enum class Ask { Sigterm, F10 };

std::string asked(Ask ask)
{
    return ask == Ask::Sigterm ? "SIGTERM to `procscope --log`" : "F10 at procscope's split screen";
}

RunSetup held_under_procscope(const Bench& bench, Ask ask, const std::string& log, const std::string& ready)
{
    RunSetup setup;
    setup.argv = {bench.procscope()};
    if (ask == Ask::Sigterm) {
        setup.argv.push_back("--log");
        setup.stdout_path = log;
    } else {
        setup.terminal = posix::WindowSize{40, 120};
        setup.environment = environment_with({"TERM=xterm-256color"}, {"TMUX"});
    }
    setup.argv.insert(setup.argv.end(), {bench.program("hold_processes"), std::to_string(bench.settings().held_processes),
                                         std::to_string(hold_seconds), ready});
    return setup;
}

// procscope's own process: the sampler's only child.
pid_t front_of(const StartedRun& run)
{
    const auto children = children_of(run.sampler());
    if (children.size() != 1)
        throw std::runtime_error("found " + std::to_string(children.size()) +
                                 " children of the run's sampler, not procscope alone");
    return children.front();
}

// One run: the seconds from the request to end it to the last process of the
// run reaped (the sampler's own clock reading at its last reaping).
double teardown_seconds(const Bench& bench, Ask ask)
{
    const std::string log = bench.new_temp_file("teardown-log");
    const std::string ready = bench.new_temp_file("ready");
    std::filesystem::remove(ready); // hold_processes makes it once all are there
    const RunSetup setup = held_under_procscope(bench, ask, log, ready);
    StartedRun run(setup);
    wait_for_file(run, ready, ready_limit);
    if (run.wait_until(Clock::now() + settle_time))
        throw std::runtime_error("the held run ended before procscope was asked to end it");
    const pid_t front = front_of(run);
    const auto asked_at = Clock::now();
    if (ask == Ask::Sigterm) {
        if (kill(front, SIGTERM) != 0)
            throw std::runtime_error("cannot send SIGTERM to procscope " + std::to_string(front));
    } else {
        run.type(f10);
    }
    const Outcome outcome = run.outcome();
    std::filesystem::remove(log);
    if (!outcome.ended || outcome.timed_out || !outcome.command_status)
        throw std::runtime_error("the run of `" + command_line(setup.argv) + "` " + outcome.failure);
    return std::chrono::duration<double>(*outcome.ended - asked_at).count();
}

} // namespace

Section teardown(const Bench& bench)
{
    const long processes = bench.settings().held_processes;
    const int runs = std::max(1, (bench.repetitions() + 1) / 3);
    Section section;
    section.detail
        << "## Ending a run of " << processes << " live processes\n\n"
        << "`procscope [--log] hold_processes " << processes << " " << hold_seconds << "`: once all " << processes
        << " processes are made and " << settle_time.count()
        << " s more have passed, procscope is asked to end the run: SIGTERM to procscope's own process while it "
           "writes its log (into a file), or F10 typed at its split screen (on a 120x40 pseudo-terminal that the "
           "bench reads). The time is from the request to the moment the last process of the run is reaped (the "
           "run's timing sampler is the child subreaper above procscope, and reads its clock when it has no "
           "descendant left). procscope hangs up on the run and kills what is left 2 s later; a run it did not end "
           "would last about "
        << hold_seconds << " s. " << count_of(runs, "run") << " of each; the goal holds for the slowest.\n";
    if (const auto why = why_cannot_hold(processes)) {
        section.skipped(std::to_string(processes) + " processes held alive", *why);
        return section;
    }
    section.detail << "\n| asked by | s to the last reaping: median (min to max) |\n| --- | ---: |\n";
    for (const Ask ask : {Ask::Sigterm, Ask::F10}) {
        std::cerr << "timing the end of " << processes << " held processes on " << asked(ask) << "\n";
        try {
            std::vector<double> seconds;
            for (int i = 0; i < runs; ++i)
                seconds.push_back(teardown_seconds(bench, ask));
            const Stats s = stats_of(seconds);
            section.detail << "| " << asked(ask) << " | " << spread(s, 1, "%.3f") << " |\n";
            section.lead << "| " << processes << " live processes ended and reaped after " << asked(ask)
                         << ", s (the slowest of " << count_of(runs, "run") << ") | " << number(s.max, "%.3f") << " | "
                         << verdict(s.max, teardown_goal) << " |\n";
        } catch (const std::runtime_error& error) {
            section.skipped("the end of the held run on " + asked(ask), error.what());
            section.lead << "| " << processes << " live processes ended and reaped after " << asked(ask)
                         << " | not measured: see below | " << teardown_goal.text << ": not measured |\n";
        }
    }
    return section;
}

} // namespace bench
