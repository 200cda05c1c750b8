// SPDX-License-Identifier: MIT
// The single-fork demos: cleavepair, cleavestray, cleavequad and cleavehusk.
#include "fault_injection.h"
#include "pids_cgroup.h"
#include "run.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::FaultInjection;
using harness::FaultyCall;
using harness::Input;
using harness::Output;
using harness::Process;
using harness::Processes;
using harness::DemoRun;
using harness::activity_of;
using harness::pids_reaped;
using procfs::Activity;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

const std::string child_line = "This is the child process!";

std::string parent_line(pid_t child)
{
    return "This is the parent process! child process id = " + std::to_string(child);
}

// The one process of a run whose parent is pid.
pid_t only_child_of(const Processes& processes, pid_t pid)
{
    const auto children = harness::children_of(processes, pid);
    EXPECT_EQ(children.size(), 1u) << "children of " << pid << " among\n" << harness::describe(processes);
    return children.empty() ? -1 : children.front().pid();
}

// Starts a two-process demo at a terminal and waits for both to pause; returns the child.
pid_t start_pair(DemoRun& run)
{
    const auto settled = run.wait_settled(2);
    EXPECT_TRUE(settled) << harness::describe(run.processes());
    if (!settled)
        return -1;
    EXPECT_TRUE(harness::all_are(*settled, Activity::Paused)) << harness::describe(*settled);
    const pid_t child = only_child_of(*settled, run.leader());
    EXPECT_TRUE(run.wait_for_output([](const std::string& out) { return harness::lines_of(out).size() >= 2; }));
    EXPECT_THAT(harness::lines_of(run.output()), UnorderedElementsAre(child_line, parent_line(child)));
    return child;
}

// Gives the child the first key; it must end and stay a zombie, still the child of
// its parent, which goes on waiting in its pause.
testing::AssertionResult release_child_first(DemoRun& run, pid_t child)
{
    run.steer_keystroke(child);
    const auto zombie = run.wait_until([&](const Processes& ps) {
        return activity_of(ps, child) == Activity::Zombie && activity_of(ps, run.leader()) == Activity::Paused &&
               harness::children_of(ps, run.leader()).size() == 1;
    });
    if (!zombie)
        return testing::AssertionFailure() << "no zombie child of a paused parent:\n" << harness::describe(run.processes());
    return testing::AssertionSuccess();
}

// --- Input that ends at once ------------------------------------------------------

struct EndedInputCase {
    std::string demo;
    Input input;
    Output output;
    int copies; // how many times each line is written
};

std::string case_name(const testing::TestParamInfo<EndedInputCase>& info)
{
    return info.param.demo + "_" + harness::to_string(info.param.input) + "_To" +
           harness::to_string(info.param.output);
}

class EndedInput : public testing::TestWithParam<EndedInputCase> {};

