// SPDX-License-Identifier: MIT
// The end of a run drawn from a fixed tracker state: the tree of every process
// that lived (folded, full, cut past its limit), each lifetime and reaping told
// as what is known of it, and where the run's time went.
#include "canned_run.h"
#include "end_tree.h"
#include "tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procscope::Clock;
using procscope::TreeAtEnd;
using testing::ElementsAre;

using canned::root;
using canned::self;

struct CannedRun : canned::CannedRun {
    std::vector<std::string> lines(TreeAtEnd how) { return end_tree_lines(end_tree(tracker, how, t0 + 100ms)); }
};

using canned::Events;

// A child of parent made at `at`, ended `life` later with status, reaped by its parent 1 ms after.
Events child(pid_t pid, pid_t parent, Clock::duration at, Clock::duration life, int status = 0)
{
    return {{at, procscope::ProcessCreated{pid, parent}},
            {at + life, procscope::ProcessExited{pid, status, parent}},
            {at + life + 1ms, procscope::ProcessReaped{pid, parent, status}}};
}

// A child of root made at `at`, ended `life` later, and reaped `zombie` after
// that, its reaping said done by the kernel (its parent ignored SIGCHLD then);
// reaper as the reaping names it (0: the pidfd's hang-up, which names none).
Events child_of_an_ignoring_parent(pid_t pid, pid_t reaper, Clock::duration at, Clock::duration life,
                                   Clock::duration zombie)
{
    return {{at, procscope::ProcessCreated{pid, root}},
            {at + life, procscope::ProcessExited{pid, 0, root}},
            {at + life + zombie, procscope::ProcessReaped{pid, reaper, 0, std::nullopt, true}}};
}

