// SPDX-License-Identifier: MIT
// The split screen's cursor on the tree, without a terminal: moves, folds, the
// focus, the filter and the search on canned rows, and the selection, folds and
// focus staying on their processes as rows come and go. And the signal target:
// what it refuses, and that a signal goes through its pidfd to the process it
// was opened for or to nobody.
#include "display/signal_target.h"
#include "display/tree_cursor.h"
#include "procfs/procfs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using procscope::CursorRow;
using procscope::ProcessIdentity;
using procscope::TreeCursor;
using testing::HasSubstr;

// A row of one process whose creation order is its pid, unless given.
CursorRow row(int depth, pid_t pid, std::string text, std::uint64_t order = 0)
{
    return {depth, {{pid, order == 0 ? static_cast<std::uint64_t>(pid) : order}}, std::move(text)};
}

// 1 alpha
//   2 beta
//     3 gamma
//     5 epsilon
//   4 delta
std::vector<CursorRow> five()
{
    return {row(0, 1, "1 alpha"), row(1, 2, "2 beta"), row(2, 3, "3 gamma"), row(2, 5, "5 epsilon"),
            row(1, 4, "4 delta")};
}

// What is shown, a word a row: a dot a level, the pid, "+N" for what a fold hides.
std::string shown(const TreeCursor& cursor)
{
    std::string text;
    for (const auto& item : cursor.shown()) {
        text += (text.empty() ? "" : " ") + std::string(static_cast<std::size_t>(item.depth), '.') +
                std::to_string(cursor.rows()[item.row].members.front().pid);
        if (item.hidden > 0)
            text += "+" + std::to_string(item.hidden);
    }
    return text;
}

pid_t selected(const TreeCursor& cursor)
{
    const CursorRow* row = cursor.selected_row();
    return row == nullptr ? 0 : row->members.front().pid;
}

struct CursorCase {
    std::string name;
    std::function<void(TreeCursor&)> steps; // after the five rows are set
    std::string shown;
    pid_t selected;
};

class TreeCursorCases : public testing::TestWithParam<CursorCase> {};

TEST_P(TreeCursorCases, ShowsAndSelects)
{
    TreeCursor cursor;
    cursor.set_rows(five());
    GetParam().steps(cursor);
    EXPECT_EQ(shown(cursor), GetParam().shown);
    EXPECT_EQ(selected(cursor), GetParam().selected);
}

const auto nothing = [](TreeCursor&) {};

