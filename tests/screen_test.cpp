// SPDX-License-Identifier: MIT
// The split screen against a fixed tracker state: a canned run (tests/tools/
// fixed_screen.cpp says what it holds) drawn in a real terminal (tmux), its rows,
// header and tally read back and checked against what the run's facts make true.
#include "run.h"
#include "tmux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using harness::Tmux;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A row of the tree as drawn: its indentation and its text.
struct Row {
    std::size_t depth;
    std::string text;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.depth << ":" << row.text;
}

// The rows between the header and the tally (or tree mode's line in its place): those that start with a pid or a
// fold, two spaces a level.
std::vector<Row> tree_rows(const std::string& screen)
{
    static const std::regex row(R"(^( *)((\d+|\d+\*\[).*?)\s*$)");
    std::vector<Row> rows;
    std::istringstream lines(screen);
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line) && !line.starts_with(" created") && !line.starts_with(" TREE KEYS ")) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            rows.push_back({static_cast<std::size_t>(m[1].length()) / 2, m[2]});
    }
    return rows;
}

class FixedScreen : public testing::Test {
protected:
    void SetUp() override
    {
        if (!Tmux::available())
            GTEST_SKIP() << "tmux is not installed";
    }
    // Draws the fixed run in a window of this size; returns the first screen.
    std::string draw(int columns, int rows)
    {
        // The window stays after it, for the test to read what it left.
        tmux_.start("TERM=xterm-256color " + harness::tool_path("fixed_screen") +
                        "; echo fixed-screen-ended-$?; read -r kept",
                    columns, rows);
        return tmux_.wait_for_screen({"hello from the pane", " created 11"});
    }
    // Ends it with F10, as procscope's split screen is ended; returns what it left.
    std::string end()
    {
        tmux_.send_keys({"F10"});
        return tmux_.wait_for_screen({"fixed-screen-ended-0"});
    }

    Tmux tmux_;
};

TEST_F(FixedScreen, ATreeThatFitsIsDrawnWholeInTreeOrderWithEachStateInWords)
{
    const std::string screen = draw(110, 40);
    EXPECT_THAT(tree_rows(screen),
                ElementsAre(Row{0, "1001 demo  waiting for a child  demo --x"},
                            Row{1, "1002 demo  paused, reading input  demo --x"},
                            Row{1, "1003 demo  zombie: ended, not yet reaped by its parent  demo --x"},
                            Row{1, "1004 demo  stopped  demo --x"},
                            Row{1, "1010 worker  sleeping  worker"}, Row{1, "1011 worker  sleeping  worker"},
                            Row{1, "1012 worker  sleeping  worker"}, Row{1, "1013 worker  sleeping  worker"},
                            Row{1, "1014 worker  sleeping  worker"},
                            // Its parent was reaped: it is procscope's now, and drawn at the top.
                            Row{0, "1020 demo  sleeping  (adopted)  demo --x"}))
        << screen;
    // The reaped 1005 is gone from the tree, and counted as ended; the zombie is
    // not alive; nothing is folded or hidden.
    EXPECT_THAT(screen, HasSubstr(" created 11  alive 9  zombies 1  ended 1  adopted 1  most alive 11"));
    EXPECT_THAT(screen, Not(HasSubstr("folded")));
    EXPECT_THAT(screen, Not(HasSubstr("scroll the tree")));
    // A stopped job that does not have the terminal is not a stopped run.
    EXPECT_THAT(screen, HasSubstr("demo --x   F1 help  events: ptrace"));
    EXPECT_THAT(screen, Not(HasSubstr("stopped (F9")));
    // The latest events, newest last.
    EXPECT_THAT(screen, HasSubstr(" 1020 demo: taken over by 1000 (its parent 1005 ended)\n"
                                  " 1003 demo: ended with status 3 (its parent is 1001)\n"));
    end();
}

TEST_F(FixedScreen, ATreeThatDoesNotFitFoldsAlikeSiblingsAndScrolls)
{
    std::string screen = draw(130, 14);
    EXPECT_THAT(screen, HasSubstr("F3/F4 scroll the tree   alike subtrees folded"));
    EXPECT_THAT(tree_rows(screen), ElementsAre(Row{0, "1001 demo  waiting for a child  demo --x"},
                                               Row{1, "1002 demo  paused, reading input  demo --x"},
                                               Row{1, "1003 demo  zombie: ended, not yet reaped by its parent  demo --x"},
                                               Row{1, "1004 demo  stopped  demo --x"}))
        << screen;
    tmux_.send_keys({"F4"});
    screen = tmux_.wait_for_screen({"1020 demo  sleeping"});
    EXPECT_THAT(tree_rows(screen), ElementsAre(Row{1, "1003 demo  zombie: ended, not yet reaped by its parent  demo --x"},
                                               Row{1, "1004 demo  stopped  demo --x"},
                                               Row{1, "5*[worker]  sleeping  (1010-1014)  worker"},
                                               Row{0, "1020 demo  sleeping  (adopted)  demo --x"}))
        << screen;
    end();
}

