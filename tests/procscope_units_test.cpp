// procscope's parts that need no running process: its command line, the output
// renderer, the tracker's bookkeeping on canned events, and the tree rows.
#include "display/line_renderer.h"
#include "options.h"
#include "tracker.h"
#include "view.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using procfs::Activity;
using procscope::Change;
using procscope::ChangeKind;
using procscope::Clock;
using procscope::Event;
using procscope::Tracker;
using testing::ElementsAre;
using testing::IsEmpty;

// --- Command line -----------------------------------------------------------------------

struct ArgumentsCase {
    std::string name;
    std::vector<std::string> arguments;
    bool runs = false;
    bool log = false;
    std::vector<std::string> command{};
    int exit_code = 0;

    friend void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }
};

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, AreParsed)
{
    const auto& param = GetParam();
    const auto parsed = procscope::parse_arguments(param.arguments);
    ASSERT_EQ(parsed.settings.has_value(), param.runs) << parsed.message;
    if (param.runs) {
        EXPECT_EQ(parsed.settings->log, param.log);
        EXPECT_EQ(parsed.settings->command, param.command);
    } else {
        EXPECT_EQ(parsed.exit_code, param.exit_code);
        EXPECT_THAT(parsed.message, testing::HasSubstr("usage: procscope"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, Arguments,
    testing::Values(ArgumentsCase{.name = "Command", .arguments = {"cleavepair"}, .runs = true, .command = {"cleavepair"}},
                    ArgumentsCase{.name = "Log", .arguments = {"--log", "cleavetree"}, .runs = true, .log = true, .command = {"cleavetree"}},
                    // Options after the command belong to the command.
                    ArgumentsCase{.name = "CommandOptions", .arguments = {"ls", "--log", "-l"}, .runs = true, .command = {"ls", "--log", "-l"}},
                    ArgumentsCase{.name = "DoubleDash", .arguments = {"--log", "--", "--odd-name"}, .runs = true, .log = true, .command = {"--odd-name"}},
                    ArgumentsCase{.name = "Help", .arguments = {"--help"}},
                    ArgumentsCase{.name = "NoCommand", .arguments = {"--log"}, .exit_code = 2},
                    ArgumentsCase{.name = "Nothing", .arguments = {}, .exit_code = 2},
                    ArgumentsCase{.name = "UnknownOption", .arguments = {"--fast", "x"}, .exit_code = 2}),
    [](const auto& info) { return info.param.name; });

// --- What the command wrote --------------------------------------------------------------

TEST(LineRenderer, KeepsLinesAcrossChunksAndDropsTerminalControls)
{
    procscope::LineRenderer text;
    EXPECT_THAT(text.add("This is the par"), IsEmpty());
    EXPECT_EQ(text.partial(), "This is the par");
    EXPECT_THAT(text.add("ent process!\r\n\x1b[1mbold\x1b[0m\tx\n"),
                ElementsAre("This is the parent process!", "bold    x"));
    EXPECT_THAT(text.add("ab\bc\x1b]0;title\a\n"), ElementsAre("ac"));
    EXPECT_THAT(text.add("no newline"), IsEmpty());
    EXPECT_EQ(text.take_partial(), "no newline");
    EXPECT_EQ(text.partial(), "");
}

// --- The tracker's books, on canned events --------------------------------------------------

constexpr pid_t self = 1000; // procscope
constexpr pid_t root = 1001; // the command

Event created(pid_t pid, pid_t parent) { return {Clock::now(), procscope::ProcessCreated{pid, parent}}; }
Event thread_created(pid_t tid, pid_t process) { return {Clock::now(), procscope::ThreadCreated{tid, process}}; }
Event thread_ended(pid_t tid, pid_t process) { return {Clock::now(), procscope::ThreadEnded{tid, process}}; }
Event ran(pid_t pid, std::string name) { return {Clock::now(), procscope::ProgramRun{pid, std::move(name)}}; }
Event exited(pid_t pid, int code, pid_t parent) { return {Clock::now(), procscope::ProcessExited{pid, code << 8, parent}}; }
Event reaped(pid_t pid, pid_t by, int code) { return {Clock::now(), procscope::ProcessReaped{pid, by, code << 8}}; }
Event vanished(pid_t pid) { return {Clock::now(), procscope::ProcessVanished{pid}}; }
Event reparented(pid_t pid, pid_t parent) { return {Clock::now(), procscope::ParentChanged{pid, parent}}; }
Event seen(pid_t pid, pid_t parent, std::string name, Activity activity)
{
    return {Clock::now(), procscope::ProcessSeen{.pid = pid, .parent = parent, .name = std::move(name), .activity = activity}};
}

// A tracker of a run whose command is root, fed events; what it said of them in words.
struct Books {
    Tracker tracker{self};
    std::vector<std::string> words;

    Books() { feed({}); }
    void feed(const std::vector<Event>& events)
    {
        std::vector<Change> changes;
        if (tracker.root() == 0)
            tracker.started(root, "demo", Clock::now(), changes);
        for (const auto& event : events)
            tracker.apply(event, changes);
        for (const auto& change : changes) {
            if (const auto text = procscope::change_in_words(change, self))
                words.push_back(*text);
        }
    }
    std::vector<std::string> rows() const
    {
        std::vector<std::string> lines;
        for (const auto& row : procscope::tree_rows(tracker, false))
            lines.push_back(procscope::indentation(row.depth) + procscope::row_text(row));
        return lines;
    }
};

struct ExpectedTally {
    std::size_t created = 0;
    std::size_t alive = 0;
    std::size_t zombies = 0;
    std::size_t ended = 0;
    std::size_t adopted = 0;
    std::size_t most_alive = 0;
    std::size_t threads_created = 0;
    std::size_t zombies_seen = 0;
};

struct BooksCase {
    std::string name;
    std::vector<Event> events;
    ExpectedTally tally;
    std::vector<std::string> rows;  // the tree after the events
    std::vector<std::string> words; // what was said of them, in order

    friend void PrintTo(const BooksCase& c, std::ostream* os) { *os << c.name; }
};

class TrackerBooks : public testing::TestWithParam<BooksCase> {};

TEST_P(TrackerBooks, KeepTheRunsFacts)
{
    Books books;
    books.feed(GetParam().events);
    const auto& t = books.tracker.tally();
    const auto& want = GetParam().tally;
    EXPECT_EQ(t.created, want.created);
    EXPECT_EQ(t.alive, want.alive);
    EXPECT_EQ(t.zombies, want.zombies);
    EXPECT_EQ(t.ended, want.ended);
    EXPECT_EQ(t.adopted, want.adopted);
    EXPECT_EQ(t.most_alive, want.most_alive);
    EXPECT_EQ(t.threads_created, want.threads_created);
    EXPECT_EQ(t.zombies_seen, want.zombies_seen);
    EXPECT_EQ(books.rows(), GetParam().rows);
    EXPECT_EQ(books.words, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, TrackerBooks,
    testing::Values(
        BooksCase{.name = "ForkThenExitReapedByTheParent",
                  .events = {created(1002, root), exited(1002, 0, root), reaped(1002, root, 0)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0, a zombie until its parent 1001 reaps it",
                            "1002 demo: ended with status 0, reaped by its parent 1001"}},
        BooksCase{.name = "ZombieStaysUntilItsParentReapsIt",
                  .events = {created(1002, root), exited(1002, 3, root)},
                  .tally = {.created = 2, .alive = 1, .zombies = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running", "  1002 demo  zombie: ended, not yet reaped by its parent"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 3, a zombie until its parent 1001 reaps it"}},
        BooksCase{.name = "OrphanAdoptedThenReapedByProcscope",
                  .events = {created(1002, root), reaped(root, self, 0), reparented(1002, self),
                             reaped(1002, self, 0)},
                  .tally = {.created = 2, .ended = 2, .adopted = 1, .most_alive = 2},
                  .rows = {},
                  .words = {"1002 demo: created by 1001", "1001 demo: ended with status 0, reaped by procscope",
                            "1002 demo: adopted by procscope (its parent 1001 ended)",
                            "1002 demo: ended with status 0, reaped by procscope"}},
        BooksCase{.name = "OrphanReapedByProcscopeWithoutAReportOfItsAdoption",
                  .events = {created(1002, root), reaped(1002, self, 0)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .adopted = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: adopted by procscope (its parent 1001 ended)",
                            "1002 demo: ended with status 0, reaped by procscope"}},
        BooksCase{.name = "ChangeOfParentToAnotherReaperIsShown",
                  .events = {created(1002, root), created(1003, 1002), created(1004, 1003), exited(1003, 0, 1002),
                             reaped(1003, 1002, 0), seen(1004, 1002, "demo", Activity::Sleeping)},
                  .tally = {.created = 4, .alive = 3, .ended = 1, .most_alive = 4, .zombies_seen = 1},
                  .rows = {"1001 demo  running", "  1002 demo  running", "    1004 demo  sleeping"},
                  .words = {"1002 demo: created by 1001", "1003 demo: created by 1002", "1004 demo: created by 1003",
                            "1003 demo: ended with status 0, a zombie until its parent 1002 reaps it",
                            "1003 demo: ended with status 0, reaped by its parent 1002",
                            "1004 demo: taken over by 1002 (its parent 1003 ended)"}},
        BooksCase{.name = "ThreadCreatedAndEndedIsNoProcess",
                  .events = {thread_created(1005, root), thread_ended(1005, root)},
                  .tally = {.created = 1, .alive = 1, .most_alive = 1, .threads_created = 1},
                  .rows = {"1001 demo  running"},
                  .words = {}},
        BooksCase{.name = "ExecRenames",
                  .events = {created(1002, root), ran(1002, "true"), exited(1002, 0, root), vanished(1002)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 true: ran a new program",
                            "1002 true: ended with status 0, a zombie until its parent 1001 reaps it",
                            "1002 true: ended with status 0, reaped by its parent 1001"}},
        BooksCase{.name = "EndSeenBeforeItsForkIsCountedOnce",
                  .events = {exited(1002, 0, root), reaped(1002, root, 0), created(1002, root)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0, a zombie until its parent 1001 reaps it",
                            "1002 demo: ended with status 0, reaped by its parent 1001"}},
        BooksCase{.name = "MostAliveCountsOnlyWhatIsAliveTogether",
                  .events = {created(1002, root), reaped(1002, root, 0), created(1003, root), reaped(1003, root, 0),
                             created(1004, root), reaped(1004, root, 0)},
                  .tally = {.created = 4, .alive = 1, .ended = 3, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 0, reaped by its parent 1001",
                            "1003 demo: created by 1001", "1003 demo: ended with status 0, reaped by its parent 1001",
                            "1004 demo: created by 1001", "1004 demo: ended with status 0, reaped by its parent 1001"}}),
    [](const auto& info) { return info.param.name; });

TEST(TrackerBooks, ACommandKilledBySignalEndsWithItsWords)
{
    Books books;
    std::vector<Change> changes;
    books.tracker.apply({Clock::now(), procscope::ProcessReaped{root, self, SIGKILL}}, changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(procscope::change_in_words(changes[0], self), "1001 demo: killed by signal 9, reaped by procscope");
    EXPECT_EQ(books.tracker.command_status(), SIGKILL);
}

TEST(TrackerBooks, EveryChangeMovesTheVersionOn)
{
    // A display redraws when the version moved: a change of parent alone must move it.
    Books books;
    books.feed({created(1002, root), created(1003, 1002)});
    const auto before = books.tracker.version();
    books.feed({reparented(1003, 4242)});
    EXPECT_GT(books.tracker.version(), before);
    EXPECT_GT(books.tracker.find(1003)->version, before);
    EXPECT_EQ(books.tracker.find(1003)->parent, 4242);
}

// --- The tree ------------------------------------------------------------------------------

class TreeRows : public testing::Test {
protected:
    void add(pid_t pid, pid_t parent, Activity activity = Activity::Paused) { books_.feed({created(pid, parent), seen(pid, parent, "demo", activity)}); }
    std::vector<std::string> rendered(bool fold) const
    {
        std::vector<std::string> lines;
        for (const auto& row : procscope::tree_rows(books_.tracker, fold))
            lines.push_back(procscope::indentation(row.depth) + procscope::row_text(row));
        return lines;
    }
    Books books_;
};

TEST_F(TreeRows, ChildrenFollowTheirParentInCreationOrder)
{
    books_.feed({seen(root, self, "demo", Activity::Paused)});
    add(1300, root); // a higher pid made first: creation order, not pid order
    add(1200, root, Activity::Zombie);
    add(1301, 1300, Activity::Waiting);
    EXPECT_THAT(rendered(false), ElementsAre("1001 demo  paused, reading input", "  1300 demo  paused, reading input",
                                             "    1301 demo  waiting for a child",
                                             "  1200 demo  zombie: ended, not yet reaped by its parent"));
}

TEST_F(TreeRows, AdoptedOrphansStandBesideTheCommand)
{
    books_.feed({seen(root, self, "demo", Activity::Paused)});
    add(1150, root);
    books_.feed({reparented(1150, self)});
    EXPECT_THAT(rendered(false),
                ElementsAre("1001 demo  paused, reading input", "1150 demo  paused, reading input  (adopted)"));
}

TEST_F(TreeRows, FoldingJoinsOnlyIdenticalSiblingSubtrees)
{
    books_.feed({seen(root, self, "demo", Activity::Paused)});
    for (pid_t child = 1101; child <= 1103; ++child)
        add(child, root);        // three alike leaves
    add(1104, root);             // a fourth with a child of its own: not alike
    add(1105, 1104);
    add(1106, root, Activity::Zombie); // a different state: not alike
    EXPECT_EQ(rendered(false).size(), 7u);
    EXPECT_THAT(rendered(true), ElementsAre("1001 demo  paused, reading input", "  3*[demo]  paused, reading input",
                                            "  1104 demo  paused, reading input", "    1105 demo  paused, reading input",
                                            "  1106 demo  zombie: ended, not yet reaped by its parent"));
}

TEST_F(TreeRows, ThreadsAreCountedByWhatTheyDo)
{
    auto event = seen(root, self, "demo", Activity::Locked);
    std::get<procscope::ProcessSeen>(event.what).threads = {{Activity::Sleeping, 100}, {Activity::Locked, 1}};
    books_.feed({event});
    EXPECT_THAT(rendered(false),
                ElementsAre("1001 demo  waiting on a lock or a thread join, 101 threads (100 sleeping, 1 on a lock or join)"));
}

TEST_F(TreeRows, ADeepChainFoldsWithShortRows)
{
    // A chain 3000 deep: every level is a row, and the indentation stops growing
    // past a depth, so that the rows stay short.
    pid_t parent = root;
    std::vector<Event> events;
    for (pid_t pid = 2000; pid < 5000; ++pid) {
        events.push_back(created(pid, parent));
        parent = pid;
    }
    books_.feed(events);
    const auto rows = procscope::tree_rows(books_.tracker, true);
    ASSERT_EQ(rows.size(), 3001u);
    EXPECT_EQ(rows.back().depth, 3000);
    EXPECT_LT(procscope::indentation(3000).size(), 100u);
}

} // namespace
