// procscope's event sources on four workloads, each against the workload alone,
// beside strace and the least a ptrace tracker can do (floor_trace).
#include "sections.h"
#include "series.h"
#include "watch.h"
#include "workloads.h"

#include <iostream>

namespace bench {
namespace {

// What follows a run: procscope with one event source forced, or a peer.
struct Follower {
    std::string name;                   // as the tables name it
    std::vector<std::string> prefix;    // put before the workload's argv
    std::optional<std::string> refused; // why it cannot run here
    bool after_previous = false;        // run right after the previous follower, sharing its alone run
};

// The order of the followers is the order of each round of runs.
enum FollowerIndex : std::size_t { Connector, Ptrace, Floor, Sample, Strace };

std::vector<Follower> followers(const Bench& bench)
{
    std::vector<Follower> list;
    for (const auto& source : {"connector", "ptrace"}) {
        list.push_back({"`procscope --events=" + std::string(source) + "`",
                        {bench.procscope(), "--log=/dev/null", std::string("--events=") + source},
                        source_refusal(bench, source)});
    }
    const std::vector<std::string> floor{bench.program("floor_trace")};
    list.push_back({"`floor_trace`", floor, refusal(bench, floor), true});
    list.push_back({"`procscope --events=sample`",
                    {bench.procscope(), "--log=/dev/null", "--events=sample"},
                    source_refusal(bench, "sample")});
    Follower strace{"`strace -f`", {}, "there is no `strace` on PATH"};
    if (const auto path = find_program("strace")) {
        strace.prefix = {*path, "-f", "-qq", "-e", "trace=none", "-o", "/dev/null"};
        strace.refused = refusal(bench, strace.prefix);
    }
    list.push_back(std::move(strace));
    return list;
}

// Where a follower's runs stand in each round: its own, and the alone run it is
// set against (the one just before it).
struct Slot {
    std::size_t alone = 0;
    std::size_t followed = 0;
};

struct Plan {
    std::vector<RunSetup> order;
    std::vector<std::optional<Slot>> slots; // by follower; empty for one that cannot run
};

Plan plan_rounds(const Workload& workload, const std::vector<Follower>& list)
{
    Plan plan;
    RunSetup alone;
    alone.argv = workload.argv;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Follower& follower = list[i];
        if (follower.refused) {
            plan.slots.emplace_back();
            continue;
        }
        Slot slot;
        if (follower.after_previous && i > 0 && plan.slots[i - 1]) {
            slot.alone = plan.slots[i - 1]->alone;
        } else {
            slot.alone = plan.order.size();
            plan.order.push_back(alone);
        }
        RunSetup followed;
        followed.argv = follower.prefix;
        followed.argv.insert(followed.argv.end(), workload.argv.begin(), workload.argv.end());
        slot.followed = plan.order.size();
        plan.order.push_back(std::move(followed));
        plan.slots.push_back(slot);
    }
    return plan;
}

struct WorkloadFigures {
    Workload workload;
    bool tree = false; // one of the demos' trees (the ptrace goal holds there)
    std::vector<std::optional<PairFigures>> against_alone; // by follower
    std::optional<PairFigures> ptrace_against_floor;
};

WorkloadFigures measure_workload(const Bench& bench, const Workload& workload, bool tree,
                                 const std::vector<Follower>& list)
{
    std::cerr << "timing the event sources on " << workload.name << "\n";
    const Plan plan = plan_rounds(workload, list);
    const auto rounds = run_rounds(plan.order, bench.repetitions(), workload.prepare);
    WorkloadFigures figures{workload, tree, {}, {}};
    for (const auto& slot : plan.slots)
        figures.against_alone.push_back(slot ? std::optional(pair_figures(rounds, slot->alone, slot->followed))
                                             : std::nullopt);
    if (plan.slots[Ptrace] && plan.slots[Floor])
        figures.ptrace_against_floor = pair_figures(rounds, plan.slots[Floor]->followed, plan.slots[Ptrace]->followed);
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
const Goal ptrace_wall_on_trees{1.30, "wall at most 1.30"};
const Goal ptrace_wall_over_floor{1.10, "wall at most 1.10"};

void lead_rows(const WorkloadFigures& w, Section& section)
{
    const std::string on = " on " + w.workload.name;
    if (const auto& c = w.against_alone[Connector])
        section.lead << "| `procscope --events=connector`" << on << ", against alone, paired: wall (CPU) | "
                     << wall_and_cpu(c) << " | "
                     << verdict({{c->wall_ratio.median, connector_wall}, {c->cpu_ratio.median, connector_cpu}}) << " |\n";
    if (const auto& p = w.against_alone[Ptrace])
        section.lead << "| `procscope --events=ptrace`" << on << ", against alone, paired: wall (CPU); `strace -f` "
                     << "beside it | " << wall_and_cpu(p) << "; strace " << wall_and_cpu(w.against_alone[Strace])
                     << " | " << (w.tree ? verdict(p->wall_ratio.median, ptrace_wall_on_trees) : "none off the trees")
                     << " |\n";
    if (const auto& f = w.ptrace_against_floor)
        section.lead << "| `procscope --events=ptrace`" << on << ", against `floor_trace`, paired: wall (CPU) | "
                     << wall_and_cpu(f) << " | " << verdict(f->wall_ratio.median, ptrace_wall_over_floor) << " |\n";
}

void summary_table(const std::vector<WorkloadFigures>& all, const std::vector<Follower>& list, Section& section)
{
    section.detail << "| workload |";
    for (const auto& follower : list)
        section.detail << " " << follower.name << " |";
    section.detail << " ptrace against `floor_trace` |\n| --- |";
    for (std::size_t i = 0; i <= list.size(); ++i)
        section.detail << " ---: |";
    section.detail << "\n";
    for (const auto& w : all) {
        section.detail << "| " << w.workload.name << " |";
        for (const auto& figures : w.against_alone)
            section.detail << " " << wall_and_cpu(figures) << " |";
        section.detail << " " << wall_and_cpu(w.ptrace_against_floor) << " |\n";
    }
}

void detail_table(const Bench& bench, const WorkloadFigures& w, const std::vector<Follower>& list, Section& section)
{
    section.detail << "\n### " << w.workload.name << "\n\n`" << bench.shown(w.workload.argv) << "`\n\n"
                   << "| followed by | wall ratio: median (min to max) | CPU ratio: median (min to max) "
                      "| alone wall ms | followed wall ms | alone CPU ms | followed CPU ms |\n"
                   << "| --- | ---: | ---: | ---: | ---: | ---: | ---: |\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& f = w.against_alone[i];
        if (!f) {
            section.detail << "| " << list[i].name << " | not measured | | | | | |\n";
            continue;
        }
        section.detail << "| " << list[i].name << " | " << spread(f->wall_ratio) << " | " << spread(f->cpu_ratio)
                       << " | " << milliseconds(f->base_seconds) << " | " << milliseconds(f->other_seconds) << " | "
                       << milliseconds(f->base_cpu) << " | " << milliseconds(f->other_cpu) << " |\n";
    }
}

} // namespace