// With nothing to read, every pause returns at once: the run ends by itself with
// the role lines, and every process of it ends with status 0. Arguments are ignored.
TEST_P(EndedInput, RunEndsAtOnceWithTheRoleLines)
{
    const auto& param = GetParam();
    DemoRun run(harness::demo_path(param.demo),
            {.input = param.input, .output = param.output, .args = {"--help", "-x", "3"}});
    ASSERT_TRUE(run.ends_within());
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    for (const auto& r : run.reaped())
        EXPECT_EQ(run.exit_code(r.pid), 0) << "pid " << r.pid;
    EXPECT_THAT(run.errors(), IsEmpty());

    const auto lines = harness::lines_of(run.output());
    ASSERT_EQ(lines.size(), 2u * param.copies) << run.output();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), child_line), param.copies) << run.output();
    std::vector<std::string> parent_lines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(parent_lines),
                 [](const std::string& l) { return l.starts_with("This is the parent process! child process id = "); });
    ASSERT_EQ(parent_lines.size(), static_cast<std::size_t>(param.copies)) << run.output();
    // Every copy of the parent's line names the same child, a real process id.
    EXPECT_THAT(parent_lines, testing::Each(parent_lines.front()));
    EXPECT_GT(std::stoi(parent_lines.front().substr(parent_lines.front().rfind(' '))), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SingleFork, EndedInput,
    testing::Values(EndedInputCase{"cleavepair", Input::EndOfFile, Output::Terminal, 1},
                    EndedInputCase{"cleavepair", Input::Closed, Output::Terminal, 1},
                    EndedInputCase{"cleavepair", Input::EndOfFile, Output::Pipe, 1},
                    EndedInputCase{"cleavestray", Input::EndOfFile, Output::Terminal, 1},
                    EndedInputCase{"cleavestray", Input::Closed, Output::Pipe, 1},
                    EndedInputCase{"cleavestray", Input::EndOfFile, Output::Pipe, 1},
                    EndedInputCase{"cleavequad", Input::EndOfFile, Output::Terminal, 1},
                    EndedInputCase{"cleavequad", Input::Closed, Output::Terminal, 1},
                    // The second fork copies the unflushed line: each is written twice.
                    EndedInputCase{"cleavequad", Input::EndOfFile, Output::Pipe, 2}),
    case_name);

// --- cleavepair -------------------------------------------------------------------

TEST(Cleavepair, ChildReleasedFirstIsAZombieUntilTheParentReapsIt)
{
    DemoRun run(harness::demo_path("cleavepair"));
    const pid_t child = start_pair(run);
    ASSERT_GT(child, 0);

    ASSERT_TRUE(release_child_first(run, child));

    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    // The parent reaped the child itself: the harness reaps the parent alone.
    EXPECT_THAT(pids_reaped(run), ElementsAre(run.leader()));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    EXPECT_THAT(run.errors(), IsEmpty());
}

TEST(Cleavepair, ParentReleasedFirstWaitsForTheChild)
{
    DemoRun run(harness::demo_path("cleavepair"));
    const pid_t child = start_pair(run);
    ASSERT_GT(child, 0);

    run.steer_keystroke(run.leader());
    const auto waiting = run.wait_until([&](const Processes& ps) {
        return activity_of(ps, run.leader()) == Activity::Waiting && activity_of(ps, child) == Activity::Paused;
    });
    ASSERT_TRUE(waiting) << harness::describe(run.processes());

    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    EXPECT_THAT(pids_reaped(run), ElementsAre(run.leader()));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    // Two keystrokes, and no echo of them: the output is the demo's own lines.
    EXPECT_THAT(harness::lines_of(run.output()), UnorderedElementsAre(child_line, parent_line(child)));
}

// --- cleavestray ------------------------------------------------------------------

TEST(Cleavestray, ParentReleasedFirstLeavesTheChildToBeAdopted)
{
    DemoRun run(harness::demo_path("cleavestray"));
    const pid_t child = start_pair(run);
    ASSERT_GT(child, 0);

    run.steer_keystroke(run.leader());
    const auto adopted = run.wait_until([&](const Processes& ps) {
        return ps.size() == 1 && ps[0].pid() == child && ps[0].ppid() == getpid();
    });
    ASSERT_TRUE(adopted) << harness::describe(run.processes());
    EXPECT_EQ(run.exit_code(run.leader()), 0) << "the parent ended on its own";
    EXPECT_EQ(adopted->front().activity, Activity::Paused) << "the orphan still waits for its key";

    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    EXPECT_THAT(pids_reaped(run), UnorderedElementsAre(run.leader(), child));
    EXPECT_EQ(run.exit_code(child), 0);
    EXPECT_THAT(run.errors(), IsEmpty());
}

TEST(Cleavestray, ChildReleasedFirstStaysAZombieUntilTheParentEnds)
{
    DemoRun run(harness::demo_path("cleavestray"));
    const pid_t child = start_pair(run);
    ASSERT_GT(child, 0);

    ASSERT_TRUE(release_child_first(run, child));

    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    // Nobody in the run called wait: the adopter reaped the zombie.
    EXPECT_THAT(pids_reaped(run), UnorderedElementsAre(run.leader(), child));
    EXPECT_EQ(run.exit_code(child), 0);
    EXPECT_EQ(run.exit_code(run.leader()), 0);
}

