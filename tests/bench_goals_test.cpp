// SPDX-License-Identifier: MIT
// The page a short benchmark run wrote (BENCH_RESULTS names it): every goal the
// project holds procscope to has a row in the lead table with its verdict, met
// or missed, or the page says why it was not measured.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The fields are matched in two ways. row and goal are pasted into a regular expression, so their
// literal dots, parentheses and asterisks need escaping; not_measured and or_not_measured are
// searched for as plain text and must be written just as the page has them.
struct GoalCase {
    std::string name;
    std::string row;          // a regular expression for the lead row, up to its value
    std::string goal;         // the goal as the row states it
    std::string not_measured; // what a "Not measured" note names when the row could not be measured
    std::string or_not_measured{}; // another note that stands for it (the source itself refused), if any
};

// Gives an empty string when the variable is unset and when the file cannot be opened or is empty;
// the test turns each of these into a failure.
std::string results()
{
    const char* path = std::getenv("BENCH_RESULTS");
    if (!path)
        return {};
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class EveryGoal : public testing::TestWithParam<GoalCase> {};

TEST_P(EveryGoal, HasItsVerdictOrSaysWhyNot)
{
    const auto& c = GetParam();
    const std::string page = results();
    // Without a page there is nothing to judge, so the test stops here. The ?: with no middle
    // operand is a GNU extension that gives the variable's value, or "unset" where there is none.
    ASSERT_FALSE(page.empty()) << "no results page in BENCH_RESULTS (" << (std::getenv("BENCH_RESULTS") ?: "unset") << ")";
    // The newlines at both ends make the match one whole table row: the row's title, a cell with
    // the value, and a cell ending in the goal and its verdict, such as "at most 2.00 s: met".
    // [^|\n] keeps each part within its own cell. A missed goal matches as well, since the test
    // asks for a verdict to be stated, not for it to be good.
    const std::regex verdict("\\n\\| " + c.row + " \\| [^|\\n]+ \\| [^|\\n]*" + c.goal + ": (met|\\*\\*missed\\*\\*) \\|\\n");
    const auto noted = [&](const std::string& what) {
        // An empty name must be refused first: the search would otherwise be for the bare "*Not
        // measured: ", and any note on the page would excuse the case.
        return !what.empty() && page.find("*Not measured: " + what) != std::string::npos;
    };
    const bool skipped = noted(c.not_measured) || noted(c.or_not_measured);
    EXPECT_TRUE(std::regex_search(page, verdict) || skipped)
        << "no lead row /" << c.row << "/ with \"" << c.goal << ": met\" or \"missed\", and no note that "
        << c.not_measured << " was not measured";
}

// The dots are escaped because the goals go into the regular expression, where a bare one would
// match any character. The text must run right up to the colon before the verdict, though other
// words may stand ahead of it in the cell.
const std::string connector_goal = "wall at most 1\\.10, CPU at most 1\\.05";
const std::string ptrace_goal = "wall at most 1\\.30";
const std::string steady_goal = "at most 0\\.13";
const std::string teardown_goal = "at most 2\\.00 s";

// workload is inserted as a pattern, not as plain text, so it may hold parts such as [0-9]+ for
// counts that differ from run to run.
std::string connector_on(const std::string& workload)
{
    return "`procscope --events=connector` on " + workload + ", input at end of file, against alone, paired: wall \\(CPU\\)";
}

// Each case becomes a test named by its first field, so the names must be unique and made of
// letters, digits and underscores. Counts that depend on the run are written as [0-9]+, and an
// alternation stays inside parentheses, since a bare | would split the whole row pattern in two.
// Most cases leave out the last field; ConnectorOnMake sets it because either the make or the
// connector itself may be what could not be measured.
INSTANTIATE_TEST_SUITE_P(
    ShortRun, EveryGoal,
    testing::Values(
        GoalCase{"ConnectorOnTheCascade", connector_on("`cleavecascade`"), connector_goal, "`procscope --events=connector`"},
        GoalCase{"ConnectorOnTheTree", connector_on("`cleavetree`"), connector_goal, "`procscope --events=connector`"},
        GoalCase{"ConnectorOnTheLoop", connector_on("a loop of [0-9]+ `/bin/true`"), connector_goal,
                 "`procscope --events=connector`"},
        GoalCase{"ConnectorOnMake", connector_on("`make -j[0-9]+` of [0-9]+ C files"), connector_goal, "the parallel make",
                 "`procscope --events=connector`"},
        GoalCase{"PtraceOnTheCascade",
                 "`procscope --events=ptrace` on `cleavecascade`, input at end of file, against alone, paired: wall "
                 "\\(CPU\\); `strace -f` beside it",
                 ptrace_goal, "`procscope --events=ptrace`"},
        GoalCase{"PtraceOnTheTree",
                 "`procscope --events=ptrace` on `cleavetree`, input at end of file, against alone, paired: wall "
                 "\\(CPU\\); `strace -f` beside it",
                 ptrace_goal, "`procscope --events=ptrace`"},
        GoalCase{"SampleCostHeld",
                 "procscope's own CPU, steady, [0-9]+ processes alive, `--events=sample`, `--log` \\(share of one core\\)",
                 steady_goal, "the steady cost with `--events=sample`"},
        GoalCase{"TeardownOnSigterm",
                 "[0-9]+ live processes ended and reaped after SIGTERM to `procscope --log`, s \\(the slowest of [0-9]+ runs?\\)",
                 teardown_goal, "the end of the held run on SIGTERM"},
        GoalCase{"TeardownOnF10",
                 "[0-9]+ live processes ended and reaped after F10 at procscope's split screen, s \\(the slowest of [0-9]+ "
                 "runs?\\)",
                 teardown_goal, "the end of the held run on F10"},
        GoalCase{"PaneAgainstScript", "[0-9]+ MB of (x-filled lines|base64 text) through `procscope CMD` \\(split screen\\), against `script`: wall \\(CPU\\)",
                 "wall at most 1\\.50", "`procscope CMD` (split screen)'s output throughput"},
        GoalCase{"PaneAgainstTmux",
                 "[0-9]+ MB of (x-filled lines|base64 text) through `procscope CMD` \\(split screen\\), against `tmux "
                 "new-session -d CMD`: wall \\(CPU\\)",
                 "wall at most 1\\.00", "`procscope CMD` (split screen)'s output throughput"}),
    [](const testing::TestParamInfo<GoalCase>& info) { return info.param.name; });

} // namespace
