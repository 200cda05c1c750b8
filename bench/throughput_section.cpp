// SPDX-License-Identifier: MIT
// How fast a run's output gets through procscope's split screen, against script
// and tmux on the same output, each on a terminal of the same size.
#include "sections.h"
#include "series.h"

#include <functional>
#include <iostream>
#include <system_error>

namespace bench {
namespace {

const posix::WindowSize window{40, 120};
const Goal against_script{1.5, "wall at most 1.50"};
const Goal against_tmux{1.0, "wall at most 1.00"};

// An output to send through the terminals: its command, and how it is described.
struct Output {
    std::string name;
    std::string command;
    std::string described;
};

// Lines of 80 x's, made as they are sent.
Output x_lines(long bytes)
{
    return {"x-filled lines", "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x | fold -w 80",
            std::to_string(bytes) + " bytes in lines of 80"};
}

// base64 text (lines of 76 characters of every kind a base64 line holds), made
// once into a file so that only `cat` runs beside the terminal: 57 random bytes
// make each line of 77.
Output base64_text(const Bench& bench, long bytes)
{
    const std::string file = (bench.temp_dir() / "base64.txt").string();
    const long random_bytes = bytes / 77 * 57;
    run_once({"/bin/sh", "-c", "head -c " + std::to_string(random_bytes) + " /dev/urandom | base64 > " + file});
    return {"base64 text", "cat " + file, std::to_string(random_bytes / 57 * 77) + " bytes of `base64` output of /dev/urandom, made once into a file"};
}

struct Terminal {
    std::string name;
    RunSetup setup;
};

RunSetup on_terminal(std::vector<std::string> argv)
{
    RunSetup setup;
    setup.argv = std::move(argv);
    setup.terminal = window;
    setup.environment = environment_with({"TERM=xterm-256color"}, {"TMUX"});
    return setup;
}

// The tmux server is a daemon, but the sampler adopts it, so the run ends when
// the server does: once the pane's command has ended and its output is read.
RunSetup in_tmux(const Bench& bench, const std::string& tmux, const std::string& command)
{
    RunSetup setup;
    setup.argv = {tmux, "-L", "cleave-bench", "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(window.columns),
                 "-y", std::to_string(window.rows), "/bin/sh", "-c", command};
    setup.environment = environment_with({"TERM=xterm-256color", "TMUX_TMPDIR=" + bench.temp_dir().string()}, {"TMUX"});
    return setup;
}

// How a terminal runs a command: a program found on PATH, or procscope.
struct Candidate {
    std::string tool;  // its program's name
    std::string shown; // as the tables name it
    std::optional<std::string> program; // empty when it is not on PATH
    std::function<RunSetup(const std::string& program, const std::string& command)> setup;
};

// Why the candidate cannot run `true` here, if it cannot.
std::optional<std::string> failure_of(const Bench& bench, const Candidate& candidate)
{
    if (!candidate.program)
        return "there is no `" + candidate.tool + "` on PATH";
    RunSetup setup = candidate.setup(*candidate.program, "true");
    setup.time_limit = std::chrono::seconds(30);
    try {
        const Outcome outcome = try_run(setup);
        if (outcome.ok())
            return std::nullopt;
        return "`" + bench.shown(setup.argv) + "` " + outcome.failure + " here";
    } catch (const std::system_error& error) {
        return std::string("no pseudo-terminal for it: ") + error.what();
    }
}

// The terminals to compare, script first (the others are set against it); the
// reasons for those that cannot run go to skips.
std::vector<Terminal> terminals(const Bench& bench, const std::string& pipeline,
                                std::vector<std::pair<std::string, std::string>>& skips)
{
    const std::vector<Candidate> candidates{
        {"script", "`script -qc CMD /dev/null`", find_program("script"),
         [](const std::string& script, const std::string& command) {
             return on_terminal({script, "-qc", command, "/dev/null"});
         }},
        {"procscope", "`procscope CMD` (split screen)", bench.procscope(),
         [](const std::string& procscope, const std::string& command) {
             return on_terminal({procscope, "/bin/sh", "-c", command});
         }},
        {"tmux", "`tmux new-session -d CMD`", find_program("tmux"),
         [&bench](const std::string& tmux, const std::string& command) { return in_tmux(bench, tmux, command); }},
    };
    std::vector<Terminal> list;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (const auto why = failure_of(bench, candidates[i])) {
            skips.emplace_back(candidates[i].shown + "'s output throughput", *why);
            if (i < 2) // nothing to compare without script and procscope
                return {};
            continue;
        }
        list.push_back({candidates[i].shown, candidates[i].setup(*candidates[i].program, pipeline)});
    }
    return list;
}

void detail_rows(const std::vector<Terminal>& list, const std::vector<Round>& rounds, Section& section)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto f = pair_figures(rounds, 0, i);
        const auto rss = per_round(rounds, [i](const Round& r) { return static_cast<double>(r[i].peak_rss_kb); });
        section.detail << "| " << list[i].name << " | " << milliseconds(f.other_seconds) << " | "
                       << milliseconds(f.other_cpu) << " | " << number(rss.median / 1024, "%.1f") << " | "
                       << (i == 0 ? "1" : spread(f.wall_ratio)) << " | " << (i == 0 ? "1" : spread(f.cpu_ratio))
                       << " |\n";
    }
}