INSTANTIATE_TEST_SUITE_P(
    Cursor, TreeCursorCases,
    testing::Values(
        // Moves.
        CursorCase{"StartsOnTheFirstRow", nothing, "1 .2 ..3 ..5 .4", 1},
        CursorCase{"MovesDown", [](TreeCursor& c) { c.move(2); }, "1 .2 ..3 ..5 .4", 3},
        CursorCase{"StopsAtTheLastRow", [](TreeCursor& c) { c.move(100); }, "1 .2 ..3 ..5 .4", 4},
        CursorCase{"StopsAtTheFirstRow", [](TreeCursor& c) { c.move(3), c.move(-100); }, "1 .2 ..3 ..5 .4", 1},
        CursorCase{"EndAndHome", [](TreeCursor& c) { c.to_last(), c.move(-1); }, "1 .2 ..3 ..5 .4", 5},
        CursorCase{"HomeAfterEnd", [](TreeCursor& c) { c.to_last(), c.to_first(); }, "1 .2 ..3 ..5 .4", 1},
        // Folds: the selected row's subtree, counted in processes.
        CursorCase{"FoldHidesTheSubtree", [](TreeCursor& c) { c.move(1), c.fold(); }, "1 .2+2 .4", 2},
        CursorCase{"FoldOfTheTopHidesAll", [](TreeCursor& c) { c.fold(); }, "1+4", 1},
        CursorCase{"MovesSkipWhatIsFolded", [](TreeCursor& c) { c.move(1), c.fold(), c.move(1); }, "1 .2+2 .4", 4},
        CursorCase{"UnfoldShowsItAgain", [](TreeCursor& c) { c.move(1), c.fold(), c.unfold(); }, "1 .2 ..3 ..5 .4", 2},
        CursorCase{"SpaceSwitches", [](TreeCursor& c) { c.move(1), c.toggle_fold(); }, "1 .2+2 .4", 2},
        CursorCase{"SpaceTwiceIsNoFold", [](TreeCursor& c) { c.move(1), c.toggle_fold(), c.toggle_fold(); },
                   "1 .2 ..3 ..5 .4", 2},
        CursorCase{"ALeafDoesNotFold", [](TreeCursor& c) { c.move(2), c.fold(); }, "1 .2 ..3 ..5 .4", 3},
        CursorCase{"FoldsNest", [](TreeCursor& c) { c.move(1), c.fold(), c.to_first(), c.fold(), c.unfold(); },
                   "1 .2+2 .4", 1},
        // Focus: the selected process's subtree from depth 0, and back.
        CursorCase{"FocusShowsTheSubtree", [](TreeCursor& c) { c.move(1), c.toggle_focus(); }, "2 .3 .5", 2},
        CursorCase{"MovesStayInTheFocus", [](TreeCursor& c) { c.move(1), c.toggle_focus(), c.move(100); }, "2 .3 .5", 5},
        CursorCase{"FocusBackKeepsTheSelection",
                   [](TreeCursor& c) { c.move(1), c.toggle_focus(), c.move(1), c.toggle_focus(); },
                   "1 .2 ..3 ..5 .4", 3},
        CursorCase{"FocusOnALeaf", [](TreeCursor& c) { c.to_last(), c.toggle_focus(); }, "4", 4},
        // Filter: matching rows with the rows above them; case ignored.
        CursorCase{"FilterKeepsTheWayDown", [](TreeCursor& c) { c.set_filter("GAMMA"); }, "1 .2 ..3", 1},
        CursorCase{"FilterOfASiblingBranch", [](TreeCursor& c) { c.set_filter("delta"); }, "1 .4", 1},
        CursorCase{"FilterMovesAHiddenSelectionUp", [](TreeCursor& c) { c.move(3), c.set_filter("delta"); }, "1 .4", 1},
        CursorCase{"FilterThatMatchesNothing", [](TreeCursor& c) { c.set_filter("zeta"); }, "", 0},
        CursorCase{"EmptyFilterShowsAll", [](TreeCursor& c) { c.set_filter("delta"), c.set_filter(""); },
                   "1 .2 ..3 ..5 .4", 1},
        CursorCase{"FilterInsideAFocus", [](TreeCursor& c) { c.move(1), c.toggle_focus(), c.set_filter("eps"); },
                   "2 .5", 2},
        CursorCase{"AFoldCountsOnlyWhatTheFilterKeeps",
                   [](TreeCursor& c) { c.set_filter("eps"), c.move(1), c.fold(); }, "1 .2+1", 2},
        // Search: the first shown row from the selection on, round at the end.
        CursorCase{"SearchFindsARow", [](TreeCursor& c) { EXPECT_TRUE(c.search("delta", false)); }, "1 .2 ..3 ..5 .4", 4},
        CursorCase{"SearchTakesTheSelectedRowFirst", [](TreeCursor& c) { EXPECT_TRUE(c.search("a", false)); },
                   "1 .2 ..3 ..5 .4", 1},
        CursorCase{"SearchAgainGoesOn", [](TreeCursor& c) { c.search("a", false), c.search("a", true); },
                   "1 .2 ..3 ..5 .4", 2},
        CursorCase{"SearchGoesRound", [](TreeCursor& c) { c.to_last(), c.search("beta", true); }, "1 .2 ..3 ..5 .4", 2},
        CursorCase{"SearchWithoutAMatchStays", [](TreeCursor& c) { c.move(2); EXPECT_FALSE(c.search("zeta", true)); },
                   "1 .2 ..3 ..5 .4", 3},
        CursorCase{"SearchSkipsWhatIsFolded", [](TreeCursor& c) { c.move(1), c.fold(), c.search("gamma", true); },
                   "1 .2+2 .4", 2}),
    [](const testing::TestParamInfo<CursorCase>& info) { return info.param.name; });

// --- Rows come and go -------------------------------------------------------------------

struct ChangeCase {
    std::string name;
    std::function<void(TreeCursor&)> before; // on the five rows
    std::vector<CursorRow> after;            // the rows then set
    std::string shown;
    pid_t selected;
};

class TreeCursorChanges : public testing::TestWithParam<ChangeCase> {};

TEST_P(TreeCursorChanges, FollowTheirProcesses)
{
    TreeCursor cursor;
    cursor.set_rows(five());
    GetParam().before(cursor);
    cursor.set_rows(GetParam().after);
    EXPECT_EQ(shown(cursor), GetParam().shown);
    EXPECT_EQ(selected(cursor), GetParam().selected);
}

