// SPDX-License-Identifier: MIT
// The process-tree demos: cleavechain, cleavetree and cleavecascade.
#include "fault_injection.h"
#include "run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::FaultInjection;
using harness::FaultyCall;
using harness::Input;
using harness::Output;
using harness::Processes;
using procfs::Activity;
using testing::IsEmpty;

const std::string parent_text = "This is the parent process!";

std::string chain_line(int n)
{
    return "This is the child process " + std::to_string(n) + "!\n";
}

std::string tree_line(int i, int n)
{
    return "This is the child process " + std::to_string(i) + "_" + std::to_string(n) + "\n";
}

const auto cascade_line = chain_line; // the same format: "This is the child process %d!\n"

// How often each piece of text occurs in a run's output. The pieces must also make
// up the whole output, so that nothing else was written.
using Counts = std::map<std::string, std::size_t>;

void expect_counts(const std::string& output, const Counts& expected)
{
    std::size_t covered = 0;
    for (const auto& [text, count] : expected) {
        EXPECT_EQ(harness::occurrences(output, text), count) << "occurrences of \"" << text << "\"";
        covered += text.size() * count;
    }
    EXPECT_EQ(covered, output.size()) << "the output holds more than the expected lines";
}

// Tree lines counted by their first number; every line must be a tree line or the parent line.
void expect_tree_lines(const std::string& output, std::size_t with_zero, std::size_t with_one, std::size_t parents)
{
    static const std::regex child(R"(This is the child process ([01])_[0-2])");
    std::size_t zeros = 0;
    std::size_t ones = 0;
    std::size_t parent_lines = 0;
    for (const auto& line : harness::lines_of(output)) {
        std::smatch match;
        if (std::regex_match(line, match, child)) {
            ++(match[1] == "0" ? zeros : ones);
        } else if (line == parent_text) {
            ++parent_lines;
        } else {
            ADD_FAILURE() << "unexpected line \"" << line << "\"";
        }
    }
    EXPECT_EQ(zeros, with_zero);
    EXPECT_EQ(ones, with_one);
    EXPECT_EQ(parent_lines, parents);
    EXPECT_TRUE(output.empty() || output.back() == '\n');
}

Counts chain_counts(const std::function<std::size_t(int)>& copies_of_line, std::size_t parents)
{
    Counts counts{{parent_text + "\n", parents}};
    for (int n = 0; n <= 9; ++n)
        counts[chain_line(n)] = copies_of_line(n);
    return counts;
}

Counts cascade_counts(const std::function<std::size_t(int)>& copies_of_line, std::size_t parents)
{
    Counts counts{{parent_text, parents}};
    for (int i = 0; i <= 9; ++i)
        counts[cascade_line(i)] = copies_of_line(i);
    return counts;
}

// --- Before any input, then one key at a time ----------------------------------------

struct GrowthCase {
    std::string demo;
    std::size_t first_processes; // before any input
    std::size_t pauses;          // keys it takes to end the whole run
    // Checks the processes and the output before any input.
    std::function<void(pid_t leader, const Processes&, const std::string& output)> check_first;
};

void check_chain_start(pid_t leader, const Processes& ps, const std::string& output)
{
    // A chain: every process but the last has exactly one child.
    pid_t link = leader;
    for (int depth = 0; depth < 10; ++depth) {
        const auto children = harness::children_of(ps, link);
        ASSERT_EQ(children.size(), 1u) << "process at depth " << depth << "\n" << harness::describe(ps);
        link = children.front().pid();
    }
    EXPECT_THAT(harness::children_of(ps, link), IsEmpty());

    std::vector<std::string> child_lines;
    for (const auto& line : harness::lines_of(output)) {
        if (line != parent_text)
            child_lines.push_back(line + "\n");
    }
    EXPECT_THAT(child_lines, testing::ElementsAre(chain_line(9), chain_line(8), chain_line(7), chain_line(6),
                                                  chain_line(5), chain_line(4), chain_line(3), chain_line(2),
                                                  chain_line(1), chain_line(0)));
    EXPECT_EQ(harness::occurrences(output, parent_text + "\n"), 1u);
}