Events operator+(Events a, const Events& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EndTreeCase {
    const char* name;
    Events events;
    TreeAtEnd how;
    std::vector<std::string> lines;
};

class EndTreeOf : public testing::TestWithParam<EndTreeCase> {};

TEST_P(EndTreeOf, TellsEveryProcessOnceWithWhatIsKnown)
{
    CannedRun run;
    run.feed(GetParam().events);
    EXPECT_EQ(run.lines(GetParam().how), GetParam().lines);
}

const std::string running = "1001 demo  lived at least 100 ms so far, still running when the watch ended";

INSTANTIATE_TEST_SUITE_P(
    Runs, EndTreeOf,
    testing::Values(
        EndTreeCase{"AlikeChildrenFoldToOneRowWhoseFiguresHoldForEach",
                    child(1002, root, 1ms, 2ms) + child(1003, root, 2ms, 4ms) + child(1004, root, 3ms, 3ms),
                    TreeAtEnd::Folded,
                    {"4 processes in 2 rows, alike siblings folded", running,
                     "  3*[demo] (1002-1004)  lived 2.0 ms to 4.0 ms, ended with status 0, reaped by its parent 1001 at "
                     "once (within 1.0 ms of its end)"}},
        EndTreeCase{"FullHasARowAProcess",
                    child(1002, root, 1ms, 2ms) + child(1003, root, 2ms, 4ms, 3 << 8), TreeAtEnd::Full,
                    {"3 processes in 3 rows", running,
                     "  1002 demo  lived 2.0 ms, ended with status 0, reaped by its parent 1001 at once (within 1.0 ms "
                     "of its end)",
                     "  1003 demo  lived 4.0 ms, ended with status 3, reaped by its parent 1001 at once (within 1.0 ms "
                     "of its end)"}},
        // A pid that came round again: the second 1002's child is its, not the first's.
        EndTreeCase{"APidUsedTwiceIsTwoProcessesEachWithItsOwnChildren",
                    child(1002, root, 1ms, 2ms) + child(1003, root, 10ms, 30ms) + child(1002, 1003, 12ms, 20ms) +
                        child(1004, 1002, 14ms, 2ms),
                    TreeAtEnd::Full,
                    {"5 processes in 5 rows", running,
                     "  1002 demo  lived 2.0 ms, ended with status 0, reaped by its parent 1001 at once (within 1.0 ms "
                     "of its end)",
                     "  1003 demo  lived 30 ms, ended with status 0, reaped by its parent 1001 at once (within 1.0 ms "
                     "of its end)",
                     "    1002 demo  lived 20 ms, ended with status 0, reaped by its parent 1003 at once (within 1.0 ms "
                     "of its end)",
                     "      1004 demo  lived 2.0 ms, ended with status 0, reaped by its parent 1002 at once (within 1.0 "
                     "ms of its end)"}},
        // Ends and reapings found by looks at /proc are bounds, and told as such.
        EndTreeCase{"AnEndOrAReapingFoundByALookIsABound",
                    Events{{1ms, procscope::ProcessCreated{1002, root}},
                           {5ms, procscope::ProcessExited{1002, 0, root, true}},
                           {6ms, procscope::ProcessReaped{1002, root, 0}},
                           {7ms, procscope::ProcessCreated{1003, root}},
                           {9ms, procscope::ProcessExited{1003, 0, root}},
                           {20ms, procscope::ProcessVanished{1003}}},
                    TreeAtEnd::Full,
                    {"3 processes in 3 rows", running,
                     "  1002 demo  lived at most 4.0 ms (its end was found by a look at /proc), ended with status 0, "
                     "reaped by its parent 1001 within 1.0 ms of a look at /proc that found it ended (how long it was "
                     "a zombie is not known)",
                     "  1003 demo  lived 2.0 ms, ended with status 0, found reaped by its parent 1001 (when is not "
                     "known: at the latest now)"}},
        // The report of an end a look found first: one stamped before that look
        // (the connector stamps the end itself) makes the end exact; one taken
        // after it (ptrace tells when it took the end) tells the status, not
        // when the end came, which stays bounded by the look.
        EndTreeCase{"AReportOfAnEndALookFoundFirstIsExactOnlyIfStampedBeforeTheLook",
                    Events{{1ms, procscope::ProcessCreated{1002, root}},
                           {5ms, procscope::ProcessExited{1002, 0, root, true}},
                           {4ms, procscope::ProcessExited{1002, 0, root}},
                           {6ms, procscope::ProcessReaped{1002, root, 0}},
                           {7ms, procscope::ProcessCreated{1003, root}},
                           {10ms, procscope::ProcessExited{1003, 0, root, true}},
                           {12ms, procscope::ProcessExited{1003, 0, root}},
                           {13ms, procscope::ProcessReaped{1003, root, 0}}},
                    TreeAtEnd::Full,
                    {"3 processes in 3 rows", running,
                     "  1002 demo  lived 3.0 ms, ended with status 0, reaped by its parent 1001 at once (within 2.0 ms "
                     "of its end)",
                     "  1003 demo  lived at most 3.0 ms (its end was found by a look at /proc), ended with status 0, "
                     "reaped by its parent 1001 within 3.0 ms of a look at /proc that found it ended (how long it was "
                     "a zombie is not known)"}},
        // Reaped in different ways, alike siblings still share a row, which counts who did what.
        EndTreeCase{"AFoldedRowCountsReapersThatDiffer",
                    child(1002, root, 1ms, 2ms) +
                        Events{{2ms, procscope::ProcessCreated{1003, root}},
                               {3ms, procscope::ParentChanged{1003, self}},
                               {5ms, procscope::ProcessExited{1003, 0, self}},
                               {6ms, procscope::ProcessReaped{1003, self, 0}}},
                    TreeAtEnd::Folded,
                    {"3 processes in 2 rows, alike siblings folded", running,
                     "  2*[demo] (1002-1003)  lived 2.0 ms to 3.0 ms, ended with status 0, reaped 1 by their parent, 1 "
                     "by procscope (how soon, row by row with --tree-at-end=full)  (1 of them adopted)"}},
        // A parent that ignores SIGCHLD: the kernel reaped its children as they
        // ended. A row where it did so for one and a wait for the other counts each.
        EndTreeCase{"AReapingByTheKernelNamesTheParentThatIgnoredItsEnd",
                    child_of_an_ignoring_parent(1002, 0, 1ms, 2ms, 0ms),
                    TreeAtEnd::Full,
                    {"2 processes in 2 rows", running,
                     "  1002 demo  lived 2.0 ms, ended with status 0, reaped by the kernel (its parent 1001 ignores "
                     "SIGCHLD) at once (within 0.0 ms of its end)"}},
        // The kernel reaps no zombie: one that stayed a zombie was reaped by its
        // parent's wait, though the parent ignored SIGCHLD by the time it was read.
        EndTreeCase{"AZombieIsNeverSaidReapedByTheKernel",
                    child_of_an_ignoring_parent(1002, root, 1ms, 2ms, 57ms),
                    TreeAtEnd::Full,
                    {"2 processes in 2 rows", running,
                     "  1002 demo  lived 2.0 ms, ended with status 0, reaped by its parent 1001 after 57 ms as a "
                     "zombie"}},
        EndTreeCase{"AFoldedRowCountsReapingsByTheKernelApart",
                    child(1002, root, 1ms, 2ms) + child(1003, root, 2ms, 2ms) +
                        child_of_an_ignoring_parent(1004, root, 2ms, 3ms, 0ms),
                    TreeAtEnd::Folded,
                    {"4 processes in 2 rows, alike siblings folded", running,
                     "  3*[demo] (1002-1004)  lived 2.0 ms to 3.0 ms, ended with status 0, reaped 2 by their parent, "
                     "1 by the kernel (their parent ignores SIGCHLD) (how soon, row by row with --tree-at-end=full)"}},
        // An end found by a look bounds a lifetime from above, as an exact one
        // does: such siblings share a row (the ptrace source's looks often find
        // a zombie before its report), which says how many were looks.
        EndTreeCase{"EndsFoundByALookFoldWithExactOnesAsABound",
                    child(1002, root, 1ms, 2ms) +
                        Events{{2ms, procscope::ProcessCreated{1003, root}},
                               {7ms, procscope::ProcessExited{1003, 0, root, true}},
                               {8ms, procscope::ProcessReaped{1003, root, 0}}},
                    TreeAtEnd::Folded,
                    {"3 processes in 2 rows, alike siblings folded", running,
                     "  2*[demo] (1002-1003)  lived at most 5.0 ms (the ends of 1 of them were found by looks at "
                     "/proc), ended with status 0, reaped by their parent (how soon, row by row with "
                     "--tree-at-end=full)"}},
        EndTreeCase{"NoneIsNothing", child(1002, root, 1ms, 2ms), TreeAtEnd::None,
                    {"0 processes in 0 rows"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An end the kernel reported late (seen ended at 5 ms, running at 3 ms) and one
// told only by its reaping bound their lifetimes from above, each saying why;
// folded with an exact sibling, the row counts them.
// A process found running (by a look, or as a watch with -p began) has no
// start procscope saw: with an end known from above only, its lifetime is not
// known, and the row says why without claiming how its start was found.
TEST(EndTree, ALifetimeNotKnownSaysWhatWasNotSeen)
{
    CannedRun run;
    run.feed(Events{{1ms, procscope::ProcessCreated{.pid = 1002, .parent = root, .name = "demo"}},
                    {5ms, procscope::ProcessExited{1002, 0, root, true}},
                    {6ms, procscope::ProcessReaped{1002, root, 0}},
                    {7ms, procscope::ProcessCreated{.pid = 1003, .parent = root, .name = "demo"}},
                    {9ms, procscope::ProcessReaped{1003, root, 0}}});
    EXPECT_THAT(run.lines(TreeAtEnd::Full),
                ElementsAre("3 processes in 3 rows", running,
                            testing::StartsWith("  1002 demo  lifetime not known (it was running when procscope first "
                                                "saw it, and its end was found by a look at /proc), ended with status 0"),
                            testing::StartsWith("  1003 demo  lifetime not known (it was running when procscope first "
                                                "saw it, and its end was told only by its reaping), ended with status 0")));
}

TEST(EndTree, EndsKnownFromAboveSayWhy)
{
    CannedRun run;
    const auto late = [&](pid_t pid, Clock::duration not_before) {
        return procscope::ProcessExited{.pid = pid, .status = 0, .parent = root, .not_before = run.t0 + not_before};
    };
    run.feed(Events{{1ms, procscope::ProcessCreated{1002, root}},
                    {5ms, late(1002, 3ms)},
                    {6ms, procscope::ProcessReaped{1002, root, 0}},
                    {7ms, procscope::ProcessCreated{1003, root}},
                    {9ms, procscope::ProcessReaped{1003, root, 0}}} +
             child(1004, root, 10ms, 2ms));
    EXPECT_THAT(run.lines(TreeAtEnd::Full),
                ElementsAre("4 processes in 4 rows", running,
                            "  1002 demo  lived at most 4.0 ms (the kernel reported its end late: when it ended is known "
                            "within a bound), ended with status 0, reaped by its parent 1001 at once (within 3.0 ms of "
                            "its end)",
                            "  1003 demo  lived at most 2.0 ms (its end was told only by its reaping), ended with status "
                            "0, reaped by its parent 1001",
                            "  1004 demo  lived 2.0 ms, ended with status 0, reaped by its parent 1001 at once (within "
                            "1.0 ms of its end)"));
    EXPECT_THAT(run.lines(TreeAtEnd::Folded),
                ElementsAre("4 processes in 2 rows, alike siblings folded", running,
                            testing::StartsWith("  3*[demo] (1002-1004)  lived at most 4.0 ms (the ends of 2 of them "
                                                "are known from above only), ended with status 0")));
}

TEST(EndTree, PastItsLimitAFoldedTreeIsCutWithANoteOfWhatWasCut)
{
    CannedRun run;
    Events events;
    for (pid_t i = 0; i < 60; ++i) {
        const pid_t pid = 2000 + i;
        events.push_back({1ms, procscope::ProcessCreated{pid, root}});
        events.push_back({2ms, procscope::ProgramRun{pid, "tool" + std::to_string(i)}});
    }
    run.feed(events);
    const auto tree = end_tree(run.tracker, TreeAtEnd::Folded, run.t0 + 100ms);
    EXPECT_EQ(tree.processes, 61u);
    EXPECT_EQ(tree.rows.size(), procscope::end_tree_row_limit);
    EXPECT_EQ(tree.rows_cut, 11u);
    EXPECT_EQ(tree.processes_cut, 11u);
    const auto lines = end_tree_lines(tree);
    EXPECT_EQ(lines.back(), "... 11 more rows (11 processes) not shown: --tree-at-end=full shows every process");
    EXPECT_EQ(end_tree(run.tracker, TreeAtEnd::Full, run.t0 + 100ms).rows.size(), 61u) << "full is never cut";
}

TEST(TimeSummary, CountsEachProgramAndSaysHowManyProcessesItsCpuCovers)
{
    CannedRun run;
    const long hz = sysconf(_SC_CLK_TCK);
    Events events;
    const std::vector<std::optional<std::uint64_t>> cpu{static_cast<std::uint64_t>(hz), 2 * static_cast<std::uint64_t>(hz),
                                                        std::nullopt};
    for (pid_t i = 0; i < 3; ++i) {
        const pid_t pid = 1002 + i;
        const auto at = std::chrono::milliseconds(10 * i);
        events.push_back({at, procscope::ProcessCreated{pid, root}});
        events.push_back({at, procscope::ProgramRun{pid, "cc1"}});
        events.push_back({at + std::chrono::milliseconds(100 * (i + 1)),
                          procscope::ProcessExited{.pid = pid, .status = 0, .parent = root, .cpu_ticks = cpu[i]}});
        events.push_back({at + std::chrono::milliseconds(100 * (i + 1)), procscope::ProcessReaped{pid, root, 0}});
    }
    run.feed(events);
    const auto summary = procscope::time_summary(run.tracker);
    ASSERT_EQ(summary.most_run.size(), 2u);
    EXPECT_EQ(summary.most_run[0].name, "cc1");
    EXPECT_EQ(summary.most_run[0].runs, 3u);
    EXPECT_EQ(summary.most_alive, 4u);
    const auto lines = procscope::time_summary_lines(summary);
    EXPECT_THAT(lines, ElementsAre("ran most: cc1 3 times, lived 0.600 s in all, the longest 0.300 s; cpu 3.000 s (of 2 of 3)",
                                   "ran most: demo 1 time, lifetimes not known exactly; cpu not known",
                                   "most cpu: cc1 cpu 3.000 s (of 2 of 3), 3 runs",
                                   "cpu known: 3.000 s, the cpu of 2 of 4 processes (read at each end: from "
                                   "procscope's wait that took it, from /proc while it was a zombie, or from the "
                                   "kernel's record of it; that of a process reaped before any of them is not known)",
                                   "most alive at once: 4, first 0.020 s after the command started"));
}

// Where the source sees no exec (sampling), a program ended unseen is counted
// apart, under the name the last look saw, and says so; one whose zombie a look
// saw ran what it is named.
TEST(TimeSummary, CountsNamesAsLastSeenApart)
{
    CannedRun run;
    run.tracker.names_from_looks();
    run.feed(Events{{1ms, procscope::ProcessCreated{.pid = 1002, .parent = root, .name = "sh"}},
                    {5ms, procscope::ProcessReaped{1002, root, 0}},
                    {6ms, procscope::ProcessCreated{.pid = 1003, .parent = root, .name = "sh"}},
                    {8ms, procscope::ProcessExited{1003, 0, root, true}},
                    {9ms, procscope::ProcessReaped{1003, root, 0}}});
    const auto lines = procscope::time_summary_lines(procscope::time_summary(run.tracker));
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith("ran most: sh (as last seen) 1 time, "))) << lines.size();
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith("ran most: sh 1 time, ")));
}

} // namespace