// --- cleavequad -------------------------------------------------------------------

TEST(Cleavequad, FourProcessesPauseAndEachTakesOneKey)
{
    DemoRun run(harness::demo_path("cleavequad"));
    const auto settled = run.wait_settled(4);
    ASSERT_TRUE(settled) << harness::describe(run.processes());
    EXPECT_TRUE(harness::all_are(*settled, Activity::Paused)) << harness::describe(*settled);
    // The started process has two children; its first child has one of its own.
    const pid_t first_child = [&] {
        for (const auto& p : *settled) {
            if (p.ppid() == run.leader() &&
                std::any_of(settled->begin(), settled->end(), [&](const Process& q) { return q.ppid() == p.pid(); }))
                return p.pid();
        }
        return -1;
    }();
    ASSERT_GT(first_child, 0) << harness::describe(*settled);
    EXPECT_EQ(std::count_if(settled->begin(), settled->end(),
                            [&](const Process& p) { return p.ppid() == run.leader(); }),
              2);

    ASSERT_TRUE(run.wait_for_output([](const std::string& out) { return harness::lines_of(out).size() >= 2; }));
    EXPECT_THAT(harness::lines_of(run.output()), UnorderedElementsAre(child_line, parent_line(first_child)));

    run.type("\n\n\n");
    // Nobody waits, so the last process may have a zombie child beside it.
    const auto last = run.wait_until([&](const Processes& ps) {
        return harness::with_activity(ps, Activity::Paused).size() == 1 &&
               harness::with_activity(ps, Activity::Zombie).size() == ps.size() - 1 && run.unread_input() == 0;
    });
    ASSERT_TRUE(last) << "three keys must leave one paused process:\n" << harness::describe(run.processes());

    run.type("\n");
    ASSERT_TRUE(run.ends_within());
    // No process calls wait, so the harness reaps all four, as their adopter.
    EXPECT_EQ(run.reaped().size(), 4u);
    for (const auto& r : run.reaped())
        EXPECT_EQ(run.exit_code(r.pid), 0) << "pid " << r.pid;
    EXPECT_EQ(harness::lines_of(run.output()).size(), 2u) << run.output();
}

// --- cleavehusk -------------------------------------------------------------------

struct HuskCase {
    std::string name;
    Input input;
    std::string piped_input;
    Output output;
};

class Cleavehusk : public testing::TestWithParam<HuskCase> {};

// Whatever standard input holds, the child is a zombie of the sleeping parent for
// about 10 seconds; then the parent reaps it and ends with status 0.
TEST_P(Cleavehusk, ChildIsAZombieWhileTheParentSleeps)
{
    const auto& param = GetParam();
    DemoRun run(harness::demo_path("cleavehusk"),
            {.input = param.input, .piped_input = param.piped_input, .output = param.output});
    const auto zombie = run.wait_until([&](const Processes& ps) {
        return ps.size() == 2 && activity_of(ps, run.leader()) == Activity::Sleeping &&
               activity_of(ps, only_child_of(ps, run.leader())) == Activity::Zombie;
    });
    ASSERT_TRUE(zombie) << harness::describe(run.processes());
    if (param.input == Input::Terminal)
        run.type("\n\n\n"); // keys change nothing: the program never reads them

    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_GE(run.elapsed(), 10s);
    EXPECT_LT(run.elapsed(), 15s);
    EXPECT_EQ(run.output(), "Hi father! I'm a ZOMBIE\n");
    EXPECT_THAT(run.errors(), IsEmpty());
    EXPECT_THAT(pids_reaped(run), ElementsAre(run.leader()));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Cleavehusk,
    testing::Values(HuskCase{"TerminalWithKeys", Input::Terminal, "", Output::Terminal},
                    HuskCase{"EndOfFileToPipe", Input::EndOfFile, "", Output::Pipe},
                    HuskCase{"PipeFullOfLines", Input::Pipe, std::string(100, '\n'), Output::Terminal},
                    HuskCase{"ClosedToPipe", Input::Closed, "", Output::Pipe}),
    [](const auto& info) { return info.param.name; });

