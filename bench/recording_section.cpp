// SPDX-License-Identifier: MIT
// What --record costs procscope, and how large a recorded run is.
#include "sections.h"
#include "series.h"
#include "watch.h"

#include <filesystem>
#include <iostream>

namespace bench {
namespace {

// The CPU goal bounds a ratio (with over without), the size goal a number of megabytes; verdict
// only compares the bare numbers, so each must be given a value in its own unit.
const Goal cpu_goal{1.2, "at most 1.20"};
const Goal size_goal{5.0, "under 5 MB"};

struct RecordPair {
    WatchedRun without;
    WatchedRun with;
};

// Decimal megabytes, 1e6 bytes each. std::filesystem::file_size throws when the file is not there,
// so a run must have written it first.
double megabytes(const std::string& path)
{
    return static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

// The figure is worked out inside each pair before the statistics are taken, so a ratio passed in
// here yields the median of the ratios, not the ratio of two medians.
Stats over(const std::vector<RecordPair>& pairs, const std::function<double(const RecordPair&)>& figure)
{
    std::vector<double> values;
    for (const auto& pair : pairs)
        values.push_back(figure(pair));
    return stats_of(values);
}

} // namespace

Section recording(const Bench& bench)
{
    std::cerr << "timing procscope --record\n";
    const std::vector<std::string> cascade{bench.program("cascade_hold"), "1"};
    const std::string record = bench.temp_path("run.json");
    std::vector<RecordPair> pairs;
    // With 5 repetitions i goes from -1 to 4: six pairs are run and five kept.
    for (int i = -1; i < bench.repetitions(); ++i) { // pair -1 is the warm-up, not kept
        RecordPair pair;
        pair.without = procscope_on(bench, {}, cascade);
        pair.with = procscope_on(bench, {"--record=" + record}, cascade);
        if (i >= 0)
            pairs.push_back(pair);
    }
    // Read before the next run, which records to the same path. The size is that of the last
    // pair's recording, not a median.
    const double cascade_size = megabytes(record);
    // Only the file this leaves behind matters, so its timings are dropped and one run without a
    // warm-up is enough.
    procscope_on(bench, {"--record=" + record}, {bench.program("cleavetree")});
    const double tree_size = megabytes(record);

    const auto own = [](const WatchedRun& r) { return r.summary.cpu_seconds; };
    const auto whole = [](const WatchedRun& r) { return r.sample.cpu_seconds; };
    const auto wall = [](const WatchedRun& r) { return r.sample.seconds; };
    // Builds one table row from a figure in seconds: its spread without recording, with it, and
    // the ratio pair by pair. The ratio has no unit, so it goes through spread and not
    // milliseconds.
    const auto row = [&](const char* name, const std::function<double(const WatchedRun&)>& figure) {
        return std::string("| ") + name + " | " + milliseconds(over(pairs, [&](const RecordPair& p) { return figure(p.without); })) +
               " | " + milliseconds(over(pairs, [&](const RecordPair& p) { return figure(p.with); })) + " | " +
               spread(over(pairs, [&](const RecordPair& p) { return figure(p.with) / figure(p.without); })) + " |\n";
    };
    // The same ratio the first table row shows, kept as a value because the lead table needs its
    // median for the verdict.
    const Stats own_ratio = over(pairs, [&](const RecordPair& p) { return own(p.with) / own(p.without); });

    Section section;
    section.detail
        << "## Recording a run\n\n"
        << "`procscope --log [--record=FILE] cascade_hold 1` (1024 processes made as `cleavecascade` makes them, "
           "alive for 1 s), without and with the recording, in "
        << count_of(bench.repetitions(), "interleaved pair") << " after one warm-up pair. procscope's own CPU is the one its summary gives (its user and "
           "system time until the summary; the recording's last writes come after it); the whole run's CPU adds every "
           "process of the run, and procscope to its very end.\n\n"
        << "| figure | without | with `--record` | ratio: median (min to max) |\n| --- | ---: | ---: | ---: |\n"
        << row("procscope's own CPU ms", own) << row("whole run's CPU ms", whole) << row("wall ms", wall) << "\n"
        << "| recorded run | file size MB |\n| --- | ---: |\n"
        << "| `cascade_hold 1` (1024 processes, 1 s) | " << number(cascade_size, "%.3f") << " |\n"
        << "| `cleavetree` (676 processes) | " << number(tree_size, "%.3f") << " |\n";
    // The verdicts get the unrounded values: a median of 1.204 is written as 1.20 but exceeds the
    // limit of 1.2 and counts as missed.
    section.lead << "| procscope's own CPU with `--record` on a 1024-process run, against without, paired | "
                 << number(own_ratio.median) << " | " << verdict(own_ratio.median, cpu_goal) << " |\n"
                 << "| size of the recording of `cleavetree`, MB | " << number(tree_size, "%.3f") << " | "
                 << verdict(tree_size, size_goal) << " |\n";
    return section;
}

} // namespace bench
