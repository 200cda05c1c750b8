// SPDX-License-Identifier: MIT
#include "sections.h"
#include "series.h"

#include <algorithm>
#include <functional>
#include <iostream>

namespace bench {
namespace {

// Times the demo programs as whole runs and writes the figures as Markdown. Each comparison hands
// two commands to run_rounds, the one measured against first, so index 0 of a round is the floor
// or baseline and index 1 the other program; swapping the commands would invert the ratios.
// Headline ratios go to a section's lead, whose rows the driver joins into one table of three
// columns (ratio, value, goal), and the full tables go to its detail.
struct TreeRun {
    const char* name;
    // Counts the first process too, as floor_fork's argument does: 4 here makes the floor fork 3
    // children.
    int processes;
};

// Sets argv alone and leaves the rest of RunSetup at its defaults, so both commands of a
// comparison run under the same conditions.
RunSetup plain(std::vector<std::string> argv)
{
    RunSetup setup;
    setup.argv = std::move(argv);
    return setup;
}

// A whole run against its floor, in interleaved pairs: floor, run, floor, run...
void compare_with_floor(const Bench& bench, const TreeRun& run, Section& section)
{
    std::cerr << "timing " << run.name << "\n";
    const auto rounds = run_rounds({plain({bench.program("floor_fork"), std::to_string(run.processes)}),
                                    plain({bench.program(run.name)})},
                                   bench.repetitions());
    // The floor is the base and the run the other, so a ratio of 3 means that the run cost three
    // times its floor.
    const auto f = pair_figures(rounds, 0, 1);
    // One row of the table whose header whole_runs writes; the eight cells must keep that header's
    // order. The base medians are in seconds, hence the factor 1e3 for milliseconds.
    section.detail << "| `" << run.name << "` | " << run.processes << " | " << milliseconds(f.other_cpu) << " | "
                   << number(f.base_cpu.median * 1e3, "%.3f") << " | " << spread(f.cpu_ratio) << " | "
                   << milliseconds(f.other_seconds) << " | " << number(f.base_seconds.median * 1e3, "%.3f") << " | "
                   << spread(f.wall_ratio) << " |\n";
    // The last cell, the goal, stays empty, but it must be there for the row to fit the driver's
    // table.
    section.lead << "| `" << run.name << "` run to its end, against `floor_fork " << run.processes
                 << "`, paired: CPU (wall) | " << number(f.cpu_ratio.median) << " (" << number(f.wall_ratio.median)
                 << ") | |\n";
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
        << "Input at end of file, output into /dev/null, timed until the last process of the run has ended; the "
           "floor and the run alternate, "
        << count_of(bench.repetitions(), "pair") << " of them, and each ratio is the median of the pairs' ratios. "
           "The floor is `floor_fork N`: N - 1 children made with fork, each ending at once with `_exit` and "
           "reaped with `waitpid`, one after another. CPU is the user and system time of all the processes of "
           "the run: it adds up whatever runs in parallel, so it is the fair cost; the floor's wall time is "
           "sequential while the trees fork on many cores at once, so a tree's wall-time ratio can fall "
           "below 1.\n\n"
        << "| run | processes | CPU ms: median (min to max) | floor CPU ms | CPU ratio: median (min to max) "
           "| wall ms: median (min to max) | floor wall ms | wall ratio: median (min to max) |\n"
        << "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
    // Each count must match what the program really makes, since it sizes the floor as well as
    // filling a column. For cleavecascade, ten forks in a loop with every child looping on give
    // 2^10 = 1024.
    for (const TreeRun& run : {TreeRun{"cleavecascade", 1024}, TreeRun{"cleavetree", 676}, TreeRun{"cleavechain", 11},
                               TreeRun{"cleavequad", 4}, TreeRun{"cleavepair", 2}, TreeRun{"cleavestray", 2}})
        compare_with_floor(bench, run, section);
    return section;
}

Section start_up(const Bench& bench)
{
    std::cerr << "timing start-up\n";
    const auto rounds =
        run_rounds({plain({bench.program("floor_return")}), plain({bench.program("cleavepair")})}, bench.repetitions());
    // Gathers one value of program i from every round, so the time and memory columns for both
    // programs share one path.
    const auto field = [&](std::size_t i, const std::function<double(const Sample&)>& value) {
        return per_round(rounds, [&](const Round& r) { return value(r[i]); });
    };
    const auto seconds = [](const Sample& s) { return s.seconds; };
    const auto rss = [](const Sample& s) { return static_cast<double>(s.peak_rss_kb); };
    // The ratio is taken inside each round and the median after, so a change of load between
    // rounds largely cancels out. With 3 ms for the pair and 1 ms for the baseline, a round gives
    // (3 / 2) / 1 = 1.5.
    const double per_process_ratio =
        per_round(rounds, [](const Round& r) { return (r[1].seconds / 2) / r[0].seconds; }).median;
    // Not halved as the time is: peak RSS is that of the largest single process, not a sum over
    // both. The casts keep the division in floating point.
    const double rss_ratio = per_round(rounds, [](const Round& r) {
                                 return static_cast<double>(r[1].peak_rss_kb) / static_cast<double>(r[0].peak_rss_kb);
                             }).median;
    Section section;
    // The table shows cleavepair's time for both processes together. Only the lead's ratio is
    // halved, so dividing the two times in the table gives about twice that figure.
    section.detail << "## Start-up and memory of one process\n\n"
                   << "`floor_return` is a C program that only returns. `cleavepair` (input at end of file) is two "
                      "processes; its time is halved to compare one process. Peak memory is the largest RSS of any "
                      "process of the run. The two alternate, "
                   << count_of(bench.repetitions(), "pair") << " of them; the ratios are medians of the pairs'.\n\n"
                   << "| program | ms: median (min to max) | peak RSS KiB: median (min to max) |\n| --- | ---: | ---: |\n"
                   << "| `floor_return` | " << milliseconds(field(0, seconds)) << " | " << rss_spread(field(0, rss))
                   << " |\n"
                   << "| `cleavepair` | " << milliseconds(field(1, seconds)) << " | " << rss_spread(field(1, rss)) << " |\n";
    section.lead << "| one `cleavepair` process's start and end, against `floor_return`, paired | "
                 << number(per_process_ratio) << " | |\n"
                 << "| peak memory of a `cleavepair` process, against `floor_return`, paired | " << number(rss_ratio)
                 << " | |\n";
    return section;
}

Section threads(const Bench& bench)
{
    std::cerr << "timing the thread demos (10 s a run)\n";
    // A pair sleeps for 20 s in all, so this section runs about half the usual repetitions: 9
    // becomes 4, and 1 / 2 = 0 is raised to 1. Short mode holds it at 1 even when --repetitions
    // asks for more.
    const int thread_reps = bench.settings().short_mode ? 1 : std::max(1, bench.repetitions() / 2);
    const auto rounds =
        run_rounds({plain({bench.program("strandsolo")}), plain({bench.program("strandswarm")})}, thread_reps);
    // Takes the sleep off every run before the median, or it would swamp the cost of the threads:
    // 10.004 s becomes 0.004 s, shown as 4 ms. The 10 must match the time the demos sleep.
    const auto beyond = [&](std::size_t i) { return per_round(rounds, [i](const Round& r) { return r[i].seconds - 10; }); };
    const auto rss = [&](std::size_t i) {
        return per_round(rounds, [i](const Round& r) { return static_cast<double>(r[i].peak_rss_kb); });
    };
    const Stats solo_extra = beyond(0);
    const Stats swarm_extra = beyond(1);
    Section section;
    section.detail << "## Threads: beyond the 10 s sleep\n\n"
                   << "Time beyond the 10 s that every thread sleeps, and peak RSS (" << count_of(thread_reps, "run")
                   << " each, the two alternating).\n\n"
                   << "| program | threads | ms beyond 10 s: median (min to max) | peak RSS KiB |\n"
                   << "| --- | ---: | ---: | ---: |\n"
                   << "| `strandsolo` | 2 | " << spread(solo_extra, 1e3) << " | " << number(rss(0).median, "%.0f")
                   << " |\n"
                   << "| `strandswarm` | 101 | " << spread(swarm_extra, 1e3) << " | " << number(rss(1).median, "%.0f")
                   << " |\n";
    // Unlike the start-up ratios, these divide one median by another, so they are not medians of
    // the pairs' ratios. Medians of 30 ms and 3 ms beyond the sleep give 10.
    section.lead << "| `strandswarm`'s time beyond its sleep, against `strandsolo`'s | "
                 << number(swarm_extra.median / solo_extra.median) << " | |\n"
                 << "| `strandswarm`'s peak memory, against `strandsolo`'s | " << number(rss(1).median / rss(0).median)
                 << " | |\n";
    return section;
}

} // namespace bench
