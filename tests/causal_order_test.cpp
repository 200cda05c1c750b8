// SPDX-License-Identifier: MIT
// The ordering stage between the event sources and the tracker, on canned
// events and a canned kernel: what the tracker is told, and in which order and
// at which times, when reports, pidfd hang-ups and looks at /proc come in an
// order that could not have happened.
#include "causal_order.h"
#include "tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procscope::CausalOrder;
using procscope::ChangeKind;
using procscope::Clock;
using procscope::Event;
using procscope::Tracker;
using testing::ElementsAre;

constexpr pid_t self = 1000; // procscope
constexpr pid_t root = 1001; // the command
const Clock::time_point t0 = Clock::now();

Event created(pid_t pid, pid_t parent, Clock::duration at = 0ms) { return {t0 + at, procscope::ProcessCreated{pid, parent}}; }
Event exited(pid_t pid, pid_t parent, Clock::duration at) { return {t0 + at, procscope::ProcessExited{pid, 0, parent}}; }
// procscope's own wait, or a tracer's: it takes the status along.
Event waited(pid_t pid, pid_t by, Clock::duration at) { return {t0 + at, procscope::ProcessReaped{pid, by, 0}}; }
// A pidfd's hang-up, read at `at`.
Event hung_up(pid_t pid, Clock::duration at) { return {t0 + at, procscope::ProcessReaped{pid, 0, std::nullopt, t0}}; }
Event vanished(pid_t pid, Clock::duration at) { return {t0 + at, procscope::ProcessVanished{pid}}; }
Event reparented(pid_t pid, pid_t parent, Clock::duration at) { return {t0 + at, procscope::ParentChanged{pid, parent}}; }

// What the kernel says when the stage asks: reapings its pidfds hold (or /proc
// shows), processes that have ended, what a look at a process finds, and the
// reports that come while the stage waits at the end.
struct Kernel {
    std::map<pid_t, Event> reapings{};
    std::set<pid_t> ended{};
    std::map<pid_t, std::vector<Event>> looks{};
    std::vector<Event> last_reports{};
};

// A tracker of a run whose command is root, fed through the stage; what it was
// told, as one line a change ("Exited 1002", "Reaped 1002 by 1001 at 5 ms").
class Ordered {
public:
    explicit Ordered(bool follows_every_process) : order_(tracker_, ways(), follows_every_process)
    {
        std::vector<procscope::Change> changes;
        tracker_.started(root, "demo", t0, changes);
    }
    Kernel kernel;
    CausalOrder& order() { return order_; }
    const Tracker& tracker() const { return tracker_; }
    void feed(std::vector<Event> events) { order_.hand_on(events); }
    const std::vector<std::string>& told() const { return told_; }

private:
    CausalOrder::Ways ways()
    {
        return {
            .apply =
                [this](const Event& event) {
                    std::vector<procscope::Change> changes;
                    tracker_.apply(event, changes);
                    for (const auto& change : changes)
                        told_.push_back(line(change));
                },
            .reaping_of = [this](pid_t pid) -> std::optional<Event> {
                const auto it = kernel.reapings.find(pid);
                if (it == kernel.reapings.end())
                    return std::nullopt;
                auto reaping = it->second;
                kernel.reapings.erase(it);
                return reaping;
            },
            .has_ended = [this](pid_t pid) { return kernel.ended.count(pid) > 0; },
            .look_at =
                [this](std::span<const pid_t> pids, std::vector<Event>& out) {
                    for (const pid_t pid : pids) {
                        if (const auto it = kernel.looks.find(pid); it != kernel.looks.end()) {
                            out.insert(out.end(), it->second.begin(), it->second.end());
                            kernel.looks.erase(it);
                        }
                    }
                },
            .await_ends = [this](std::span<const pid_t>,
                                 std::vector<Event>& out) { out = std::exchange(kernel.last_reports, {}); },
        };
    }
    static std::string line(const procscope::Change& change)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(change.at - t0).count();
        const std::string pid = std::to_string(change.process.pid);
        switch (change.kind) {
        case ChangeKind::Created:
            return "Created " + pid;
        case ChangeKind::Exited:
            return "Exited " + pid + (change.status ? "" : " (no status)");
        case ChangeKind::Reaped:
            return "Reaped " + pid + " by " + std::to_string(change.other) + (change.status ? "" : " (no status)") +
                   " at " + std::to_string(ms) + " ms";
        case ChangeKind::Reparented:
            return "Reparented " + pid + " to " + std::to_string(change.process.parent);
        case ChangeKind::EventsLost:
            return "Events lost";
        default:
            return "Other " + pid;
        }
    }

    Tracker tracker_{self};
    std::vector<std::string> told_;
    CausalOrder order_;
};

