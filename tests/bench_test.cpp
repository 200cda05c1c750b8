// SPDX-License-Identifier: MIT
// The benchmark's own machinery: its floors follow a whole run and end with its
// command, its rounds start with a warm-up that is not kept, its ratios are taken
// pair by pair, and a run's streams go to the terminal or not as asked.
#include "run.h"
#include "scratch.h"

#include "series.h"
#include "timing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::Input;
using harness::Options;
using procfs::Activity;

// Whether this process may subscribe to the kernel's process-event connector
// (CAP_NET_ADMIN, bit 12 of the effective capabilities).
bool may_use_connector()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
    }
    return false;
}

class FloorFollowsTheRun : public testing::TestWithParam<std::string> {};

// A command that ends (status 3) while the child it left runs on, reading the
// terminal: the floor ends only once that orphan has ended too, with the
// command's status, having reaped the command meanwhile.
TEST_P(FloorFollowsTheRun, EndsWithTheLastProcessAndTheCommandsStatus)
{
    const std::string floor = GetParam();
    if (floor == "floor_connector" && !may_use_connector())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN";
    DemoRun run(harness::tool_path(floor),
                Options{.input = Input::Terminal, .args = {"/bin/sh", "-c", "exec 3<&0; /bin/sh -c 'read line <&3' & exit 3"}});
    const pid_t leader = run.leader();
    const auto waiting = run.wait_until([&](const harness::Processes& processes) {
        const auto leader_now = harness::activity_of(processes, leader);
        return processes.size() == 2 && harness::with_activity(processes, Activity::Paused).size() == 1 &&
               (leader_now == Activity::Polling || leader_now == Activity::Waiting);
    });
    ASSERT_TRUE(waiting) << floor << " did not wait on, the command reaped, while its orphan reads:\n"
                         << harness::describe(run.processes());
    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    EXPECT_EQ(run.exit_code(leader), 3) << run.errors();
}

INSTANTIATE_TEST_SUITE_P(Floors, FloorFollowsTheRun, testing::Values("floor_trace", "floor_connector"));

struct CountCase {
    std::string name;
    std::vector<std::string> command;
    std::string counts; // what floor_connector says it counted
};

class FloorConnectorCounts : public testing::TestWithParam<CountCase> {};

// Runs /bin/true from the test process, outside any run, and reaps it.
void run_true_outside()
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/true", "true", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0) << "fork: " << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

