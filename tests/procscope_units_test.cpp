// procscope's pure parts: its command line, the output filter and the tree rows.
#include "options.h"
#include "output_text.h"
#include "view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using procfs::Activity;
using procscope::TrackedProcess;
using testing::ElementsAre;

// --- Command line -----------------------------------------------------------------------

struct ArgumentsCase {
    std::string name;
    std::vector<std::string> arguments;
    bool runs;
    bool log;
    std::vector<std::string> command;
    int exit_code;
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
    testing::Values(ArgumentsCase{"Command", {"cleavepair"}, true, false, {"cleavepair"}, 0},
                    ArgumentsCase{"Log", {"--log", "cleavetree"}, true, true, {"cleavetree"}, 0},
                    // Options after the command belong to the command.
                    ArgumentsCase{"CommandOptions", {"ls", "--log", "-l"}, true, false, {"ls", "--log", "-l"}, 0},
                    ArgumentsCase{"DoubleDash", {"--log", "--", "--odd-name"}, true, true, {"--odd-name"}, 0},
                    ArgumentsCase{"Help", {"--help"}, false, false, {}, 0},
                    ArgumentsCase{"NoCommand", {"--log"}, false, false, {}, 2},
                    ArgumentsCase{"Nothing", {}, false, false, {}, 2},
                    ArgumentsCase{"UnknownOption", {"--fast", "x"}, false, false, {}, 2}),
    [](const auto& info) { return info.param.name; });

// --- What the command wrote --------------------------------------------------------------

TEST(OutputText, KeepsLinesAcrossChunksAndDropsTerminalControls)
{
    procscope::OutputText text;
    EXPECT_THAT(text.add("This is the par"), testing::IsEmpty());
    EXPECT_EQ(text.partial(), "This is the par");
    EXPECT_THAT(text.add("ent process!\r\n\x1b[1mbold\x1b[0m\tx\n"),
                ElementsAre("This is the parent process!", "bold    x"));
    EXPECT_THAT(text.add("ab\bc\x1b]0;title\a\n"), ElementsAre("ac"));
    EXPECT_THAT(text.add("no newline"), testing::IsEmpty());
    EXPECT_EQ(text.take_partial(), "no newline");
    EXPECT_EQ(text.partial(), "");
}

// --- The tree ------------------------------------------------------------------------------

class TreeRows : public testing::Test {
protected:
    void add(pid_t pid, pid_t ppid, Activity activity = Activity::Paused, long threads = 1)
    {
        TrackedProcess p;
        p.pid = pid;
        p.ppid = ppid;
        p.name = "demo";
        p.order = order_++;
        p.activity = activity;
        p.threads = threads;
        processes_[pid] = p;
    }

    std::vector<std::string> rendered(bool fold) const
    {
        std::vector<std::string> lines;
        for (const auto& row : procscope::tree_rows(processes_, fold))
            lines.push_back(std::string(2 * static_cast<std::size_t>(row.depth), ' ') + procscope::row_text(row));
        return lines;
    }

    std::map<pid_t, TrackedProcess> processes_;
    std::uint64_t order_ = 0;
};

TEST_F(TreeRows, ChildrenFollowTheirParentInCreationOrder)
{
    add(100, 1);
    add(300, 100); // a higher pid made first: creation order, not pid order
    add(200, 100, Activity::Zombie);
    add(301, 300, Activity::Waiting);
    EXPECT_THAT(rendered(false), ElementsAre("100 demo  paused, reading input", "  300 demo  paused, reading input",
                                             "    301 demo  waiting for a child",
                                             "  200 demo  zombie: ended, not yet reaped by its parent"));
}

TEST_F(TreeRows, AdoptedOrphansStandBesideTheCommand)
{
    add(100, 1);
    add(150, 7);
    processes_[150].adopted = true;
    EXPECT_THAT(rendered(false),
                ElementsAre("100 demo  paused, reading input", "150 demo  paused, reading input  (adopted)"));
}

TEST_F(TreeRows, FoldingJoinsOnlyIdenticalSiblingSubtrees)
{
    add(100, 1);
    for (pid_t child = 101; child <= 103; ++child)
        add(child, 100);      // three alike leaves
    add(104, 100);            // a fourth with a child of its own: not alike
    add(105, 104);
    add(106, 100, Activity::Zombie); // a different state: not alike
    EXPECT_EQ(rendered(false).size(), 7u);
    EXPECT_THAT(rendered(true), ElementsAre("100 demo  paused, reading input", "  3*[demo]  paused, reading input",
                                            "  104 demo  paused, reading input", "    105 demo  paused, reading input",
                                            "  106 demo  zombie: ended, not yet reaped by its parent"));
}

TEST_F(TreeRows, ThreadsAreCountedByWhatTheyDo)
{
    add(100, 1, Activity::Blocked, 101);
    processes_[100].thread_activities = {{Activity::Sleeping, 100}, {Activity::Blocked, 1}};
    EXPECT_THAT(rendered(false), ElementsAre("100 demo  blocked, 101 threads (100 sleeping, 1 blocked)"));
}

} // namespace