void lead_rows(const std::vector<Terminal>& list, const std::vector<Round>& rounds, long bytes, const Output& output,
               Section& section)
{
    const std::string volume = number(static_cast<double>(bytes) / 1e6, "%.0f") + " MB";
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto f = pair_figures(rounds, 0, i);
        section.lead << "| " << volume << " of " << output.name << " through " << list[i].name
                     << ", against `script`: wall (CPU) | "
                     << number(f.wall_ratio.median) << " (" << number(f.cpu_ratio.median) << ") | "
                     << (i == 1 ? verdict(f.wall_ratio.median, against_script) : std::string()) << " |\n";
    }
    // procscope (second) against tmux (third), in the same rounds.
    if (list.size() > 2) {
        const auto f = pair_figures(rounds, 2, 1);
        section.lead << "| " << volume << " of " << output.name << " through " << list[1].name << ", against "
                     << list[2].name << ": wall (CPU) | " << number(f.wall_ratio.median) << " ("
                     << number(f.cpu_ratio.median) << ") | " << verdict(f.wall_ratio.median, against_tmux) << " |\n";
    }
}

} // namespace

Section pane_throughput(const Bench& bench)
{
    const long bytes = bench.settings().output_bytes;
    const int rounds_count = std::max(1, (bench.repetitions() + 2) / 3);
    Section section;
    section.detail << "## Output through a terminal\n\n"
                   << "procscope (its split screen, the output in its libvterm pane) and `script` each run CMD on a "
                      "pseudo-terminal of "
                   << window.columns << "x" << window.rows
                   << " that the bench opens and reads as fast as it can, into nowhere; tmux runs detached with a "
                      "window of the same size, and its server is waited for until it ends. Each run is timed until "
                      "its last process has ended (procscope prints the kept output when the run ends: that is in its "
                      "time). "
                   << count_of(rounds_count, "round") << " of script, procscope, tmux for each output; ratios against "
                      "script within each round. CPU is all processes of the run, the writing command's included.\n";
    std::vector<std::pair<std::string, std::string>> skips;
    const std::vector<Output> outputs{x_lines(bytes), base64_text(bench, bytes)};
    for (const Output& output : outputs) {
        // A terminal that cannot run is told once, not once for each output.
        std::vector<std::pair<std::string, std::string>> these;
        const auto list = terminals(bench, output.command, these);
        if (&output == &outputs.front())
            skips = these;
        section.detail << "\n### " << output.name << "\n\nCMD is `" << output.command << "`: " << output.described
                       << ".\n";
        if (list.empty())
            break; // the skips say why
        std::cerr << "timing " << bytes << " bytes of " << output.name << " through the terminals\n";
        std::vector<RunSetup> order;
        for (const auto& terminal : list)
            order.push_back(terminal.setup);
        const auto rounds = run_rounds(order, rounds_count);
        const auto alone = measure({"/bin/sh", "-c", output.command}, rounds_count);
        section.detail << "\n| through | wall ms: median (min to max) | CPU ms | peak RSS MiB | wall against script "
                          "| CPU against script |\n| --- | ---: | ---: | ---: | ---: | ---: |\n"
                       << "| nothing (CMD into /dev/null) | " << milliseconds(alone.seconds) << " | "
                       << milliseconds(alone.cpu_seconds) << " | " << number(alone.peak_rss_kb.median / 1024, "%.1f")
                       << " | | |\n";
        detail_rows(list, rounds, section);
        lead_rows(list, rounds, bytes, output, section);
    }
    for (const auto& [what, why] : skips)
        section.skipped(what, why);
    return section;
}

} // namespace bench