void check_tree_start(pid_t leader, const Processes& ps, const std::string& output)
{
    // A full two-way tree of depth three: 7 inner processes with two children, 8 leaves.
    std::size_t inner = 0;
    std::size_t leaves = 0;
    for (const auto& p : ps) {
        const auto children = harness::children_of(ps, p.pid()).size();
        inner += children == 2;
        leaves += children == 0;
    }
    EXPECT_EQ(inner, 7u) << harness::describe(ps);
    EXPECT_EQ(leaves, 8u) << harness::describe(ps);
    EXPECT_EQ(harness::children_of(ps, leader).size(), 2u);
    // Each level's lines name their remaining depth: 2 for the leader's children, then 1, then 0.
    expect_counts(output, {{tree_line(0, 2), 1}, {tree_line(1, 2), 1}, {tree_line(0, 1), 2}, {tree_line(1, 1), 2},
                           {tree_line(0, 0), 4}, {tree_line(1, 0), 4}, {parent_text + "\n", 1}});
}

void check_cascade_start(pid_t leader, const Processes& ps, const std::string& output)
{
    EXPECT_EQ(harness::children_of(ps, leader).size(), 10u) << harness::describe(ps);
    // The parent text has no newline; it shows because the pause flushed it.
    Counts counts = cascade_counts([](int) { return 1; }, 1);
    expect_counts(output, counts);
}

class Growth : public testing::TestWithParam<GrowthCase> {};

