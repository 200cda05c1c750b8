// SPDX-License-Identifier: MIT
// What procscope says of a process from a fixed tracker state: why it is in its
// state (a sentence, with each figure's exactness kept), and what it uses (its
// CPU share between two looks and its resident memory) in the tree's rows.
#include "canned_run.h"
#include "explain.h"
#include "tracker.h"
#include "view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procfs::Activity;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using procscope::Clock;
using procscope::CpuReading;
using procscope::CpuUse;
using procscope::ProcessSeen;

using canned::CannedRun;
using canned::Events;
using canned::root;
using canned::self;
constexpr std::uint64_t mib = 1024 * 1024;

ProcessSeen seen(pid_t pid, pid_t parent, Activity activity, long call = -1)
{
    return {.pid = pid, .parent = parent, .group = root, .name = "demo", .activity = activity, .call = call};
}

// Its CPU time at two looks: `used` at each (a time after t0).
CpuUse use(Clock::time_point t0, std::pair<Clock::duration, Clock::duration> from,
           std::pair<Clock::duration, Clock::duration> to)
{
    const auto ns = [](Clock::duration d) { return static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count()); };
    return {CpuReading{ns(from.second), t0 + from.first}, CpuReading{ns(to.second), t0 + to.first}};
}

// A full look at a running process: its resident memory, and its CPU use since
// the look before where it had one.
ProcessSeen seen_using(pid_t pid, std::optional<CpuUse> cpu, std::uint64_t bytes = mib)
{
    ProcessSeen s = seen(pid, root, Activity::Running);
    s.cpu = cpu;
    s.resident_bytes = bytes;
    return s;
}

// A parent 1002 of the command that ends at 2.1 s, reaped by the command, and
// its child 1003, which another then takes over.
Events orphaned(pid_t new_parent)
{
    return {{1ms, procscope::ProcessCreated{1002, root}},
            {2ms, procscope::ProcessCreated{1003, 1002}},
            {2100ms, procscope::ProcessExited{1002, 0, root}},
            {2101ms, procscope::ProcessReaped{1002, root, 0}},
            {2102ms, procscope::ParentChanged{1003, new_parent}},
            {2200ms, seen(1003, new_parent, Activity::Sleeping, SYS_clock_nanosleep)}};
}

struct ExplainCase {
    const char* name;
    Events events;
    pid_t pid;
    std::string sentence;
    friend void PrintTo(const ExplainCase& c, std::ostream* os) { *os << c.name; }
};

class Explain : public testing::TestWithParam<ExplainCase> {};