// --- Tree mode (F5): the keys act on the tree ----------------------------------------------

// A key or two in tree mode, what the screen then shows (waited for), and the
// tree's rows then.
struct TreeStep {
    std::vector<std::string> keys;
    std::vector<std::string> shows;
    std::vector<Row> rows;
};

const Row top{0, "1001 demo  waiting for a child  demo --x"};
const Row paused{1, "1002 demo  paused, reading input  demo --x"};
const Row zombie{1, "1003 demo  zombie: ended, not yet reaped by its parent  demo --x"};
const Row stopped{1, "1004 demo  stopped  demo --x"};
const Row orphan{0, "1020 demo  sleeping  (adopted)  demo --x"};
Row worker(int pid, std::size_t depth = 1)
{
    return {depth, std::to_string(pid) + " worker  sleeping  worker"};
}

TEST_F(FixedScreen, TreeModeMovesFoldsFocusesAndFilters)
{
    const std::string first = draw(110, 40);
    EXPECT_THAT(first, Not(HasSubstr("TREE KEYS")));
    const std::vector<Row> all{top, paused, zombie, stopped, worker(1010), worker(1011),
                               worker(1012), worker(1013), worker(1014), orphan};
    const TreeStep steps[] = {
        {{"F5"}, {" procscope  TREE KEYS  demo --x", "TREE KEYS  (Esc gives them back", "selected 1001 demo"}, all},
        {{"Down", "Down"}, {"selected 1003 demo"}, all},
        {{"End"}, {"selected 1020 demo"}, all},
        {{"Up"}, {"selected 1014 worker"}, all},
        {{"Home"}, {"selected 1001 demo"}, all},
        // The top's subtree folded: its eight processes are counted on its row.
        {{"=-"}, {"  [+8 processes folded]"}, {{0, "1001 demo  waiting for a child  [+8 processes folded]  demo --x"}, orphan}},
        {{"Down"}, {"selected 1020 demo"}, {{0, "1001 demo  waiting for a child  [+8 processes folded]  demo --x"}, orphan}},
        {{"Up", "=+"}, {"selected 1001 demo", "1014 worker"}, all},
        {{"Space"}, {"[+8 processes folded]"}, {{0, "1001 demo  waiting for a child  [+8 processes folded]  demo --x"}, orphan}},
        {{"Space"}, {"1014 worker"}, all},
        // Focus on 1004's parent, the top: the orphan at the top level goes.
        {{"f"}, {"focus on 1001"}, {top, paused, zombie, stopped, worker(1010), worker(1011), worker(1012),
                                    worker(1013), worker(1014)}},
        {{"f"}, {"1020 demo  sleeping"}, all},
        // A focus on a row below the top draws it at the top.
        {{"Down", "f"}, {"focus on 1002"}, {{0, "1002 demo  paused, reading input  demo --x"}}},
        {{"f"}, {"1020 demo  sleeping"}, all},
        // The filter, as it is typed: the workers, with the row above them.
        {{"=\\", "=work"}, {"filter: work_"}, {top, worker(1010), worker(1011), worker(1012), worker(1013),
                                                     worker(1014)}},
        {{"Enter"}, {"filter \"work\""}, {top, worker(1010), worker(1011), worker(1012), worker(1013), worker(1014)}},
        {{"=\\", "BSpace", "BSpace", "BSpace", "BSpace", "Enter"}, {"1020 demo  sleeping"}, all},
        // Search: the first row from the selection on that holds the text.
        {{"Home", "/", "=1013"}, {"search: 1013_", "selected 1013 worker"}, all},
        // n goes on from the match, round the end to the top.
        {{"Enter", "/", "=demo", "Enter", "n"}, {"selected 1001 demo"}, all},
        {{"/", "=nothing here", "Enter"}, {"no row holds \"nothing here\""}, all},
        // Esc gives the keys back; the header and the footer say so.
        {{"Escape"}, {" created 11  alive 9"}, all},
    };
    for (const auto& step : steps) {
        // A key that starts with = is text, typed as it is.
        for (const auto& key : step.keys)
            tmux_.send_keys(key.starts_with("=") ? std::vector<std::string>{"-l", key.substr(1)}
                                                 : std::vector<std::string>{key});
        const std::string screen = tmux_.wait_for_screen(step.shows);
        for (const auto& text : step.shows)
            ASSERT_THAT(screen, HasSubstr(text)) << "after " << testing::PrintToString(step.keys);
        EXPECT_THAT(tree_rows(screen), testing::ElementsAreArray(step.rows))
            << "after " << testing::PrintToString(step.keys) << "\n" << screen;
    }
    const std::string back = tmux_.screen();
    EXPECT_THAT(back, Not(HasSubstr("TREE KEYS")));
    end();
}

