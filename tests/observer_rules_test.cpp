// SPDX-License-Identifier: MIT
// The observer's rules, each on a tracker's state or on real processes: which
// process groups procscope hangs up on, what it continues, when the grace after
// the hang-up is over, how it follows its front process's stops, and how a run's
// end becomes procscope's exit status and its last word.
#include "front_watch.h"
#include "run_control.h"
#include "run_outcome.h"
#include "tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procscope::Clock;
using procscope::Event;
using procscope::Tracker;
using procfs::Activity;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

constexpr pid_t self = 1000; // procscope
constexpr pid_t root = 1001; // the command, leader of group 1001

// A process of the run as a sample saw it: in a process group, doing something.
struct Member {
    pid_t pid;
    pid_t parent;
    pid_t group;
    Activity activity = Activity::Sleeping;
    bool adopted = false; // its parent ended and procscope took it over
};

Tracker run_of(const std::vector<Member>& members)
{
    Tracker tracker(self);
    std::vector<procscope::Change> changes;
    tracker.started(root, "sh", Clock::now(), changes);
    for (const auto& m : members) {
        if (m.pid != root)
            tracker.apply({Clock::now(), procscope::ProcessCreated{m.pid, m.adopted ? 1999 : m.parent}}, changes);
        if (m.adopted)
            tracker.apply({Clock::now(), procscope::ParentChanged{m.pid, self}}, changes);
        tracker.apply({Clock::now(), procscope::ProcessSeen{.pid = m.pid, .parent = m.parent, .group = m.group,
                                                            .name = "sh", .activity = m.activity}},
                      changes);
    }
    return tracker;
}

struct GroupsCase {
    std::string name;
    std::vector<Member> members;
    std::vector<pid_t> orphaned; // the groups procscope must hang up on

    friend void PrintTo(const GroupsCase& c, std::ostream* os) { *os << c.name; }
};

class OrphanedStoppedGroups : public testing::TestWithParam<GroupsCase> {};

TEST_P(OrphanedStoppedGroups, AreThoseWithAStoppedMemberAndNoParentOutsideInTheSession)
{
    const Tracker tracker = run_of(GetParam().members);
    EXPECT_THAT(procscope::orphaned_stopped_groups(tracker), UnorderedElementsAreArray(GetParam().orphaned));
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, OrphanedStoppedGroups,
    testing::Values(
        // The command's group: procscope, its parent, is in the session.
        GroupsCase{.name = "TheCommandsStoppedGroupIsTiedToProcscope",
                   .members = {{root, self, root, Activity::Stopped}},
                   .orphaned = {}},
        // A job of the command's shell: tied to the shell, in another group.
        GroupsCase{.name = "AShellsStoppedJobIsTiedToTheShell",
                   .members = {{root, self, root}, {1002, root, 1002, Activity::Stopped}},
                   .orphaned = {}},
        // The shell ended; procscope adopted its job, and stands outside the session for it.
        GroupsCase{.name = "AnAdoptedStoppedJobIsOrphaned",
                   .members = {{root, self, root}, {1002, self, 1002, Activity::Stopped, true}},
                   .orphaned = {1002}},
        // One member's parent is in the group itself: still orphaned.
        GroupsCase{.name = "AMemberWhoseParentIsInTheGroupTiesNothing",
                   .members = {{root, self, root},
                               {1002, self, 1002, Activity::Sleeping, true},
                               {1003, 1002, 1002, Activity::Stopped}},
                   .orphaned = {1002}},
        // Orphaned but nobody stopped: nothing to hang up on.
        GroupsCase{.name = "AnOrphanedGroupWithNoStopIsLetBe",
                   .members = {{root, self, root}, {1002, self, 1002, Activity::Sleeping, true}},
                   .orphaned = {}}),
    [](const auto& info) { return info.param.name; });