// At a terminal, before any input, the first tree of processes all wait in their
// pauses. Then one key fewer than the run's total leaves exactly one process waiting
// in a pause, and the last key ends the run.
TEST_P(Growth, EveryKeyReleasesOnePause)
{
    const auto& param = GetParam();
    DemoRun run(harness::demo_path(param.demo));
    const auto first = run.wait_settled(param.first_processes);
    ASSERT_TRUE(first) << harness::describe(run.processes());
    EXPECT_TRUE(harness::all_are(*first, Activity::Paused)) << harness::describe(*first);
    ASSERT_TRUE(run.wait_for_output([&](const std::string& out) {
        return harness::occurrences(out, parent_text) == 1 &&
               harness::occurrences(out, "This is the child process") == param.first_processes - 1;
    })) << run.output();
    param.check_first(run.leader(), *first, run.output());

    run.type(std::string(param.pauses - 1, '\n'));
    const auto last = run.wait_until(
        [&](const Processes& ps) {
            // One pause left; every other process waits for a child or has ended.
            return harness::with_activity(ps, Activity::Paused).size() == 1 &&
                   std::all_of(ps.begin(), ps.end(),
                               [](const auto& p) {
                                   return p.activity == Activity::Paused || p.activity == Activity::Waiting ||
                                          p.activity == Activity::Zombie;
                               }) &&
                   run.unread_input() == 0;
        },
        120s);
    ASSERT_TRUE(last) << "unread input " << run.unread_input() << "\n" << harness::describe(run.processes());

    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    for (const auto& r : run.reaped())
        EXPECT_EQ(run.exit_code(r.pid), 0) << "pid " << r.pid;
    EXPECT_THAT(run.errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Trees, Growth,
                         testing::Values(GrowthCase{"cleavechain", 11, 66, check_chain_start},
                                         GrowthCase{"cleavetree", 15, 2485, check_tree_start},
                                         GrowthCase{"cleavecascade", 11, 2047, check_cascade_start}),
                         [](const auto& info) { return info.param.demo; });

// --- Input at end of file: the whole run at once ---------------------------------------

struct WholeRunCase {
    std::string name;
    std::string demo;
    Output output;
    std::size_t reaped_by_harness; // the started process and the orphans
    std::function<void(const std::string& output)> check_output;
};

class WholeRun : public testing::TestWithParam<WholeRunCase> {};

// Every pause returns at once. At a terminal each line is written once by its
// writer; into a pipe a child also writes the unflushed lines it copied at its fork.
TEST_P(WholeRun, WritesTheLinesOfEveryProcess)
{
    const auto& param = GetParam();
    DemoRun run(harness::demo_path(param.demo), {.input = Input::EndOfFile, .output = param.output});
    ASSERT_TRUE(run.ends_within(120s));
    param.check_output(run.output());
    EXPECT_THAT(run.errors(), IsEmpty());
    // Each process reaps at most one child; the harness, as adopter, reaps the rest.
    EXPECT_EQ(run.reaped().size(), param.reaped_by_harness);
    for (const auto& r : run.reaped())
        EXPECT_EQ(run.exit_code(r.pid), 0) << "pid " << r.pid;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, WholeRun,
    testing::Values(
        // Every process waits for its only child, so the started process ends last
        // and the harness reaps nothing but it.
        WholeRunCase{"ChainAtTerminal", "cleavechain", Output::Terminal, 1,
                     [](const std::string& out) { expect_counts(out, chain_counts([](int) { return 1; }, 11)); }},
        WholeRunCase{"ChainIntoPipe", "cleavechain", Output::Pipe, 1,
                     [](const std::string& out) {
                         expect_counts(out, chain_counts([](int n) { return n + 1; }, 11));
                         EXPECT_EQ(harness::lines_of(out).size(), 66u);
                     }},
        WholeRunCase{"TreeAtTerminal", "cleavetree", Output::Terminal, 260,
                     [](const std::string& out) { expect_tree_lines(out, 190, 485, 676); }},
        WholeRunCase{"TreeIntoPipe", "cleavetree", Output::Pipe, 260,
                     [](const std::string& out) {
                         const auto zeros = harness::occurrences(out, "This is the child process 0_");
                         expect_tree_lines(out, zeros, zeros, 676);
                         EXPECT_GT(zeros, 675u);
                     }},
        WholeRunCase{"CascadeAtTerminal", "cleavecascade", Output::Terminal, 512,
                     [](const std::string& out) { expect_counts(out, cascade_counts([](int i) { return 1u << i; }, 1024)); }},
        WholeRunCase{"CascadeIntoPipe", "cleavecascade", Output::Pipe, 512,
                     [](const std::string& out) { expect_counts(out, cascade_counts([](int) { return 512; }, 1024)); }}),
    [](const auto& info) { return info.param.name; });

// --- A failed fork --------------------------------------------------------------------

struct ForkFailureCase {
    std::string name;
    std::string demo;
    int forks_allowed; // per line of descent, counted from the started process
    Counts output;     // the whole output of the smaller tree
    std::size_t failed_processes;
    bool leader_fails;
};

class ForkFailure : public testing::TestWithParam<ForkFailureCase> {};

// The error lines, the smaller tree that results, and the statuses: 1 in each
// process where a fork failed, 0 in every other. The run is ended one key at a
// time, leaves first, so that every process is seen as a zombie with its status.
TEST_P(ForkFailure, BuildsASmallerTreeAndReportsTheFailure)
{
    const auto& param = GetParam();
    FaultInjection fault(FaultyCall::Fork, param.forks_allowed);
    DemoRun run(harness::demo_path(param.demo), {.environment = fault.environment()});
    ASSERT_TRUE(run.wait_settled());
    ASSERT_THAT(fault.loaded(), testing::ElementsAre(run.leader())) << "the fault-injection library was not loaded";

    const auto codes = run.end_leaves_first();
    expect_counts(run.output(), param.output);
    EXPECT_THAT(run.errors(), IsEmpty());
    EXPECT_EQ(codes.size(), param.output.at(param.demo == "cleavecascade" ? parent_text : parent_text + "\n"))
        << "one exit code per process";
    std::set<pid_t> failed;
    for (const auto& [pid, code] : codes) {
        EXPECT_TRUE(code == 0 || code == 1) << "pid " << pid << " ended with " << code;
        if (code == 1)
            failed.insert(pid);
    }
    EXPECT_EQ(failed.size(), param.failed_processes);
    const auto failures = fault.failures();
    const std::set<pid_t> reported(failures.begin(), failures.end());
    EXPECT_EQ(failed, reported) << "the processes that end with 1 are those whose fork failed";
    EXPECT_EQ(failed.count(run.leader()) == 1, param.leader_fails);
    EXPECT_EQ(codes, fault.exit_codes()) << "what /proc showed and what each process passed to exit agree";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ForkFailure,
    testing::Values(
        ForkFailureCase{"ChainAtFirstFork", "cleavechain", 0, {{"error!\n", 1}, {parent_text + "\n", 1}}, 1, true},
        // Four links, then the fifth process's fork fails: the chain ends there.
        ForkFailureCase{"ChainPartWay", "cleavechain", 4,
                        {{chain_line(9), 1}, {chain_line(8), 1}, {chain_line(7), 1}, {chain_line(6), 1},
                         {"error!\n", 1}, {parent_text + "\n", 5}},
                        1, false},
        ForkFailureCase{"TreeAtFirstFork", "cleavetree", 0, {{"error!\n", 2}, {parent_text + "\n", 1}}, 1, true},
        // Two forks deep: the leader's two children and one grandchild; every fork
        // after that fails, but the leader itself made no failed fork.
        ForkFailureCase{"TreePartWay", "cleavetree", 2,
                        {{tree_line(0, 2), 1}, {tree_line(1, 2), 1}, {tree_line(0, 1), 1}, {"error!\n", 8},
                         {parent_text + "\n", 4}},
                        3, false},
        ForkFailureCase{"CascadeAtFirstFork", "cleavecascade", 0, {{"error!\n", 10}, {parent_text, 1}}, 1, true},
        // One fork: the leader and its first child, each failing at the nine other indexes.
        ForkFailureCase{"CascadePartWay", "cleavecascade", 1,
                        {{cascade_line(0), 1}, {"error!\n", 18}, {parent_text, 2}}, 2, true}),
    [](const auto& info) { return info.param.name; });

struct RecoveryCase {
    std::string name;
    std::string demo;
    int forks_allowed; // then one fork fails, and later ones succeed again
};

class ForkRecovery : public testing::TestWithParam<RecoveryCase> {};

// A process forked after its parent's fork failed has failed nothing itself: only
// the processes in which a fork failed end with status 1.
TEST_P(ForkRecovery, OnlyTheProcessesWhoseForkFailedEndWith1)
{
    const auto& param = GetParam();
    FaultInjection fault(FaultyCall::Fork, param.forks_allowed, 1);
    DemoRun run(harness::demo_path(param.demo),
                {.input = Input::EndOfFile, .output = Output::Terminal, .environment = fault.environment()});
    ASSERT_TRUE(run.ends_within(120s));
    ASSERT_THAT(fault.loaded(), testing::ElementsAre(run.leader())) << "the fault-injection library was not loaded";

    const auto codes = fault.exit_codes();
    EXPECT_EQ(codes.size(), harness::occurrences(run.output(), parent_text)) << "every process reported its end";
    for (const auto& r : run.reaped())
        EXPECT_EQ(codes.at(r.pid), run.exit_code(r.pid)) << "pid " << r.pid;

    const auto failures = fault.failures();
    EXPECT_EQ(harness::occurrences(run.output(), "error!\n"), failures.size());
    std::set<pid_t> failed;
    for (const auto& [pid, code] : codes) {
        if (code != 0)
            failed.insert(pid);
    }
    EXPECT_EQ(failed, std::set<pid_t>(failures.begin(), failures.end()));
    EXPECT_TRUE(failed.count(run.leader()));
    EXPECT_GT(codes.size(), failed.size() + 1) << "processes forked after a failure ran too";
    EXPECT_THAT(run.errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Trees, ForkRecovery,
                         testing::Values(
                             // The leader's first fork fails; its second child grows a whole subtree.
                             RecoveryCase{"TreeAfterFirstFork", "cleavetree", 0},
                             // The leader's fork at index 8 fails; the child at index 9 does not.
                             RecoveryCase{"CascadeNearTheEnd", "cleavecascade", 8}),
                         [](const auto& info) { return info.param.name; });

} // namespace