// The connector reports every process of the machine: while the run's shell
// waits for a line, the test makes processes of its own, which must not be
// counted. The run's own are: the command's fork, its shell's exec, and what
// the program it then execs makes.
TEST_P(FloorConnectorCounts, CountsTheRunsReportsOnly)
{
    if (!may_use_connector())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN";
    const auto& c = GetParam();
    std::string program = harness::tool_path(c.command.front());
    for (auto arg = c.command.begin() + 1; arg != c.command.end(); ++arg)
        program += " " + *arg;
    DemoRun run(harness::tool_path("floor_connector"),
                Options{.input = Input::Terminal, .args = {"/bin/sh", "-c", "read line; exec " + program}});
    ASSERT_TRUE(run.wait_until([](const harness::Processes& processes) {
        return harness::with_activity(processes, Activity::Paused).size() == 1;
    })) << "the run's shell did not wait for its line:\n" << harness::describe(run.processes());
    for (int i = 0; i < 3; ++i)
        run_true_outside();
    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    EXPECT_THAT(run.errors(), testing::HasSubstr("floor_connector: " + c.counts + ", at least"));
    EXPECT_THAT(run.errors(), testing::Not(testing::HasSubstr("lost")));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FloorConnectorCounts,
    testing::Values(CountCase{"OneProcess", {"floor_fork", "1"}, "1 forks, 0 threads, 2 execs"},
                    CountCase{"FortyProcesses", {"floor_fork", "40"}, "40 forks, 0 threads, 2 execs"},
                    CountCase{"EightThreads", {"thread_storm", "2", "3"}, "1 forks, 8 threads, 2 execs"}),
    [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// A command that appends its name to a file, so that the runs can be counted.
bench::RunSetup appending(const std::string& file, const std::string& name)
{
    bench::RunSetup setup;
    setup.argv = {"/bin/sh", "-c", "echo " + name + " >> " + file};
    return setup;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

TEST(BenchRounds, OneWarmUpRoundRunsFirstAndIsNotKept)
{
    const harness::ScratchDir dir;
    const std::string file = dir.file("runs");
    int prepared = 0;
    const auto rounds = bench::run_rounds({appending(file, "a"), appending(file, "b")}, 3, [&] { ++prepared; });
    EXPECT_EQ(rounds.size(), 3u);
    for (const auto& round : rounds)
        EXPECT_EQ(round.size(), 2u);
    EXPECT_THAT(lines_of(file), testing::ElementsAre("a", "b", "a", "b", "a", "b", "a", "b"));
    EXPECT_EQ(prepared, 8);
}

TEST(BenchRounds, ASeriesWarmsUpOnceToo)
{
    const harness::ScratchDir dir;
    const std::string file = dir.file("runs");
    bench::measure(appending(file, "a").argv, 2);
    EXPECT_EQ(lines_of(file).size(), 3u);
}

struct PairCase {
    std::string name;
    std::vector<double> base_seconds;
    std::vector<double> other_seconds;
    bench::Stats wall_ratio;
};

class PairRatios : public testing::TestWithParam<PairCase> {};

// The ratio is taken within each pair, then the median of the pairs' ratios:
// not the ratio of the medians, which a load that moves both runs would skew.
TEST_P(PairRatios, MedianOfThePairsRatios)
{
    const auto& c = GetParam();
    std::vector<bench::Round> rounds;
    for (std::size_t i = 0; i < c.base_seconds.size(); ++i)
        rounds.push_back({{c.base_seconds[i], 2 * c.base_seconds[i], 0}, {c.other_seconds[i], c.other_seconds[i], 0}});
    const auto figures = bench::pair_figures(rounds, 0, 1);
    EXPECT_DOUBLE_EQ(figures.wall_ratio.median, c.wall_ratio.median);
    EXPECT_DOUBLE_EQ(figures.wall_ratio.min, c.wall_ratio.min);
    EXPECT_DOUBLE_EQ(figures.wall_ratio.max, c.wall_ratio.max);
    EXPECT_DOUBLE_EQ(figures.cpu_ratio.median, c.wall_ratio.median / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, PairRatios,
    testing::Values(PairCase{"LoadMovesBoth", {1, 2, 3}, {3, 4, 3}, {2, 1, 3}},
                    PairCase{"EvenCount", {1, 1, 2, 2}, {1, 2, 6, 8}, {2.5, 1, 4}},
                    PairCase{"OnePair", {2}, {1}, {0.5, 0.5, 0.5}}),
    [](const testing::TestParamInfo<PairCase>& info) { return info.param.name; });

struct StreamCase {
    std::string name;
    bool terminal;
    bench::AtTerminal at;
    std::string seen; // which of input and output the command found a terminal
};

class RunStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(RunStreams, TheTerminalIsTheStreamsAsked)
{
    const auto& c = GetParam();
    const harness::ScratchDir dir;
    const std::string file = dir.file("seen");
    bench::RunSetup setup;
    setup.argv = {"/bin/sh", "-c", "r=; [ -t 0 ] && r=in; [ -t 1 ] && [ -t 2 ] && r=${r}out; echo \"[$r]\" > " + file};
    if (c.terminal)
        setup.terminal = posix::WindowSize{24, 80};
    setup.at_terminal = c.at;
    bench::run_once(setup);
    EXPECT_EQ(harness::file_contents(file), c.seen + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Setups, RunStreams,
    testing::Values(StreamCase{"NoTerminal", false, bench::AtTerminal::All, "[]"},
                    StreamCase{"All", true, bench::AtTerminal::All, "[inout]"},
                    StreamCase{"InputOnly", true, bench::AtTerminal::InputOnly, "[in]"},
                    StreamCase{"OutputOnly", true, bench::AtTerminal::OutputOnly, "[out]"}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

struct LeaderCase {
    std::string name;
    bench::SessionLeader leader;
    std::string written; // what the command's child wrote once the command was gone
};

class RunSession : public testing::TestWithParam<LeaderCase> {};

// A command that ends before its child, on a terminal: when the command leads
// the session, its end hangs up on the child (SIGHUP to the foreground group);
// when the sampler leads it, as a shell would, the child lives on. The child
// waits, polling, until its parent is reaped, then writes.
TEST_P(RunSession, TheCommandsChildOutlivesItOnlyWhenTheSamplerLeads)
{
    const auto& c = GetParam();
    const harness::ScratchDir dir;
    const std::string file = dir.file("written");
    bench::RunSetup setup;
    setup.argv = {"/bin/sh", "-c",
                  "p=$$; (while kill -0 $p 2>/dev/null; do :; done; echo survived > " + file + ") & exit 0"};
    setup.terminal = posix::WindowSize{24, 80};
    setup.at_terminal = bench::AtTerminal::OutputOnly;
    setup.session_leader = c.leader;
    setup.time_limit = std::chrono::seconds(60);
    const auto outcome = bench::try_run(setup);
    EXPECT_TRUE(outcome.ok()) << outcome.failure;
    EXPECT_EQ(harness::file_contents(file), c.written);
}

INSTANTIATE_TEST_SUITE_P(Leaders, RunSession,
                         testing::Values(LeaderCase{"Command", bench::SessionLeader::Command, ""},
                                         LeaderCase{"Sampler", bench::SessionLeader::Sampler, "survived\n"}),
                         [](const testing::TestParamInfo<LeaderCase>& info) { return info.param.name; });

} // namespace
