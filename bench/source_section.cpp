// SPDX-License-Identifier: MIT
// procscope's event sources on four workloads, each against the workload alone
// (into /dev/null, and on a pseudo-terminal as procscope gives its command),
// beside strace and the least a follower of each kind can do: floor_connector
// and floor_trace. One workload runs again with input at a terminal.
#include "sections.h"
#include "series.h"
#include "watch.h"
#include "workloads.h"

#include <algorithm>
#include <iostream>

namespace bench {
namespace {

const posix::WindowSize window{40, 120};

// The order of the followers is the order of each round of runs.
enum FollowerIndex : std::size_t { Connector, FloorConnector, Ptrace, FloorTrace, Sample, Strace };

// What a workload's followed runs are set against: the workload alone, with the
// same input and output as one of the followed runs' commands has.
struct Base {
    std::string name; // as the tables name it
    RunSetup setup;   // without the workload's argv
};

// How a cell of workloads is run: its input, and the bases its followers are
// set against (the first is the one floors and peers are set against).
struct Cell {
    std::string input; // as the tables say it
    std::vector<Base> bases;
    RunSetup followed; // how a followed run is started, without its argv
    std::vector<std::size_t> followers; // by FollowerIndex: those run in this cell (all when empty)
};

Cell end_of_file_cell()
{
    Cell cell;
    cell.input = "input at end of file";
    cell.bases.push_back({"alone", {}});
    RunSetup on_pty;
    on_pty.terminal = window;
    on_pty.session_leader = SessionLeader::Sampler;
    on_pty.at_terminal = AtTerminal::OutputOnly; // as procscope --log </dev/null gives its command
    // Not the session's leader, as under procscope (whose observer leads it): a
    // demo whose first process ends before its children does not hang them up.
    cell.bases.push_back({"alone on a pty", on_pty});
    return cell;
}

// The run's input at a terminal: alone, the command has it for input and
// output; followed, procscope has it for input (and gives its command a terminal
// of its own), its log going into /dev/null. Each is a job in the terminal's
// foreground, as a shell starts it.
Cell terminal_cell()
{
    Cell cell;
    cell.input = "input at a terminal";
    RunSetup at_terminal;
    at_terminal.terminal = window;
    at_terminal.session_leader = SessionLeader::Sampler;
    cell.bases.push_back({"alone at a terminal", at_terminal});
    cell.followed.terminal = window;
    cell.followed.session_leader = SessionLeader::Sampler;
    cell.followed.at_terminal = AtTerminal::InputOnly;
    cell.followers = {Connector, Ptrace};
    return cell;
}

// What follows a run: procscope with one event source forced, a floor, or a peer.
struct Follower {
    std::string name;                   // as the tables name it
    std::vector<std::string> prefix;    // put before the workload's argv
    std::optional<std::string> refused; // why it cannot run here
    bool procscope = false;             // set against every base of the cell, not the first alone
    bool after_previous = false;        // run right after the previous follower, sharing its alone runs
};

Follower procscope_with(const Bench& bench, const std::string& source)
{
    return {"`procscope --events=" + source + "`",
            {bench.procscope(), "--log=/dev/null", "--events=" + source},
            source_refusal(bench, source),
            true};
}

Follower floor(const Bench& bench, const std::string& name)
{
    const std::vector<std::string> prefix{bench.program(name)};
    return {"`" + name + "`", prefix, refusal(bench, prefix), false, true};
}

std::vector<Follower> followers(const Bench& bench)
{
    std::vector<Follower> list;
    list.push_back(procscope_with(bench, "connector"));
    list.push_back(floor(bench, "floor_connector"));
    list.push_back(procscope_with(bench, "ptrace"));
    list.push_back(floor(bench, "floor_trace"));
    list.push_back(procscope_with(bench, "sample"));
    Follower strace{"`strace -f`", {}, "there is no `strace` on PATH"};
    if (const auto path = find_program("strace")) {
        strace.prefix = {*path, "-f", "-qq", "-e", "trace=none", "-o", "/dev/null"};
        strace.refused = refusal(bench, strace.prefix);
    }
    list.push_back(std::move(strace));
    return list;
}

// Where a follower's runs stand in each round: its own, and the base runs it is
// set against (by the cell's bases; empty for a base it is not set against).
struct Slot {
    std::vector<std::optional<std::size_t>> bases;
    std::size_t followed = 0;
};

struct Plan {
    std::vector<RunSetup> order;
    std::vector<std::optional<Slot>> slots; // by follower; empty for one that is not run
};

RunSetup with_argv(RunSetup setup, const std::vector<std::string>& prefix, const std::vector<std::string>& argv)
{
    setup.argv = prefix;
    setup.argv.insert(setup.argv.end(), argv.begin(), argv.end());
    return setup;
}

bool runs_in(std::size_t follower, const std::vector<Follower>& list, const Cell& cell)
{
    return !list[follower].refused &&
           (cell.followers.empty() || std::find(cell.followers.begin(), cell.followers.end(), follower) != cell.followers.end());
}

// Each follower is preceded by the bases it is set against (a procscope source:
// all of the cell's; a floor or a peer: the first), so that each pair shares the
// machine's load of its moment; a floor comes right after the procscope source
// it is the floor of, and shares that source's bases.
Plan plan_rounds(const Workload& workload, const Cell& cell, const std::vector<Follower>& list)
{
    Plan plan;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Follower& follower = list[i];
        if (!runs_in(i, list, cell)) {
            plan.slots.emplace_back();
            continue;
        }
        Slot slot;
        if (follower.after_previous && i > 0 && plan.slots[i - 1]) {
            slot.bases = plan.slots[i - 1]->bases;
            slot.bases.resize(1); // a floor is set against the first alone run only
        } else {
            for (std::size_t b = 0; b < cell.bases.size(); ++b) {
                if (b > 0 && !follower.procscope) {
                    slot.bases.emplace_back();
                    continue;
                }
                slot.bases.push_back(plan.order.size());
                plan.order.push_back(with_argv(cell.bases[b].setup, {}, workload.argv));
            }
        }
        slot.followed = plan.order.size();
        plan.order.push_back(with_argv(cell.followed, follower.prefix, workload.argv));
        plan.slots.push_back(std::move(slot));
    }
    return plan;
}

struct WorkloadFigures {
    Workload workload;
    const Cell* cell = nullptr;
    bool storm = false; // one of the demos' fork storms (the ptrace goal holds there)
    // by follower, then by base of the cell
    std::vector<std::vector<std::optional<PairFigures>>> against_base;
    std::optional<PairFigures> ptrace_against_floor;
    std::optional<PairFigures> connector_against_floor;

