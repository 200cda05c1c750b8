// SPDX-License-Identifier: MIT
#include "sections.h"
#include "series.h"
#include "watch.h"

#include <iostream>

namespace bench {
namespace {

// cleavecascade alone and under procscope's default source, in pairs.
PairFigures cascade_watched(const Bench& bench)
{
    RunSetup alone;
    alone.argv = {bench.program("cleavecascade")};
    RunSetup watched;
    watched.argv = {bench.procscope(), "--log=/dev/null", bench.program("cleavecascade")};
    // 0 and 1 are the places of alone and watched in the list given to run_rounds, so each ratio
    // is watched over alone; swapping the list without the indexes would invert it.
    return pair_figures(run_rounds({alone, watched}, bench.repetitions()), 0, 1);
}

} // namespace

// Runs procscope over the same command twice, for the chosen time and for 1 s, then times
// cleavecascade in pairs. The first two give CPU per sample, the pairs give the slowdown a watched
// command sees.
Section procscope_held(const Bench& bench)
{
    std::cerr << "timing procscope on a held 1024-process run\n";
    const int hold = bench.settings().hold_seconds;
    const auto held = procscope_on(bench, {}, {bench.program("cascade_hold"), std::to_string(hold)}).summary;
    // The same run held for 1 s: the difference is the steady cost of sampling,
    // without the one-time cost of following 1024 forks and exits.
    const auto brief = procscope_on(bench, {}, {bench.program("cascade_hold"), "1"}).summary;
    // Start-up and exit costs are in both runs and cancel out. With 0.90 s of CPU in 110 samples
    // against 0.40 s in 10, the steady cost is 0.50 / 100 = 0.005 s per sample. When the long hold
    // took no more samples than the brief one, the figure is 0 and no division by zero or negative
    // count arises.
    const double steady_per_sample =
        held.samples > brief.samples ? (held.cpu_seconds - brief.cpu_seconds) / static_cast<double>(held.samples - brief.samples)
                                     : 0;
    // CPU seconds per second of wall time: 0.09 is written as 90 ms per second and as 9 % of one
    // core.
    const double share = held.cpu_seconds / held.wall_seconds;
    const auto cascade = cascade_watched(bench);

    Section section;
    // Figures are kept in seconds and scaled only as they are written: times 1e3 for ms, times 10
    // samples a second and 100 for a percentage, so 0.005 s per sample reads 5.000 ms and 5.00 %.
    // std::max keeps a run without samples from dividing by zero.
    section.detail
        << "## procscope on 1024 processes\n\n"
        << "`procscope --log cascade_hold " << hold << "`: 1024 processes made as `cleavecascade` makes them, all alive for "
        << hold << " s, followed with procscope's default event source (here: " << held.events
        << "). procscope samples /proc ten times a second and reports its own CPU time (user and system, from "
           "getrusage) in its summary; per sample is that time over the samples it took.\n\n"
        << "| figure | value |\n| --- | ---: |\n"
        << "| CPU per second of the run | " << number(share * 1e3, "%.1f") << " ms (" << number(share * 100)
        << " % of one core) |\n"
        << "| CPU per sample and redraw, all in | "
        << number(held.cpu_seconds / static_cast<double>(std::max(1L, held.samples)) * 1e3, "%.3f") << " ms |\n"
        << "| CPU per sample and redraw, steady (against a 1 s hold: " << number(brief.cpu_seconds, "%.3f") << " s in "
        << brief.samples << " samples) | " << number(steady_per_sample * 1e3, "%.3f") << " ms ("
        << number(steady_per_sample * 10 * 100) << " % of one core at 10 samples a second) |\n"
        << "| samples | " << held.samples << " in " << number(held.wall_seconds) << " s |\n\n"
        << "`cleavecascade` alone and under `procscope --log=/dev/null` (default source), run in "
        << count_of(bench.repetitions(), "interleaved pair") << "; the ratio is taken in each pair.\n\n"
        << "| figure | alone | under procscope | ratio: median (min to max) |\n| --- | ---: | ---: | ---: |\n"
        << "| wall ms | " << milliseconds(cascade.base_seconds) << " | " << milliseconds(cascade.other_seconds) << " | "
        << spread(cascade.wall_ratio) << " |\n"
        << "| CPU ms, all processes | " << milliseconds(cascade.base_cpu) << " | " << milliseconds(cascade.other_cpu)
        << " | " << spread(cascade.cpu_ratio) << " |\n";
    // Here shares stay fractions of a core, not percentages, so the 0.005 s per sample above gives
    // 0.0500. The goal column is left empty because these figures are held to no goal.
    section.lead << "| procscope's CPU per second of a 1024-process run (share of one core), all in | "
                 << number(share, "%.4f") << " | |\n"
                 << "| procscope's CPU per second of a 1024-process run (share of one core), steady | "
                 << number(steady_per_sample * 10, "%.4f") << " | |\n"
                 << "| `cleavecascade` under procscope (" << held.events << "), against alone, paired: wall (CPU) | "
                 << number(cascade.wall_ratio.median) << " (" << number(cascade.cpu_ratio.median) << ") | |\n";
    return section;
}

} // namespace bench