TEST_P(Explain, SaysWhyFromTheFactsKnown)
{
    CannedRun run;
    run.feed(GetParam().events);
    EXPECT_EQ(procscope::explain(run.tracker, GetParam().pid, run.t0 + 3300ms), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(
    States, Explain,
    testing::Values(
        ExplainCase{"ZombieToldByTheKernel",
                    {{1ms, procscope::ProcessCreated{1002, root}}, {100ms, procscope::ProcessExited{1002, 0, root}}},
                    1002,
                    "zombie for 3.2 s: it ended with status 0 and its parent 1001 (demo) has not reaped it with wait "
                    "since"},
        // A look finds an end after it happened: the time as a zombie is a least.
        ExplainCase{"ZombieFoundByALook",
                    {{1ms, procscope::ProcessCreated{1002, root}},
                     {100ms, ProcessSeen{.pid = 1002, .parent = root, .name = "demo", .activity = Activity::Zombie,
                                         .exit_status = 9}}},
                    1002,
                    "zombie for at least 3.2 s: it was killed by signal 9 and its parent 1001 (demo) has not reaped "
                    "it with wait since"},
        ExplainCase{"OrphanTakenOverByInit", orphaned(1), 1003,
                    "sleeping in clock_nanosleep: it waits for a time to pass. An orphan: its parent 1002 (demo) "
                    "ended at 2.1 s; taken over by 1 (init)"},
        ExplainCase{"OrphanTakenOverByProcscope", orphaned(self), 1003,
                    "sleeping in clock_nanosleep: it waits for a time to pass. An orphan: its parent 1002 (demo) "
                    "ended at 2.1 s; taken over by procscope, as the run's subreaper"},
        ExplainCase{"ReadingInTheForeground",
                    {{10ms, seen(root, self, Activity::Paused, SYS_read)},
                     {11ms, procscope::TerminalForeground{root}}},
                    root,
                    "blocked in read on its standard input: it waits for input, such as a line you type (it is in "
                    "the foreground of the terminal, where typed lines go)"},
        ExplainCase{"ReadingInTheBackground", {{10ms, seen(root, self, Activity::Paused, SYS_read)}}, root,
                    "blocked in read on its standard input: it waits for input, such as a line you type"},
        // Its tracer saw the stop as it happened; a look finds one by its time at the latest.
        ExplainCase{"StoppedAsTheTracerSaw",
                    {{10ms, seen(root, self, Activity::Running)}, {4000ms, procscope::JobControlStop{root, true}}},
                    root,
                    "stopped by a signal at 4.0 s, as procscope's tracing saw (which signal is not known): it stays "
                    "stopped until it is sent SIGCONT"},
        ExplainCase{"StoppedFoundByALook",
                    {{10ms, seen(root, self, Activity::Running)}, {4000ms, seen(root, self, Activity::Stopped)}},
                    root,
                    "stopped by a signal by 4.0 s at the latest (which signal is not known): it stays stopped until "
                    "it is sent SIGCONT"},
        ExplainCase{"WaitingForChildren",
                    {{1ms, procscope::ProcessCreated{1002, root}},
                     {2ms, procscope::ProcessCreated{1003, root}},
                     {10ms, seen(root, self, Activity::Waiting, SYS_wait4)}},
                    root, "waiting in wait4 for a child to end: 2 children of it still run"},
        ExplainCase{"RunningWithAShare",
                    {{1ms, procscope::ProcessCreated{1002, root}},
                     {100ms, seen_using(1002, std::nullopt)},
                     {200ms, seen_using(1002, use({}, {100ms, 0ms}, {200ms, 50ms}))}},
                    1002,
                    "running: on a CPU, or ready for one, at the last look; it used 50% of a CPU over the 100 ms "
                    "between the last two looks"},
        // One look gives no share: none is told, not 0.
        ExplainCase{"RunningSeenOnce",
                    {{1ms, procscope::ProcessCreated{1002, root}}, {100ms, seen_using(1002, std::nullopt)}}, 1002,
                    "running: on a CPU, or ready for one, at the last look"},
        // What a process does before any look is not known: "running" is only assumed.
        ExplainCase{"NotLookedAtYet", {{1ms, procscope::ProcessCreated{1002, root}}}, 1002,
                    "just made: procscope has not yet looked at what it does"},
        ExplainCase{"GoneAfterItsReaping",
                    {{1ms, procscope::ProcessCreated{1002, root}},
                     {2100ms, procscope::ProcessExited{1002, 256, root}},
                     {2101ms, procscope::ProcessReaped{1002, root, 256}}},
                    1002, "gone: it ended with status 1 at 2.1 s, and 1001 (demo) reaped it"},
        ExplainCase{"NeverOfTheRun", {}, 4242, "procscope knows no process 4242 of this run"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResourcesCase {
    const char* name;
    // Events for process 1002, a child of the command made at 1 ms, given t0.
    std::function<Events(Clock::time_point)> events;
    std::string column; // what its row shows
    friend void PrintTo(const ResourcesCase& c, std::ostream* os) { *os << c.name; }
};

class RowResources : public testing::TestWithParam<ResourcesCase> {};

TEST_P(RowResources, ShowTheShareBetweenTwoLooksAndTheMemoryAtTheLast)
{
    CannedRun run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}}});
    run.feed(GetParam().events(run.t0));
    const auto rows = procscope::tree_rows(run.tracker, false);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.process->pid == 1002; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(procscope::resources_in_words(row->cpu_share, row->resident_bytes), GetParam().column);
    const std::string text = procscope::row_text(*row);
    if (!GetParam().column.empty()) {
        EXPECT_THAT(text, testing::EndsWith("  " + GetParam().column));
    }
    EXPECT_EQ(procscope::row_parts(*row, false).resources, GetParam().column);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, RowResources,
    testing::Values(
        ResourcesCase{"SeenOnceHasNoShareYet", [](auto) { return Events{{100ms, seen_using(1002, std::nullopt)}}; },
                      "mem 1.0 MiB"},
        ResourcesCase{"HalfACpu",
                      [](auto t0) {
                          return Events{{100ms, seen_using(1002, std::nullopt)},
                                        {200ms, seen_using(1002, use(t0, {100ms, 0ms}, {200ms, 50ms}))}};
                      },
                      "cpu 50%  mem 1.0 MiB"},
        // A look that found it not run since says so: the share falls to 0.
        ResourcesCase{"NotRunSinceTheLastLook",
                      [](auto t0) {
                          return Events{{100ms, seen_using(1002, std::nullopt)},
                                        {200ms, seen_using(1002, use(t0, {100ms, 0ms}, {200ms, 50ms}))},
                                        {300ms, procscope::ProcessesUnchanged{{{1002, use(t0, {200ms, 50ms}, {300ms, 50ms})}}}}};
                      },
                      "cpu 0%  mem 1.0 MiB"},
        // Readings out of order (a CPU time that went back) say nothing: the share stands.
        ResourcesCase{"ReadingsOutOfOrderAreLeftOut",
                      [](auto t0) {
                          return Events{{200ms, seen_using(1002, use(t0, {100ms, 0ms}, {200ms, 10ms}))},
                                        {300ms, seen_using(1002, use(t0, {200ms, 10ms}, {300ms, 5ms}))}};
                      },
                      "cpu 10%  mem 1.0 MiB"},
        ResourcesCase{"LessThanAPercent",
                      [](auto t0) {
                          return Events{{200ms, seen_using(1002, use(t0, {100ms, 0ms}, {200ms, 100us}), 300 * 1024)}};
                      },
                      "cpu <1%  mem 300 KiB"},
        ResourcesCase{"TwoThreadsOnTwoCpus",
                      [](auto t0) {
                          return Events{{200ms, seen_using(1002, use(t0, {100ms, 0ms}, {200ms, 200ms}), 3 * mib / 2)}};
                      },
                      "cpu 200%  mem 1.5 MiB"},
        // A zombie uses nothing: the figures of the process it was are not its.
        ResourcesCase{"AZombieShowsNone",
                      [](auto t0) {
                          return Events{{200ms, seen_using(1002, use(t0, {100ms, 0ms}, {200ms, 50ms}))},
                                        {250ms, procscope::ProcessExited{1002, 0, root}}};
                      },
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A process of several threads: its thread breakdown names the thread that used
// most CPU since the look before at them all, while one did; a new busiest
// thread, or a new whole percent, is a change to draw.
TEST(RowResources, TheThreadBreakdownNamesItsBusiestThread)
{
    CannedRun run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}}});
    const auto with_threads = [](std::optional<procscope::BusiestThread> busiest) {
        ProcessSeen s = seen_using(1002, std::nullopt);
        s.threads = {{Activity::Running, 1}, {Activity::Sleeping, 2}};
        s.busiest_thread = busiest;
        return s;
    };
    const auto row_of_1002 = [&] {
        for (const auto& row : procscope::tree_rows(run.tracker, false))
            if (row.process->pid == 1002)
                return procscope::row_text(row);
        return std::string("no row");
    };
    run.feed({{100ms, with_threads(procscope::BusiestThread{.tid = 1005, .share = 0.97, .interval = 100ms})}});
    EXPECT_THAT(row_of_1002(), HasSubstr("3 threads (1 running, 2 sleeping; busiest thread 1005 cpu 97%)"));
    const auto version = run.tracker.version();
    run.feed({{200ms, with_threads(procscope::BusiestThread{.tid = 1005, .share = 0.971, .interval = 100ms})}});
    EXPECT_EQ(run.tracker.version(), version) << "the same thread at the same whole percent";
    run.feed({{300ms, with_threads(procscope::BusiestThread{.tid = 1004, .share = 0.5, .interval = 100ms})}});
    EXPECT_NE(run.tracker.version(), version) << "another thread is the busiest";
    EXPECT_THAT(row_of_1002(), HasSubstr("busiest thread 1004 cpu 50%"));
    // No thread used a tick since: none is named.
    run.feed({{400ms, with_threads(std::nullopt)}});
    EXPECT_THAT(row_of_1002(), AllOf(HasSubstr("3 threads (1 running, 2 sleeping)"), Not(HasSubstr("busiest"))));
}

