// SPDX-License-Identifier: MIT
// cleave-bench: what the demos and procscope cost, set against the floor the
// kernel sets and against their peers, in one run, written as a Markdown page.
//
// Every run is timed whole (see timing.h): until the last process it made has
// ended, with the CPU time of all of them. Figures are medians of repeated runs,
// with the least and the greatest beside them; comparisons are made in
// interleaved pairs (see series.h), each set of them after one warm-up. The
// ratios lead, since an absolute time does not carry from one machine to
// another. The page says the machine's load while it ran, and how long each
// section took.
#include "bench.h"
#include "sections.h"
#include "watch.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

std::string reproduce_command(const bench::Settings& settings)
{
    std::string command = "cmake -S . -B build && cmake --build build -j \"$(nproc)\" --target cleave-bench && "
                          "build/bin/cleave-bench";
    if (settings.short_mode)
        command += " --short";
    if (settings.repetitions_given)
        command += " --repetitions " + std::to_string(settings.repetitions);
    for (const auto& name : settings.only)
        command += " --only " + name;
    return command;
}

// A section as measured, with the machine's load when it started and how long it took.
struct Measured {
    std::string name;
    bench::Section section;
    double load_at_start = 0;
    double minutes = 0;
};

// The load of the machine while the bench ran, as one sentence.
std::string load_line(const std::vector<Measured>& measured, double load_at_end)
{
    std::vector<double> loads{load_at_end};
    for (const auto& m : measured)
        loads.push_back(m.load_at_start);
    const auto [least, greatest] = std::minmax_element(loads.begin(), loads.end());
    const double first = measured.empty() ? load_at_end : measured.front().load_at_start;
    return "Load: the 1-minute load average was " + bench::number(first) + " at the start and " +
           bench::number(load_at_end) + " at the end (" + bench::number(*least) + " to " + bench::number(*greatest) +
           " at the start of each section and the end), on " + std::to_string(bench::usable_cores()) +
           " cores for this run.";
}

std::string timing_table(const std::vector<Measured>& measured)
{
    std::ostringstream text;
    double total = 0;
    text << "## How long each section took\n\n| section | minutes | load average at its start |\n| --- | ---: | ---: |\n";
    for (const auto& m : measured) {
        text << "| `" << m.name << "` | " << bench::number(m.minutes, "%.1f") << " | " << bench::number(m.load_at_start)
             << " |\n";
        total += m.minutes;
    }
    text << "| all | " << bench::number(total, "%.1f") << " | |\n";
    return text.str();
}

std::string page(const bench::Bench& bench, const std::vector<Measured>& measured, double load_at_end)
{
    const auto& settings = bench.settings();
    std::ostringstream text;
    text << "# Benchmark results\n\n"
         << "Machine: " << bench::machine_line() << ". Measured: " << bench::procscope_version(bench)
         << ". Repetitions: " << settings.repetitions << " (after one warm-up)"
         << (settings.short_mode ? " (short mode: small sizes)" : "") << ". Reproduce with `"
         << reproduce_command(settings) << "`.\n\n"
         << load_line(measured, load_at_end) << "\n\n"
         << "These machines are shared and noisy (other test runs come and go): the ratios below carry from one "
            "machine to another, the absolute times in the details do not, and comparisons are made in "
            "interleaved pairs so that a change of load moves both runs of a pair. A goal that is missed says "
            "so.\n\n"
         << "| ratio | value | goal |\n| --- | ---: | --- |\n";
    for (const auto& m : measured)
        text << m.section.lead.str();
    for (const auto& m : measured)
        text << "\n" << m.section.detail.str();
    text << "\n" << timing_table(measured);
    return text.str();
}

struct NamedSection {
    const char* name; // for --only
    bench::Section (*measure)(const bench::Bench&);
};

const std::vector<NamedSection>& all_sections()
{
    static const std::vector<NamedSection> sections{
        {"runs", bench::whole_runs},           {"startup", bench::start_up},
        {"threads", bench::threads},           {"held", bench::procscope_held},
        {"sources", bench::event_sources},     {"steady", bench::steady_cost},
        {"throughput", bench::pane_throughput}, {"recording", bench::recording},
        {"teardown", bench::teardown},         {"loops", bench::in_process_loops},
    };
    return sections;
}

// A section, or what made it fail: one run that goes wrong (a program that
// crashed, a process killed from outside the bench) costs that section only,
// and the page says so.
bench::Section measured_or_failed(const bench::Bench& bench, const NamedSection& section)
{
    try {
        return section.measure(bench);
    } catch (const std::exception& error) {
        std::cerr << "cleave-bench: the section " << section.name << " failed: " << error.what() << "\n";
        bench::Section failed;
        failed.failed = true;
        failed.lead << "| the section `" << section.name << "` | failed: see below | |\n";
        failed.detail << "## The section `" << section.name << "` failed\n\n" << error.what() << "\n";
        return failed;
    }
}

bool wanted(const bench::Settings& settings, const std::string& name)
{
    return settings.only.empty() || std::find(settings.only.begin(), settings.only.end(), name) != settings.only.end();
}

void check_names(const bench::Settings& settings)
{
    for (const auto& name : settings.only) {
        const auto& sections = all_sections();
        if (std::none_of(sections.begin(), sections.end(), [&](const NamedSection& s) { return s.name == name; }))
            throw std::invalid_argument("--only: no section " + name +
                                        " (runs, startup, threads, held, sources, steady, throughput, recording, "
                                        "teardown, loops)");
    }
}

} // namespace

int main(int argc, char** argv)
try {
    const bench::Bench bench(bench::parse_settings(argc, argv));
    check_names(bench.settings());
    std::vector<Measured> measured;
    for (const auto& section : all_sections()) {
        if (!wanted(bench.settings(), section.name))
            continue;
        const double load = bench::load_average();
        const auto start = std::chrono::steady_clock::now();
        bench::Section result = measured_or_failed(bench, section);
        const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
        measured.push_back({section.name, std::move(result), load, minutes});
    }
    const auto& out = bench.settings().out;
    std::ofstream file(out);
    file << page(bench, measured, bench::load_average());
    if (!file.flush())
        throw std::runtime_error("cannot write " + out);
    std::cerr << "wrote " << out << "\n";
    return std::any_of(measured.begin(), measured.end(), [](const Measured& m) { return m.section.failed; }) ? 1 : 0;
} catch (const std::exception& error) {
    std::cerr << "cleave-bench: " << error.what() << "\n";
    return 1;
}