struct OrderCase {
    std::string name;
    bool follows_every_process = true;
    Kernel kernel{};
    std::vector<std::vector<Event>> batches{}; // as the source hands them on
    std::vector<std::string> told{};           // what the tracker was told, in order
    std::size_t created = 0;                 // processes the run made, the command included

    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class OrderRules : public testing::TestWithParam<OrderCase> {};

TEST_P(OrderRules, TellTheTrackerWhatHappenedInAnOrderThatCouldHaveHappened)
{
    Ordered run(GetParam().follows_every_process);
    run.kernel = GetParam().kernel;
    for (const auto& batch : GetParam().batches)
        run.feed(batch);
    EXPECT_EQ(run.told(), GetParam().told);
    EXPECT_FALSE(run.order().holding());
    EXPECT_EQ(run.tracker().tally().created, GetParam().created);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, OrderRules,
    testing::Values(
        // The connector reports an end a moment after the parent can reap it: the
        // pidfd's hang-up waits for the report, which brings the status.
        OrderCase{.name = "AReapingWaitsForTheReportOfTheEnd",
                  .batches = {{created(1002, root, 1ms), hung_up(1002, 9ms)}, {exited(1002, root, 5ms)}},
                  .told = {"Created 1002", "Exited 1002", "Reaped 1002 by 1001 at 9 ms"},
                  .created = 2},
        // A look found the zombie before the report of its end came: its reaping
        // still waits for the report, and the report is no new process.
        OrderCase{.name = "AReportAfterALookFoundTheZombieIsNoNewProcess",
                  .batches = {{created(1002, root, 1ms)},
                              {{t0 + 6ms, procscope::ProcessSeen{.pid = 1002, .parent = root,
                                                                 .activity = procfs::Activity::Zombie}},
                               vanished(1002, 9ms)},
                              {exited(1002, root, 5ms)}},
                  .told = {"Created 1002", "Exited 1002 (no status)", "Reaped 1002 by 1001 at 9 ms"},
                  .created = 2},
        // Two processors' reports: the end came before the fork that made it.
        OrderCase{.name = "AnEndBeforeItsForkWaitsForTheFork",
                  .batches = {{exited(1002, root, 2ms), waited(1002, root, 3ms)}, {created(1002, root, 1ms)}},
                  .told = {"Created 1002", "Exited 1002", "Reaped 1002 by 1001 at 3 ms"},
                  .created = 2},
        // The parent reaped its zombie child, then ended; /proc shows the child
        // gone only once the parent's end is told: it was reaped before that end.
        OrderCase{.name = "AZombieGoneAtItsParentsEndWasReapedBeforeIt",
                  .kernel = {.reapings = {{1003, vanished(1003, 9ms)}}},
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms), exited(1003, 1002, 3ms)},
                              {exited(1002, root, 5ms), waited(1002, root, 6ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1003", "Reaped 1003 by 1002 at 5 ms",
                           "Exited 1002", "Reaped 1002 by 1001 at 6 ms"},
                  .created = 3},
        // The child's end was reported after its parent's (the kernel sends it
        // after the parent can reap): the parent's end waits for it.
        OrderCase{.name = "AParentsEndWaitsForItsChildsEndReport",
                  .kernel = {.reapings = {{1003, hung_up(1003, 8ms)}}},
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms)},
                              {exited(1002, root, 5ms)},
                              {exited(1003, 1002, 3ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1003", "Reaped 1003 by 1002 at 5 ms", "Exited 1002"},
                  .created = 3},
        // The hang-up was read after the reaper had ended, before the report of
        // that end: the reaping waits for it, and is timed no later than it.
        OrderCase{.name = "AReapingReadAfterItsReaperEndedIsTimedByThatEnd",
                  .kernel = {.ended = {1002}},
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms), exited(1003, 1002, 3ms)},
                              {hung_up(1003, 9ms)},
                              {exited(1002, root, 5ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1003", "Reaped 1003 by 1002 at 5 ms",
                           "Exited 1002"},
                  .created = 3},
        // The same in one batch: the reaper's end told after the hang-up bounds it.
        OrderCase{.name = "AReapersEndLaterInTheBatchBoundsTheReaping",
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms), exited(1003, 1002, 3ms)},
                              {hung_up(1003, 9ms), exited(1002, root, 5ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1003", "Reaped 1003 by 1002 at 5 ms",
                           "Exited 1002"},
                  .created = 3},
        // An orphan procscope's wait reaped in the batch of its parent's end is
        // procscope's reaping, not one by the parent.
        OrderCase{.name = "AnOrphanReapedByProcscopeInTheSameBatchIsProcscopes",
                  .kernel = {.reapings = {{1003, vanished(1003, 9ms)}}},
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms), exited(1003, 1002, 3ms)},
                              {exited(1002, root, 5ms), waited(1003, self, 6ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1003", "Exited 1002", "Reparented 1003 to 1000",
                           "Reaped 1003 by 1000 at 6 ms"},
                  .created = 3},
        // A look found the parent a zombie before any report of its end: that is
        // its end, and the reaping of its own zombie child comes before it.
        OrderCase{.name = "AZombieFoundByALookIsAnEndAfterItsChildsReaping",
                  .kernel = {.reapings = {{1003, hung_up(1003, 9ms)}}},
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms), exited(1003, 1002, 3ms)},
                              {{t0 + 5ms, procscope::ProcessSeen{.pid = 1002, .parent = root,
                                                                 .activity = procfs::Activity::Zombie}},
                               waited(1002, root, 6ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1003", "Reaped 1003 by 1002 at 5 ms",
                           "Exited 1002 (no status)", "Reaped 1002 by 1001 at 6 ms"},
                  .created = 3},
        // A look found the zombie while its reaping waited for the report of its
        // end: the look is no report, and the reaping waits on for it (told on
        // the look, the report then came for a process gone, and made a new one).
        OrderCase{.name = "AReapingWaitsForTheReportAlsoPastALookThatFoundTheZombie",
                  .batches = {{created(1002, root, 1ms), hung_up(1002, 9ms)},
                              {{t0 + 6ms, procscope::ProcessSeen{.pid = 1002, .parent = root,
                                                                 .activity = procfs::Activity::Zombie}}},
                              {exited(1002, root, 5ms)}},
                  .told = {"Created 1002", "Exited 1002 (no status)", "Reaped 1002 by 1001 at 9 ms"},
                  .created = 2},
        // After an end, its children are looked at: where they went is told next.
        OrderCase{.name = "AnEndsChildrenAreLookedAtRightAfterIt",
                  .kernel = {.looks = {{1003, {reparented(1003, self, 6ms)}}}},
                  .batches = {{created(1002, root, 1ms), created(1003, 1002, 2ms), exited(1002, root, 5ms),
                               created(1004, root, 7ms)}},
                  .told = {"Created 1002", "Created 1003", "Exited 1002", "Created 1004", "Reparented 1003 to 1000"},
                  .created = 4},
        // A sampler reports no ends: its looks' word is told as it comes.
        OrderCase{.name = "ASamplersReapingIsToldAsItComes",
                  .follows_every_process = false,
                  .batches = {{created(1002, root, 1ms), vanished(1002, 9ms)}},
                  .told = {"Created 1002", "Reaped 1002 by 1001 (no status) at 9 ms"},
                  .created = 2}),
    [](const auto& info) { return info.param.name; });