// A process the tracker does not know well enough to tell from another with its
// pid (the fixed run's pids are made up: the machine may have processes with
// them), or one that has ended, gets no signal, and the screen says why.
TEST_F(FixedScreen, TreeModeRefusesASignalItCannotAim)
{
    draw(110, 40);
    tmux_.send_keys({"F5", "Down"});
    tmux_.wait_for_screen({"selected 1002 demo"});
    tmux_.send_keys({"k"});
    std::string screen = tmux_.wait_for_screen({"| no signal sent: the start of 1002 demo is not known"});
    ASSERT_THAT(screen, HasSubstr("| no signal sent: the start of 1002 demo is not known"));
    EXPECT_THAT(screen, Not(HasSubstr("signal for 1002")));
    tmux_.send_keys({"Down", "k"});
    screen = tmux_.wait_for_screen({"| no signal sent: 1003 demo has ended"});
    ASSERT_THAT(screen, HasSubstr("| no signal sent: 1003 demo has ended"));
    EXPECT_THAT(screen, HasSubstr("selected 1003 demo"));
    tmux_.send_keys({"F1"});
    screen = tmux_.wait_for_screen({"procscope's tree mode: every key is procscope's"});
    EXPECT_THAT(screen, HasSubstr("k               send the selected process a signal, chosen from a list"));
    tmux_.send_keys({"Escape"});
    tmux_.wait_for_screen_without({"procscope's tree mode"});
    end();
}

// w puts the selected process's state into a sentence, from what the tracker
// holds of it: the fixed run's 1003 ended and its parent has not reaped it.
TEST_F(FixedScreen, TreeModeTellsWhyTheSelectedProcessIsInItsState)
{
    draw(110, 40);
    tmux_.send_keys({"F5", "Down", "Down"});
    tmux_.wait_for_screen({"selected 1003 demo"});
    tmux_.send_keys({"w"});
    std::string screen = tmux_.wait_for_screen({"why 1003 is in its state", "any key closes this"});
    ASSERT_THAT(screen, HasSubstr("why 1003 is in its state"));
    EXPECT_THAT(screen, testing::ContainsRegex("zombie for (at least )?[0-9.]+ s"));
    tmux_.send_keys({"x"}); // any key closes it, and does nothing else
    screen = tmux_.wait_for_screen_without({"any key closes this"});
    EXPECT_THAT(screen, HasSubstr("selected 1003 demo"));
    EXPECT_THAT(screen, Not(HasSubstr("not a tree key")));
    tmux_.send_keys({"Escape"});
    tmux_.wait_for_screen_without({"TREE KEYS"});
    end();
}

TEST_F(FixedScreen, ItsEndLeavesTheOutputAndTheSummaryOnTheTerminal)
{
    draw(110, 40);
    const std::string left = end();
    // The output, then the tree of every process of the run and where its time
    // went, then the summary; none of the live tree's rows stays behind.
    EXPECT_THAT(left, HasSubstr("hello from the pane\nprocscope: the run's processes, 11 processes in 6 rows, alike "
                                "siblings folded\n  1001 demo  lived at least "));
    EXPECT_THAT(left, HasSubstr("\n    5*[worker] (1010-1014)  lived at least "));
    EXPECT_THAT(left, HasSubstr("\nprocscope: where the run's time went\n  ran most: demo 6 times, "));
    EXPECT_THAT(left, HasSubstr("\nprocscope: demo --x\n  processes created: 11\nfixed-screen-ended-0"));
    EXPECT_THAT(left, Not(HasSubstr("1001 demo  waiting")));
    EXPECT_THAT(left, Not(HasSubstr("zombie: ended, not yet reaped")));
}

} // namespace
