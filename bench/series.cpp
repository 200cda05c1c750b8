// SPDX-License-Identifier: MIT
#include "series.h"

namespace bench {

// Runs the command back to back, so its figures carry any drift in the machine's load; run_rounds
// is the one for comparing commands.
Measured measure(const std::vector<std::string>& argv, int repetitions)
{
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::vector<double> rss;
    run_once(argv); // the warm-up
    for (int i = 0; i < repetitions; ++i) {
        const auto sample = run_once(argv);
        seconds.push_back(sample.seconds);
        cpu.push_back(sample.cpu_seconds);
        rss.push_back(static_cast<double>(sample.peak_rss_kb));
    }
    return {stats_of(seconds), stats_of(cpu), stats_of(rss)};
}

// Each round holds its samples in the order of the commands, so an index into order is also the
// index into every round. pair_figures relies on this.
std::vector<Round> run_rounds(const std::vector<RunSetup>& order, int repetitions,
                              const std::function<void()>& before_each)
{
    std::vector<Round> rounds;
    for (int i = -1; i < repetitions; ++i) { // round -1 is the warm-up
        Round round;
        for (const auto& setup : order) {
            // An empty std::function tests false, and calling it would throw. The warm-up round
            // gets the call as well.
            if (before_each)
                before_each();
            round.push_back(run_once(setup));
        }
        if (i >= 0)
            rounds.push_back(std::move(round));
    }
    return rounds;
}

Stats per_round(const std::vector<Round>& rounds, const std::function<double(const Round&)>& figure)
{
    std::vector<double> values;
    for (const auto& round : rounds)
        values.push_back(figure(round));
    return stats_of(values);
}

// Both indexes must lie within every round, as they are used unchecked.
PairFigures pair_figures(const std::vector<Round>& rounds, std::size_t base, std::size_t other)
{
    // The pointer to member picks which field of Sample is summarized, so one helper serves both
    // wall and CPU time.
    const auto field = [&](std::size_t index, double Sample::*member) {
        return per_round(rounds, [=](const Round& r) { return r[index].*member; });
    };
    PairFigures figures;
    // Rounds of 1.0 s against 1.2 s and 2.0 s against 2.2 s give ratios 1.2 and 1.1, median 1.15,
    // though the load doubled between them.
    figures.wall_ratio = per_round(rounds, [=](const Round& r) { return r[other].seconds / r[base].seconds; });
    figures.cpu_ratio = per_round(rounds, [=](const Round& r) { return r[other].cpu_seconds / r[base].cpu_seconds; });
    figures.base_seconds = field(base, &Sample::seconds);
    figures.base_cpu = field(base, &Sample::cpu_seconds);
    figures.other_seconds = field(other, &Sample::seconds);
    figures.other_cpu = field(other, &Sample::cpu_seconds);
    return figures;
}

} // namespace bench