TEST(OrphanedGroups, AreHungUpOnOnlyWhenFoundSoAtTwoLooksInARow)
{
    const Tracker orphaned = run_of({{root, self, root}, {1002, self, 1002, Activity::Stopped, true}});
    const Tracker continued = run_of({{root, self, root}, {1002, self, 1002, Activity::Sleeping, true}});
    procscope::OrphanedGroups groups;
    EXPECT_THAT(groups.to_hang_up(orphaned), IsEmpty()) << "a stop about to be continued is let be";
    EXPECT_THAT(groups.to_hang_up(continued), IsEmpty());
    EXPECT_THAT(groups.to_hang_up(orphaned), IsEmpty());
    EXPECT_THAT(groups.to_hang_up(orphaned), ElementsAre(1002));
}

// Signalled first, the command cannot see a child killed and end by a status of
// its own before its own signal reaches it (a shell that exits 137).
TEST(RunProcesses, StartWithTheCommand)
{
    const Tracker tracker = run_of({{root, self, root},
                                    {1002, root, root},
                                    {1003, root, root},
                                    {1004, 1003, root},
                                    {1005, root, root}});
    const auto pids = procscope::run_processes(tracker);
    ASSERT_FALSE(pids.empty());
    EXPECT_EQ(pids.front(), root);
    EXPECT_THAT(std::vector<pid_t>(pids.begin(), pids.begin() + 5),
                testing::UnorderedElementsAre(root, 1002, 1003, 1004, 1005));
}

// A process the source has not reported yet is signalled too: procscope's
// descendants are walked, however deep (a grandchild in a session of its own),
// and each process is named once.
TEST(RunProcesses, TakeInTheDescendantsNotReportedYet)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (fork() == 0) {
            setsid();
            close(ready[1]);
            for (;;)
                pause();
        }
        close(ready[1]); // the grandchild's end closes with it
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0); // both have closed their ends: both run
    close(ready[0]);
    const auto grandchildren = procfs::children(child);
    ASSERT_EQ(grandchildren.size(), 1u);
    const pid_t grandchild = grandchildren.front();

    Tracker tracker(getpid());
    std::vector<procscope::Change> changes;
    tracker.started(child, "sh", Clock::now(), changes, getpid());
    const auto pids = procscope::run_processes(tracker);
    EXPECT_THAT(pids, ElementsAre(child, grandchild));

    // The grandchild first, so that it is not left to another reaper alive.
    kill(grandchild, SIGKILL);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const auto stat = procfs::read_stat(grandchild);
        if (!stat || stat->state == 'Z')
            break;
        std::this_thread::yield();
    }
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

