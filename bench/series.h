// SPDX-License-Identifier: MIT
// Repeated runs: a series of one command, and commands interleaved so that each
// pair (a base run, then the run compared with it) shares whatever load the
// machine had at that moment. The ratio is taken within each pair, and the
// median of those ratios reported: drift in the machine's load between pairs
// then moves both runs of a pair, not the ratio. Each series and each set of
// rounds starts with one warm-up (a run, a round) that is not kept, so that the
// first pair does not pay alone for cold caches (the programs' pages, the
// dentries of their paths, a first fork of a large parent).
#pragma once

#include "report.h"
#include "timing.h"

#include <functional>
#include <vector>

namespace bench {

struct Measured {
    Stats seconds;
    Stats cpu_seconds;
    Stats peak_rss_kb;
};

// argv run once to warm up, then `repetitions` times one after another.
Measured measure(const std::vector<std::string>& argv, int repetitions);

// The runs of one repetition, in the order the commands were given.
using Round = std::vector<Sample>;

// Runs every command of `order` in turn, once to warm up (not kept), then
// `repetitions` times over; calls before_each (when given) before every run,
// untimed.
std::vector<Round> run_rounds(const std::vector<RunSetup>& order, int repetitions,
                              const std::function<void()>& before_each = {});

struct PairFigures {
    Stats wall_ratio; // other's wall time over base's, pair by pair
    Stats cpu_ratio;  // the same for the CPU time of all processes of the run
    Stats base_seconds;
    Stats base_cpu;
    Stats other_seconds;
    Stats other_cpu;
};

// Ratios of the runs at index `other` to those at index `base` of each round.
PairFigures pair_figures(const std::vector<Round>& rounds, std::size_t base, std::size_t other);

// A figure of each round (from its samples), summarized over the rounds.
Stats per_round(const std::vector<Round>& rounds, const std::function<double(const Round&)>& figure);

} // namespace bench