// --- A failed fork ------------------------------------------------------------------

struct FailedForkCase {
    std::string demo;
    std::string error_line;
};

class FirstForkFails : public testing::TestWithParam<FailedForkCase> {};

// The error line, no pause (the run ends although the terminal gives no input)
// and status 1.
TEST_P(FirstForkFails, WritesTheErrorLineAndEndsWithStatus1)
{
    FaultInjection fault(FaultyCall::Fork, 0);
    DemoRun run(harness::demo_path(GetParam().demo), {.environment = fault.environment()});
    ASSERT_TRUE(run.ends_within(20s));
    ASSERT_THAT(fault.loaded(), ElementsAre(run.leader())) << "the fault-injection library was not loaded";
    EXPECT_THAT(fault.failures(), ElementsAre(run.leader()));
    EXPECT_EQ(run.output(), GetParam().error_line + "\n");
    EXPECT_THAT(run.errors(), IsEmpty());
    EXPECT_EQ(run.exit_code(run.leader()), 1);
    EXPECT_THAT(pids_reaped(run), ElementsAre(run.leader()));
}

INSTANTIATE_TEST_SUITE_P(SingleFork, FirstForkFails,
                         testing::Values(FailedForkCase{"cleavepair", "error!"},
                                         FailedForkCase{"cleavestray", "error!"},
                                         FailedForkCase{"cleavequad", "error!"},
                                         FailedForkCase{"cleavehusk", "error occurred!"}),
                         [](const auto& info) { return info.param.demo; });

TEST(Cleavequad, FailedSecondForkIsReportedAfterThePause)
{
    // One fork succeeds; the child inherits the count, so both second forks fail.
    FaultInjection fault(FaultyCall::Fork, 1);
    DemoRun run(harness::demo_path("cleavequad"), {.environment = fault.environment()});
    const auto settled = run.wait_settled(2);
    ASSERT_TRUE(settled) << harness::describe(run.processes());
    ASSERT_THAT(fault.loaded(), ElementsAre(run.leader())) << "the fault-injection library was not loaded";
    EXPECT_TRUE(harness::all_are(*settled, Activity::Paused)) << "a failed second fork still pauses";
    const pid_t child = only_child_of(*settled, run.leader());
    EXPECT_THAT(fault.failures(), UnorderedElementsAre(run.leader(), child));

    ASSERT_TRUE(run.wait_for_output([](const std::string& out) { return harness::lines_of(out).size() >= 4; }));
    EXPECT_THAT(harness::lines_of(run.output()),
                UnorderedElementsAre(child_line, parent_line(child), "error!", "error!"));

    run.type("\n\n");
    ASSERT_TRUE(run.ends_within());
    EXPECT_THAT(pids_reaped(run), UnorderedElementsAre(run.leader(), child));
    EXPECT_EQ(run.exit_code(run.leader()), 1);
    EXPECT_EQ(run.exit_code(child), 1);
}

TEST(Cleavepair, ForkFailsForRealAtAProcessLimit)
{
    std::string why_not;
    auto cgroup = harness::PidsCgroup::create(1, why_not);
    if (!cgroup)
        GTEST_SKIP() << why_not;
    // The started process is the one process the cgroup allows.
    DemoRun run(harness::demo_path("cleavepair"), {.cgroup = &*cgroup});
    ASSERT_TRUE(run.ends_within(20s));
    EXPECT_EQ(run.output(), "error!\n");
    EXPECT_EQ(run.exit_code(run.leader()), 1);
    EXPECT_THAT(run.errors(), IsEmpty());
}

} // namespace