Section event_sources(const Bench& bench)
{
    const auto list = followers(bench);
    Section section;
    section.detail
        << "## Event sources, each against the run alone\n\n"
        << "Each workload runs alone and then followed, in " << count_of(bench.repetitions(), "round")
        << ": alone, `procscope --log=/dev/null --events=connector`, alone, `--events=ptrace`, `floor_trace` "
           "(right after ptrace, set against the same alone run, and the pair ptrace and `floor_trace` against each "
           "other), alone, `--events=sample`, alone, `strace -f -qq -e trace=none -o /dev/null`. Every ratio is taken "
           "within its pair and the median of the pairs given, so that a change in the machine's load between rounds "
           "moves both runs of a pair. Wall time is until the last process of the run has ended; CPU is the user and "
           "system time of all processes of the run, the follower's included. `floor_trace` is the least a ptrace "
           "tracker of a whole run does: fork, vfork and clone followed, each stop waited for and continued, nothing "
           "read. The kernel's process-event connector reports the forks, execs and exits of every process on the "
           "machine, so what else runs meanwhile adds to the connector's work too.\n";
    for (const auto& follower : list) {
        if (follower.refused)
            section.skipped(follower.name, *follower.refused);
    }
    std::vector<WorkloadFigures> all;
    all.push_back(measure_workload(bench, {"`cleavecascade`", {bench.program("cleavecascade")}, {}}, true, list));
    all.push_back(measure_workload(bench, {"`cleavetree`", {bench.program("cleavetree")}, {}}, true, list));
    all.push_back(measure_workload(bench, true_loop(bench.settings().true_runs), false, list));
    std::optional<MakeProject> project;
    if (const auto missing = MakeProject::missing_tools()) {
        section.skipped("the parallel make", *missing);
    } else {
        project.emplace(bench, bench.settings().make_sources);
        all.push_back(measure_workload(bench, project->workload(usable_cores()), false, list));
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