// A look that finds the share as it was (in whole percents) changes nothing to
// draw; one that moves it by a whole percent does.
TEST(RowResources, OnlyAChangeInTheShownShareIsAChange)
{
    CannedRun run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}},
              {200ms, seen_using(1002, use(run.t0, {100ms, 0ms}, {200ms, 1ms}))}});
    const auto before = run.tracker.version();
    run.feed({{300ms, seen_using(1002, use(run.t0, {200ms, 1ms}, {300ms, 2ms}))}});
    EXPECT_EQ(run.tracker.version(), before) << "1% found again";
    run.feed({{400ms, seen_using(1002, use(run.t0, {300ms, 2ms}, {400ms, 32ms}))}});
    EXPECT_GT(run.tracker.version(), before) << "1% to 30%";
}

// A folded row stands for all its processes: it shows their sum, and a figure
// only where every one of them has it.
TEST(RowResources, AFoldedRowShowsTheSumWhereEachIsKnown)
{
    CannedRun run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}},
              {2ms, procscope::ProcessCreated{1003, root}},
              {100ms, seen_using(1003, std::nullopt)},
              {200ms, seen_using(1002, use(run.t0, {100ms, 0ms}, {200ms, 20ms}))}});
    const auto folded = [&] {
        for (const auto& row : procscope::tree_rows(run.tracker, true)) {
            if (row.pids.size() == 2)
                return procscope::resources_in_words(row.cpu_share, row.resident_bytes);
        }
        return std::string("no folded row");
    };
    EXPECT_EQ(folded(), "mem 2.0 MiB") << "1003 has no share yet";
    run.feed({{200ms, seen_using(1003, use(run.t0, {100ms, 0ms}, {200ms, 30ms}))}});
    EXPECT_EQ(folded(), "cpu 50%  mem 2.0 MiB");
}

} // namespace
