#include "sections.h"
#include "series.h"

#include <algorithm>
#include <iostream>

namespace bench {
namespace {

struct TreeRun {
    const char* name;
    int processes;
};

// The lead row of a whole run against its floor.
void compare_with_floor(const Bench& bench, const TreeRun& run, Section& section)
{
    std::cerr << "timing " << run.name << "\n";
    const int reps = bench.repetitions();
    const auto measured = measure({bench.program(run.name)}, reps);
    const auto floor = measure({bench.program("floor_fork"), std::to_string(run.processes)}, reps);
    const double cpu_ratio = measured.cpu_seconds.median / floor.cpu_seconds.median;
    const double wall_ratio = measured.seconds.median / floor.seconds.median;
    section.detail << "| `" << run.name << "` | " << run.processes << " | " << milliseconds(measured.cpu_seconds)
                   << " | " << number(floor.cpu_seconds.median * 1e3, "%.3f") << " | " << number(cpu_ratio) << " | "
                   << milliseconds(measured.seconds) << " | " << number(floor.seconds.median * 1e3, "%.3f") << " | "
                   << number(wall_ratio) << " |\n";
    section.lead << "| `" << run.name << "` run to its end, against `floor_fork " << run.processes
                 << "`: CPU (wall) | " << number(cpu_ratio) << " (" << number(wall_ratio) << ") | |\n";
}

std::string rss_spread(const Stats& rss)
{
    return spread(rss, 1, "%.0f");
}

} // namespace

Section whole_runs(const Bench& bench)
{
    Section section;
    section.detail
        << "## Whole runs against the floor\n\n"
        << "Input at end of file, output into /dev/null, timed until the last process of the run has ended. "
           "The floor is `floor_fork N`: N - 1 children made with fork, each ending at once with `_exit` and "
           "reaped with `waitpid`, one after another. CPU is the user and system time of all the processes of "
           "the run: it adds up whatever runs in parallel, so it is the fair cost; the floor's wall time is "
           "sequential while the trees fork on many cores at once, so a tree's wall-time ratio can fall "
           "below 1.\n\n"
        << "| run | processes | CPU ms: median (min to max) | floor CPU ms | CPU ratio | wall ms: median (min to max) "
           "| floor wall ms | wall ratio |\n"
        << "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
    for (const TreeRun& run : {TreeRun{"cleavecascade", 1024}, TreeRun{"cleavetree", 676}, TreeRun{"cleavechain", 11},
                               TreeRun{"cleavequad", 4}, TreeRun{"cleavepair", 2}, TreeRun{"cleavestray", 2}})
        compare_with_floor(bench, run, section);
    return section;
}

Section start_up(const Bench& bench)
{
    std::cerr << "timing start-up\n";
    const int reps = bench.repetitions();
    const auto minimal = measure({bench.program("floor_return")}, reps);
    const auto pair = measure({bench.program("cleavepair")}, reps);
    const double per_process_ratio = (pair.seconds.median / 2) / minimal.seconds.median;
    const double rss_ratio = pair.peak_rss_kb.median / minimal.peak_rss_kb.median;
    Section section;
    section.detail << "## Start-up and memory of one process\n\n"
                   << "`floor_return` is a C program that only returns. `cleavepair` (input at end of file) is two "
                      "processes; its time is halved to compare one process. Peak memory is the largest RSS of any "
                      "process of the run.\n\n"
                   << "| program | ms: median (min to max) | peak RSS KiB: median (min to max) |\n| --- | ---: | ---: |\n"
                   << "| `floor_return` | " << milliseconds(minimal.seconds) << " | " << rss_spread(minimal.peak_rss_kb)
                   << " |\n"
                   << "| `cleavepair` | " << milliseconds(pair.seconds) << " | " << rss_spread(pair.peak_rss_kb) << " |\n";
    section.lead << "| one `cleavepair` process's start and end, against `floor_return` | " << number(per_process_ratio)
                 << " | |\n"
                 << "| peak memory of a `cleavepair` process, against `floor_return` | " << number(rss_ratio) << " | |\n";
    return section;
}

Section threads(const Bench& bench)
{
    std::cerr << "timing the thread demos (10 s a run)\n";
    const int thread_reps = bench.settings().short_mode ? 1 : std::max(1, bench.repetitions() / 2);
    const auto solo = measure({bench.program("strandsolo")}, thread_reps);
    const auto swarm = measure({bench.program("strandswarm")}, thread_reps);
    const double solo_extra = solo.seconds.median - 10.0;
    const double swarm_extra = swarm.seconds.median - 10.0;
    const auto beyond = [](const Stats& s) { return Stats{s.median - 10, s.min - 10, s.max - 10}; };
    Section section;
    section.detail << "## Threads: beyond the 10 s sleep\n\n"
                   << "Time beyond the 10 s that every thread sleeps, and peak RSS (" << count_of(thread_reps, "run")
                   << " each).\n\n"
                   << "| program | threads | ms beyond 10 s: median (min to max) | peak RSS KiB |\n"
                   << "| --- | ---: | ---: | ---: |\n"
                   << "| `strandsolo` | 2 | " << spread(beyond(solo.seconds), 1e3) << " | "
                   << number(solo.peak_rss_kb.median, "%.0f") << " |\n"
                   << "| `strandswarm` | 101 | " << spread(beyond(swarm.seconds), 1e3) << " | "
                   << number(swarm.peak_rss_kb.median, "%.0f") << " |\n";
    section.lead << "| `strandswarm`'s time beyond its sleep, against `strandsolo`'s | "
                 << number(swarm_extra / solo_extra) << " | |\n"
                 << "| `strandswarm`'s peak memory, against `strandsolo`'s | "
                 << number(swarm.peak_rss_kb.median / solo.peak_rss_kb.median) << " | |\n";
    return section;
}

} // namespace bench