TEST(OrderRules, AReportThatNeverComesIsWaitedForALittleOnly)
{
    Ordered run(true);
    run.feed({created(1002, root, 1ms), hung_up(1002, 9ms)});
    EXPECT_THAT(run.told(), ElementsAre("Created 1002"));
    run.order().tell_overdue(Clock::now());
    EXPECT_TRUE(run.order().holding()) << "told before it waited at all";
    run.order().tell_overdue(Clock::now() + CausalOrder::longest_wait);
    EXPECT_THAT(run.told(), ElementsAre("Created 1002", "Reaped 1002 by 1001 (no status) at 9 ms"));
    EXPECT_FALSE(run.order().holding());
}

// The connector sends the report of an end from the ending task, after its parent
// could reap it: on a loaded machine that task can wait over a second for a
// processor (a clean-clone run on two cores told cleavetree reapings with no
// status so). The report is still coming unless the connector says reports were lost.
TEST(OrderRules, AReportLateByMoreThanASecondIsStillWaitedFor)
{
    Ordered run(true);
    run.feed({created(1002, root, 1ms), hung_up(1002, 9ms)});
    run.order().tell_overdue(Clock::now() + 1500ms);
    EXPECT_THAT(run.told(), ElementsAre("Created 1002"));
    run.feed({exited(1002, root, 5ms)});
    EXPECT_THAT(run.told(), ElementsAre("Created 1002", "Exited 1002", "Reaped 1002 by 1001 at 9 ms"));
    EXPECT_FALSE(run.order().holding());
}

TEST(OrderRules, ReportsLostToAnOverflowAreNotWaitedFor)
{
    Ordered run(true);
    run.feed({created(1002, root, 1ms), hung_up(1002, 9ms), exited(1004, root, 8ms)});
    EXPECT_THAT(run.told(), ElementsAre("Created 1002"));
    run.feed({{t0 + 10ms, procscope::EventsLost{3}}});
    // The fork of 1004 and the end of 1002 may be among the lost: nothing waits for them.
    EXPECT_THAT(run.told(), ElementsAre("Created 1002", "Events lost", "Created 1004", "Exited 1004",
                                        "Reaped 1002 by 1001 (no status) at 9 ms"));
    EXPECT_FALSE(run.order().holding());
}

TEST(OrderRules, AtTheEndTheLastReportsAreWaitedForThenEverythingIsTold)
{
    Ordered run(true);
    run.kernel.last_reports = {exited(1002, root, 5ms)};
    run.feed({created(1002, root, 1ms), hung_up(1002, 9ms), exited(1004, root, 8ms)});
    EXPECT_THAT(run.told(), ElementsAre("Created 1002"));
    run.order().finish();
    // 1004's fork was never reported: its end is its first word.
    EXPECT_THAT(run.told(), ElementsAre("Created 1002", "Exited 1002", "Reaped 1002 by 1001 at 9 ms", "Created 1004",
                                        "Exited 1004"));
    EXPECT_FALSE(run.order().holding());
}

} // namespace