INSTANTIATE_TEST_SUITE_P(
    Cursor, TreeCursorChanges,
    testing::Values(
        // The selection is its process's, not its row number's.
        ChangeCase{"StaysWhenRowsAboveGo", [](TreeCursor& c) { c.move(3); },
                   {row(0, 1, "1 alpha"), row(1, 5, "5 epsilon"), row(1, 4, "4 delta")}, "1 .5 .4", 5},
        ChangeCase{"StaysWhenRowsComeAbove", [](TreeCursor& c) { c.move(2); },
                   {row(0, 7, "7 new"), row(0, 1, "1 alpha"), row(1, 2, "2 beta"), row(2, 3, "3 gamma")},
                   "7 1 .2 ..3", 3},
        ChangeCase{"GoesToTheRowAboveWhenItsProcessGoes", [](TreeCursor& c) { c.move(3); },
                   {row(0, 1, "1 alpha"), row(1, 2, "2 beta"), row(2, 3, "3 gamma"), row(1, 4, "4 delta")},
                   "1 .2 ..3 .4", 3},
        // A pid handed to a new process (a later creation order) is not the selected one.
        ChangeCase{"AReusedPidIsAnotherProcess", [](TreeCursor& c) { c.move(2); },
                   {row(0, 1, "1 alpha"), row(1, 2, "2 beta"), row(1, 3, "3 new", 99)}, "1 .2 .3", 2},
        ChangeCase{"FindsItInAFoldedRow", [](TreeCursor& c) { c.move(3); },
                   {row(0, 1, "1 alpha"), row(1, 2, "2 beta"),
                    CursorRow{2, {{3, 3}, {5, 5}}, "2*[gamma]"}, row(1, 4, "4 delta")},
                   "1 .2 ..3 .4", 3},
        ChangeCase{"AFoldStaysOnItsProcess", [](TreeCursor& c) { c.move(1), c.fold(); },
                   {row(0, 7, "7 new"), row(0, 1, "1 alpha"), row(1, 2, "2 beta"), row(2, 3, "3 gamma"),
                    row(2, 8, "8 theta")},
                   "7 1 .2+2", 2},
        ChangeCase{"AFoldOfAGoneProcessIsDropped",
                   [](TreeCursor& c) { c.move(1), c.fold(); },
                   {row(0, 1, "1 alpha"), row(1, 2, "2 beta", 50), row(2, 3, "3 gamma")}, "1 .2 ..3", 1},
        ChangeCase{"AFocusStaysOnItsProcess", [](TreeCursor& c) { c.move(1), c.toggle_focus(); },
                   {row(0, 1, "1 alpha"), row(1, 4, "4 delta"), row(1, 2, "2 beta"), row(2, 9, "9 iota")},
                   "2 .9", 2},
        ChangeCase{"AFocusOfAGoneProcessShowsAll", [](TreeCursor& c) { c.move(1), c.toggle_focus(); },
                   {row(0, 1, "1 alpha"), row(1, 4, "4 delta")}, "1 .4", 1},
        ChangeCase{"AFocusAskedForBeforeItsRowComes", [](TreeCursor& c) { c.focus_on(8); },
                   {row(0, 1, "1 alpha"), row(1, 8, "8 theta"), row(2, 9, "9 iota"), row(1, 4, "4 delta")},
                   "8 .9", 8},
        ChangeCase{"AFilterHoldsForNewRows", [](TreeCursor& c) { c.set_filter("eta"); },
                   {row(0, 1, "1 alpha"), row(1, 2, "2 beta"), row(1, 8, "8 theta"), row(1, 4, "4 delta")},
                   "1 .2 .8", 1}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(TreeCursor, AFocusAskedForShowsAllUntilItsRowComes)
{
    TreeCursor cursor;
    cursor.set_rows(five());
    cursor.focus_on(8);
    EXPECT_EQ(shown(cursor), "1 .2 ..3 ..5 .4");
    EXPECT_FALSE(cursor.focus());
}

TEST(TreeCursor, NoRowsNoSelection)
{
    TreeCursor cursor;
    cursor.set_rows({});
    cursor.move(1), cursor.fold(), cursor.toggle_focus(), cursor.to_last();
    EXPECT_EQ(cursor.selected(), std::nullopt);
    EXPECT_EQ(cursor.selected_row(), nullptr);
    EXPECT_FALSE(cursor.search("x", true));
}

// A chain thousands deep, as a fork chain makes: the filter keeps every row on
// the way down to its match, and a fold in the middle hides all below it.
TEST(TreeCursor, ADeepChainFoldsAndFilters)
{
    std::vector<CursorRow> rows;
    constexpr int depth = 20000;
    for (int i = 0; i < depth; ++i)
        rows.push_back(row(i, 100 + i, "p" + std::to_string(i)));
    TreeCursor cursor;
    cursor.set_rows(rows);
    cursor.set_filter("p19999");
    EXPECT_EQ(cursor.shown().size(), static_cast<std::size_t>(depth));
    cursor.set_filter("");
    cursor.move(depth / 2);
    cursor.fold();
    EXPECT_EQ(cursor.shown().size(), static_cast<std::size_t>(depth / 2 + 1));
    EXPECT_EQ(cursor.shown().back().hidden, static_cast<std::size_t>(depth / 2 - 1));
}

// --- The signal target --------------------------------------------------------------------

using procscope::SignalCandidate;
using procscope::SignalTarget;

// A child of the test's own that waits for a signal; the test reaps it, and a
// child left unreaped at the end is reported (then killed, so that nothing
// outlives the test).
class Sleeper {
public:
    Sleeper()
    {
        pid_ = fork();
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~Sleeper()
    {
        if (pid_ > 0 && !reaped_) {
            ADD_FAILURE() << "child " << pid_ << " was left for the fixture to kill";
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::uint64_t start() const
    {
        const auto stat = procfs::read_stat(pid_);
        return stat ? stat->start_time : 0;
    }
    // Reaps it; its wait status.
    int reap()
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        reaped_ = true;
        return status;
    }
    // Waits until it has ended (a zombie), with a deadline, without reaping it.
    bool wait_ended()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(SignalTarget, RefusesWhatIsNotTheRunsLiveProcess)
{
    Sleeper child;
    ASSERT_GT(child.pid(), 0) << "fork";
    const std::uint64_t start = child.start();
    ASSERT_NE(start, 0u) << "no /proc stat for " << child.pid();
    struct Refused {
        std::string name;
        SignalCandidate candidate;
        std::string why;
    };
    const pid_t self = getpid();
    const Refused cases[] = {
        {"procscope itself", {self, procfs::read_stat(self)->start_time, false, "procscope"}, "procscope's own"},
        {"procscope's front", {getppid(), std::nullopt, false, "front"}, "procscope's own"},
        {"an ended process", {child.pid(), start, true, "child"}, "has ended"},
        {"a start not known", {child.pid(), std::nullopt, false, "child"}, "is not known"},
        // The tracker's process started at another moment: the pid is another's now.
        {"a reused pid", {child.pid(), start + 1, false, "child"}, "names another process"},
        {"a pid nobody has", {0x3ffffff, start, false, "gone"}, "names another process"},
    };
    for (const auto& refused : cases) {
        const auto opened = SignalTarget::open(refused.candidate, self, getppid());
        EXPECT_FALSE(opened.target) << refused.name;
        EXPECT_THAT(opened.refusal, HasSubstr(refused.why)) << refused.name;
        EXPECT_THAT(opened.refusal, HasSubstr("no signal sent")) << refused.name;
    }
    // None of them reached the child: it is still waiting.
    const auto stat = procfs::read_stat(child.pid());
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->state, 'Z');
    kill(child.pid(), SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(child.reap()));
}

TEST(SignalTarget, SendsToItsProcessAndToNobodyOnceItHasEnded)
{
    Sleeper child;
    ASSERT_GT(child.pid(), 0) << "fork";
    auto opened = SignalTarget::open({child.pid(), child.start(), false, "child"}, getpid(), getppid());
    ASSERT_TRUE(opened.target) << opened.refusal;
    EXPECT_EQ(opened.target->send(SIGUSR1), "sent SIGUSR1 to " + std::to_string(child.pid()) + " child");
    // Ended and not yet reaped, a zombie takes a signal without a word: the
    // target says it has ended instead.
    ASSERT_TRUE(child.wait_ended());
    EXPECT_THAT(opened.target->send(SIGTERM), HasSubstr("no signal sent: " + std::to_string(child.pid()) + " child has ended"));
    const int status = child.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    // Reaped, its pid free for another: still nobody.
    EXPECT_THAT(opened.target->send(SIGTERM), HasSubstr("no signal sent: " + std::to_string(child.pid()) + " child has ended"));
}

TEST(SignalTarget, ListsSigkillAmongItsChoices)
{
    const auto choices = procscope::signal_choices();
    EXPECT_TRUE(std::any_of(choices.begin(), choices.end(), [](const auto& c) { return c.number == SIGKILL; }));
    EXPECT_EQ(choices.front().number, SIGTERM);
    EXPECT_LE(choices.size(), 9u) << "the screen chooses them with the keys 1 to 9";
}

} // namespace