    const std::optional<PairFigures>& against(std::size_t follower, std::size_t base) const
    {
        static const std::optional<PairFigures> none;
        const auto& row = against_base[follower];
        return base < row.size() ? row[base] : none;
    }
};

std::optional<PairFigures> between(const std::vector<Round>& rounds, const Plan& plan, std::size_t base,
                                   std::size_t other)
{
    if (!plan.slots[base] || !plan.slots[other])
        return std::nullopt;
    return pair_figures(rounds, plan.slots[base]->followed, plan.slots[other]->followed);
}

WorkloadFigures measure_workload(const Bench& bench, const Workload& workload, const Cell& cell, bool storm,
                                 const std::vector<Follower>& list)
{
    std::cerr << "timing the event sources on " << workload.name << ", " << cell.input << "\n";
    const Plan plan = plan_rounds(workload, cell, list);
    const auto rounds = run_rounds(plan.order, bench.repetitions(), workload.prepare);
    WorkloadFigures figures{workload, &cell, storm, {}, {}, {}};
    for (const auto& slot : plan.slots) {
        std::vector<std::optional<PairFigures>> row;
        if (slot) {
            for (const auto& base : slot->bases)
                row.push_back(base ? std::optional(pair_figures(rounds, *base, slot->followed)) : std::nullopt);
        }
        figures.against_base.push_back(std::move(row));
    }
    figures.ptrace_against_floor = between(rounds, plan, FloorTrace, Ptrace);
    figures.connector_against_floor = between(rounds, plan, FloorConnector, Connector);
    return figures;
}

std::string wall_and_cpu(const std::optional<PairFigures>& figures)
{
    if (!figures)
        return "not measured";
    return number(figures->wall_ratio.median) + " (" + number(figures->cpu_ratio.median) + ")";
}

const Goal connector_wall{1.10, "wall at most 1.10"};
const Goal connector_cpu{1.05, "CPU at most 1.05"};
const Goal ptrace_wall_on_storms{1.30, "wall at most 1.30"};
const Goal ptrace_wall_over_floor{1.10, "wall at most 1.10"};

void lead_rows(const WorkloadFigures& w, Section& section)
{
    const std::string on = " on " + w.workload.name + ", " + w.cell->input;
    for (std::size_t b = 0; b < w.cell->bases.size(); ++b) {
        const std::string against = ", against " + w.cell->bases[b].name + ", paired: wall (CPU)";
        if (const auto& c = w.against(Connector, b))
            section.lead << "| `procscope --events=connector`" << on << against << " | " << wall_and_cpu(c) << " | "
                         << verdict({{c->wall_ratio.median, connector_wall}, {c->cpu_ratio.median, connector_cpu}})
                         << " |\n";
        if (const auto& p = w.against(Ptrace, b)) {
            section.lead << "| `procscope --events=ptrace`" << on << against;
            if (b == 0 && w.against(Strace, 0))
                section.lead << "; `strace -f` beside it | " << wall_and_cpu(p) << "; strace "
                             << wall_and_cpu(w.against(Strace, 0));
            else
                section.lead << " | " << wall_and_cpu(p);
            section.lead << " | " << (w.storm ? verdict(p->wall_ratio.median, ptrace_wall_on_storms) : "none off the storms")
                         << " |\n";
        }
    }
    if (const auto& f = w.connector_against_floor)
        section.lead << "| `procscope --events=connector`" << on << ", against `floor_connector`, paired: wall (CPU) | "
                     << wall_and_cpu(f) << " | |\n";
    if (const auto& f = w.ptrace_against_floor)
        section.lead << "| `procscope --events=ptrace`" << on << ", against `floor_trace`, paired: wall (CPU) | "
                     << wall_and_cpu(f) << " | " << verdict(f->wall_ratio.median, ptrace_wall_over_floor) << " |\n";
}

void summary_table(const std::vector<WorkloadFigures>& all, const std::vector<Follower>& list, Section& section)
{
    section.detail << "| workload | against |";
    for (const auto& follower : list)
        section.detail << " " << follower.name << " |";
    section.detail << " connector against `floor_connector` | ptrace against `floor_trace` |\n| --- | --- |";
    for (std::size_t i = 0; i < list.size() + 2; ++i)
        section.detail << " ---: |";
    section.detail << "\n";
    for (const auto& w : all) {
        for (std::size_t b = 0; b < w.cell->bases.size(); ++b) {
            section.detail << "| " << w.workload.name << ", " << w.cell->input << " | " << w.cell->bases[b].name << " |";
            for (std::size_t f = 0; f < list.size(); ++f)
                section.detail << " " << (w.against(f, b) ? wall_and_cpu(w.against(f, b)) : "") << " |";
            if (b == 0)
                section.detail << " " << wall_and_cpu(w.connector_against_floor) << " | "
                               << wall_and_cpu(w.ptrace_against_floor) << " |\n";
            else
                section.detail << " | |\n";
        }
    }
}

void detail_table(const Bench& bench, const WorkloadFigures& w, const std::vector<Follower>& list, Section& section)
{
    section.detail << "\n### " << w.workload.name << ", " << w.cell->input << "\n\n`" << bench.shown(w.workload.argv)
                   << "`\n\n"
                   << "| followed by | against | wall ratio: median (min to max) | CPU ratio: median (min to max) "
                      "| alone wall ms | followed wall ms | alone CPU ms | followed CPU ms |\n"
                   << "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (w.against_base[i].empty())
            continue;
        for (std::size_t b = 0; b < w.cell->bases.size(); ++b) {
            const auto& f = w.against(i, b);
            if (!f)
                continue;
            section.detail << "| " << list[i].name << " | " << w.cell->bases[b].name << " | " << spread(f->wall_ratio)
                           << " | " << spread(f->cpu_ratio) << " | " << milliseconds(f->base_seconds) << " | "
                           << milliseconds(f->other_seconds) << " | " << milliseconds(f->base_cpu) << " | "
                           << milliseconds(f->other_cpu) << " |\n";
        }
    }
}

} // namespace