// A real child of the test, stopped or not, to run the rules on.
class Child {
public:
    Child()
    {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;)
                pause();
        }
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits, against a deadline, until /proc shows it stopped (or not).
    bool shows_stopped(bool stopped) const
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto stat = procfs::read_stat(pid_);
            if (stat && (stat->state == 'T') == stopped)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Its wait status, once it has ended within the time given (then it is reaped).
    std::optional<int> end_within(Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::yield();
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

TEST(StoppedProcesses, AreThoseProcShowsStoppedNowWhateverTheLastSampleSaw)
{
    Child running, stopped;
    ASSERT_GT(running.pid(), 0);
    ASSERT_GT(stopped.pid(), 0);
    kill(stopped.pid(), SIGSTOP);
    ASSERT_TRUE(stopped.shows_stopped(true));
    // The tracker still thinks both sleep: the stop came after the last sample.
    const Tracker tracker = run_of({});
    const pid_t both[] = {running.pid(), stopped.pid()};
    EXPECT_THAT(procscope::stopped_processes(tracker, both), ElementsAre(stopped.pid()));
}

TEST(RunEnding, HangsUpOnceAndKillsOnlyAfterItsGrace)
{
    Child child;
    ASSERT_GT(child.pid(), 0);
    kill(child.pid(), SIGSTOP);
    ASSERT_TRUE(child.shows_stopped(true));
    // The child takes the hang-up's default action only once continued: it ends
    // killed by SIGHUP, not stopped, not by a kill.
    signal(SIGHUP, SIG_DFL);
    procscope::RunEnding ending;
    const auto now = Clock::now();
    EXPECT_FALSE(ending.begun());
    const pid_t pids[] = {child.pid()};
    ending.hang_up(pids, now);
    EXPECT_TRUE(ending.begun());
    const auto status = child.end_within(10s);
    ASSERT_TRUE(status) << "still there after the hang-up";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << *status;
    EXPECT_FALSE(ending.kill_due(now + procscope::RunEnding::kill_grace - 1ms));
    EXPECT_TRUE(ending.kill_due(now + procscope::RunEnding::kill_grace));
    // A second hang-up does not move the kill on.
    ending.hang_up(pids, now + 1s);
    EXPECT_TRUE(ending.kill_due(now + procscope::RunEnding::kill_grace));
}

TEST(FrontWatch, FollowsItsFrontsStopsAndGoingOn)
{
    Child front;
    ASSERT_GT(front.pid(), 0);
    procscope::FrontWatch watch(front.pid(), false);
    EXPECT_EQ(watch.look(), procscope::FrontWatch::Turn::None);
    EXPECT_TRUE(watch.allows_keys());
    kill(front.pid(), SIGSTOP);
    ASSERT_TRUE(front.shows_stopped(true));
    EXPECT_FALSE(watch.allows_keys());
    EXPECT_EQ(watch.look(), procscope::FrontWatch::Turn::Stopped);
    EXPECT_TRUE(watch.stopped());
    EXPECT_EQ(watch.look(), procscope::FrontWatch::Turn::None) << "a turn is told once";
    kill(front.pid(), SIGCONT);
    ASSERT_TRUE(front.shows_stopped(false));
    EXPECT_EQ(watch.look(), procscope::FrontWatch::Turn::Back);
    EXPECT_FALSE(watch.hidden());
    watch.gone();
    EXPECT_FALSE(watch.allows_keys());
    EXPECT_EQ(watch.look(), procscope::FrontWatch::Turn::None);
}

struct OutcomeCase {
    std::string name;
    procscope::RunOutcome outcome;
    int code;
    std::optional<std::string> message;

    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class RunOutcomes : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RunOutcomes, GiveTheStatusAShellWouldAndSayWhatWentWrong)
{
    EXPECT_EQ(procscope::exit_code(GetParam().outcome), GetParam().code);
    EXPECT_EQ(procscope::outcome_message(GetParam().outcome), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, RunOutcomes,
    testing::Values(
        OutcomeCase{"TheCommandsExitStatus", {.command_status = 3 << 8}, 3, std::nullopt},
        OutcomeCase{"KilledBySignal", {.command_status = SIGKILL}, 128 + SIGKILL, std::nullopt},
        OutcomeCase{"CannotRun",
                    {.launch_error = ENOENT, .program = "'nosuch'"},
                    127,
                    "procscope: cannot run 'nosuch': No such file or directory"},
        // The log's reader went away: as a writer in a pipeline, and no word.
        OutcomeCase{"LogReaderGone", {.output_error = EPIPE, .command_status = 0}, 128 + SIGPIPE, std::nullopt},
        OutcomeCase{"DisplayFailed",
                    {.output_error = ENOSPC, .failed_display = "the recording run.json", .command_status = 0},
                    125,
                    "procscope: cannot write the recording run.json: No space left on device"},
        OutcomeCase{"LogReaderTookNothingMore",
                    {.output_error = ETIMEDOUT, .unwritten = 42, .command_status = 0},
                    125,
                    "procscope: the log's reader took nothing more; its last 42 bytes are lost"},
        OutcomeCase{"StatusNotSeen", {}, 125, "procscope: the command's exit status was not seen"},
        // A watched run's status is not procscope's to give.
        OutcomeCase{"AWatchedRun", {.attached = true}, 0, std::nullopt},
        OutcomeCase{"AWatchedRunsLogReaderGone", {.attached = true, .output_error = EPIPE}, 128 + SIGPIPE,
                    std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The failure that ended the run is told, not one that came while it ended.
TEST(RunOutcomes, TheFirstDisplayFailureIsTheOneTold)
{
    procscope::RunOutcome outcome{.command_status = 0};
    outcome.note({.error = ENOSPC, .name = "the recording run.json"});
    outcome.note({.error = EPIPE, .name = "the log"});
    EXPECT_EQ(procscope::exit_code(outcome), 125);
    EXPECT_EQ(procscope::outcome_message(outcome), "procscope: cannot write the recording run.json: No space left on device");
}

} // namespace