Section event_sources(const Bench& bench)
{
    const auto list = followers(bench);
    const Cell end_of_file = end_of_file_cell();
    const Cell at_terminal = terminal_cell();
    Section section;
    section.detail
        << "## Event sources, each against the run alone\n\n"
        << "Each workload runs alone and then followed, in " << count_of(bench.repetitions(), "round")
        << " after one warm-up round that is not kept. With input at end of file a round is: alone, alone on a pty, "
           "`procscope --log=/dev/null --events=connector`, `floor_connector`; alone, alone on a pty, "
           "`--events=ptrace`, `floor_trace`; alone, alone on a pty, `--events=sample`; alone, "
           "`strace -f -qq -e trace=none -o /dev/null`. Alone, the output goes into /dev/null; alone on a pty, it goes "
           "to a pseudo-terminal (a "
        << window.columns << "x" << window.rows
        << " one the bench reads), as under procscope, whose command writes to procscope's own pty: a pipe or a file "
           "and a terminal buffer output differently, so the pty run is the like-for-like base. Each procscope source "
           "is set against both alone runs just before it; a floor runs right after its source and is set against the "
           "same alone run, and the source against its floor. With input at a terminal (the loop of `/bin/true` only) "
           "a round is: alone at a terminal (input and output), `--events=connector` with its input at a terminal; "
           "the same again for `--events=ptrace`. Every ratio is taken within its pair and the median of the pairs "
           "given, so that a change in the machine's load between rounds moves both runs of a pair. Wall time is "
           "until the last process of the run has ended; CPU is the user and system time of all processes of the "
           "run, the follower's included.\n\n"
           "The floors: `floor_connector` subscribes to the kernel's process-event connector, forks the command, "
           "and counts the reports about the run until its whole subtree is gone (it is the run's child subreaper, "
           "as procscope is); `floor_trace` seizes the command with fork, vfork, clone, exec and exit followed and "
           "continues every stop in one `waitpid(-1, __WALL)` loop. Neither reads /proc. The connector reports the "
           "forks, execs and exits of every process on the machine, so what else runs meanwhile adds to the work of "
           "`floor_connector` and of the connector source alike.\n";
    for (const auto& follower : list) {
        if (follower.refused)
            section.skipped(follower.name, *follower.refused);
    }
    std::vector<WorkloadFigures> all;
    all.push_back(measure_workload(bench, {"`cleavecascade`", {bench.program("cleavecascade")}, {}}, end_of_file, true, list));
    all.push_back(measure_workload(bench, {"`cleavetree`", {bench.program("cleavetree")}, {}}, end_of_file, true, list));
    const Workload loop = true_loop(bench.settings().true_runs);
    all.push_back(measure_workload(bench, loop, end_of_file, false, list));
    all.push_back(measure_workload(bench, loop, at_terminal, false, list));
    std::optional<MakeProject> project;
    if (const auto missing = MakeProject::missing_tools()) {
        section.skipped("the parallel make", *missing);
    } else {
        project.emplace(bench, bench.settings().make_sources);
        all.push_back(measure_workload(bench, project->workload(usable_cores()), end_of_file, false, list));
    }
    section.detail << "\nWall ratio (CPU ratio), medians:\n\n";
    summary_table(all, list, section);
    for (const auto& w : all) {
        lead_rows(w, section);
        detail_table(bench, w, list, section);
    }
    return section;
}

} // namespace bench
