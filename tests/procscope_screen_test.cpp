// SPDX-License-Identifier: MIT
// procscope's split screen in a real terminal (tmux, driven with send-keys and
// read with capture-pane): its output pane as a terminal, procscope's own keys,
// what it leaves behind when it ends, and what happens when its own process is
// stopped or killed.
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"
#include "tmux.h"
#include "posix/argv.h"
#include "procfs/procfs.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::Processes;
using harness::procscope_path;
using harness::Tmux;
using procfs::Activity;
using testing::HasSubstr;
using testing::Not;

using harness::ScratchDir;

std::string contents(const std::string& path)
{
    return harness::file_contents(path);
}

// The first line of a screen that holds text, or nothing.
std::string line_with(const std::string& screen, const std::string& text)
{
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos)
            return line;
    }
    return std::string();
}

class ProcscopeScreen : public testing::Test {
protected:
    void SetUp() override
    {
        if (!Tmux::available())
            GTEST_SKIP() << "tmux is not installed";
    }

    // An interactive bash in the window, with a prompt the test can wait for,
    // and procscope's terminal described as term.
    void start_shell(int columns = 100, int rows = 40, const std::string& term = "xterm-256color")
    {
        tmux_.start("env PS1='READY> ' TERM=" + term + " bash --norc --noprofile -i", columns, rows);
        ASSERT_THAT(tmux_.wait_for_screen({"READY>"}), HasSubstr("READY>"));
    }
    void page_through_piped_less(const std::string& prefix);
    // Waits until the shell has written procscope's exit status, typed as
    // `echo procscope-ended-$?` after it (the typed line itself does not count).
    std::string wait_for_the_end()
    {
        static const std::regex ended("procscope-ended-[0-9]+");
        return tmux_.wait_for([](const std::string& screen) { return std::regex_search(screen, ended); });
    }
    // Types a line into the window.
    void type_line(const std::string& line) { tmux_.send_keys({"-l", line}), tmux_.send_keys({"Enter"}); }

    Processes named(const std::string& name) { return harness::named(tmux_.server().processes(), name); }
    // procscope's front process: the one the shell started.
    std::optional<harness::Process> front()
    {
        const auto all = named("procscope");
        for (const auto& p : all) {
            const bool child_of_procscope = std::any_of(all.begin(), all.end(), [&](const auto& q) { return q.pid() == p.ppid(); });
            if (!child_of_procscope)
                return p;
        }
        return std::nullopt;
    }
    // Waits until no process of these names is left in the window's run.
    testing::AssertionResult none_left(const std::vector<std::string>& names, harness::Clock::duration timeout)
    {
        const auto left = tmux_.server().wait_until(
            [&](const Processes& ps) {
                return std::none_of(ps.begin(), ps.end(), [&](const auto& p) {
                    return std::find(names.begin(), names.end(), p.stat.name) != names.end();
                });
            },
            timeout);
        if (left)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "still there:\n" << harness::describe(tmux_.server().processes());
    }

    Tmux tmux_;
};

TEST_F(ProcscopeScreen, DrawsTheTreeAZombieAndTheSummaryInATerminal)
{
    tmux_.start(procscope_path() + " " + harness::demo_path("cleavehusk") + "; echo procscope exited with $?; sleep 600");
    const std::string zombie = "cleavehusk  zombie: ended, not yet reaped by its parent";
    // The output is drawn as it comes; the parent's row says what the look at
    // the next tick finds it doing.
    std::string screen = tmux_.wait_for_screen({zombie, "Hi father! I'm a ZOMBIE", "cleavehusk  sleeping"});
    ASSERT_THAT(screen, HasSubstr(zombie));
    EXPECT_THAT(screen, HasSubstr("cleavehusk  sleeping"));
    EXPECT_THAT(screen, HasSubstr("created 2  alive 1  zombies 1"));

    // After the run, procscope leaves the split screen: the command's output stays,
    // then the summary.
    screen = tmux_.wait_for_screen({"procscope exited with 0"});
    ASSERT_THAT(screen, HasSubstr("procscope exited with 0"));
    EXPECT_THAT(screen, HasSubstr("zombies seen: 1"));
    EXPECT_THAT(screen, HasSubstr("processes created: 2"));
    EXPECT_LT(screen.find("Hi father! I'm a ZOMBIE"), screen.find("processes created: 2"));
}

TEST_F(ProcscopeScreen, ShowsEveryProcessOfTheTreeUnfoldedWhereItFits)
{
    tmux_.start(procscope_path() + " " + harness::demo_path("cleavetree"));
    ASSERT_THAT(tmux_.wait_for_screen({"created 15  alive 15"}), HasSubstr("created 15  alive 15"));
    const auto demo = named("cleavetree");
    ASSERT_EQ(demo.size(), 15u) << harness::describe(tmux_.server().processes());
    // A process is drawn once it is made, and what it does once a sample has read
    // it: every row is waited for.
    std::vector<std::string> rows;
    for (const auto& p : demo)
        rows.push_back(std::to_string(p.pid()) + " cleavetree  paused, reading input");
    const std::string screen = tmux_.wait_for_screen(rows);
    for (const auto& row : rows)
        EXPECT_THAT(screen, HasSubstr(row));
    EXPECT_THAT(screen, Not(HasSubstr("*[")));
}

// --- The output pane is a terminal -----------------------------------------------------------

struct PaneCase {
    std::string name;
    std::string shell;                // what the command runs (sh -c)
    std::vector<std::string> shown;   // on the screen while it runs
    std::vector<std::string> absent{}; // never on it then

    friend void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopePane : public ProcscopeScreen, public testing::WithParamInterface<PaneCase> {};

TEST_P(ProcscopePane, ShowsTheOutputAsATerminalDoes)
{
    tmux_.start(procscope_path() + " /bin/sh -c '" + GetParam().shell + "; sleep 600'");
    const std::string screen = tmux_.wait_for_screen(GetParam().shown);
    for (const auto& text : GetParam().shown)
        EXPECT_THAT(screen, HasSubstr(text)) << screen;
    for (const auto& text : GetParam().absent)
        EXPECT_THAT(screen, Not(HasSubstr(text))) << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopePane,
    testing::Values(
        PaneCase{.name = "CarriageReturn", .shell = "printf \"10%%\\r100%%\\n\"; echo e$((1))nd", .shown = {"100%", "e1nd"},
                 .absent = {"10%100%"}},
        PaneCase{.name = "DoubleWidthUtf8", .shell = "echo \"x \xe2\x80\x98quoted\xe2\x80\x99 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e y\"",
                 .shown = {"x \xe2\x80\x98quoted\xe2\x80\x99 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e y"}},
        // The command line in the header shows what the output would: the output
        // is told by what the shell computes.
        PaneCase{.name = "Clear", .shell = "echo gone-$((1+1)); clear; echo after-$((2+2))", .shown = {"after-4"},
                 .absent = {"gone-2"}}),
    [](const auto& info) { return info.param.name; });

// Under a C locale the terminal is taken to show ASCII alone: what the command
// writes beyond it shows as '?', one for each column of the character, never
// as nothing (it once left blanks, or closed up the line).
TEST_F(ProcscopeScreen, TheCLocaleShowsAReplacementForWhatItCannotShow)
{
    tmux_.start("env LC_ALL=C LANG=C " + procscope_path() +
                " /bin/sh -c 'printf \"a-\\303\\274-b \\346\\227\\245-c \\342\\200\\230q\\342\\200\\231 %s\\n\" e$((1))nd; "
                "sleep 600'");
    const std::string screen = tmux_.wait_for_screen({"e1nd"});
    EXPECT_THAT(screen, HasSubstr("a-?-b ?" "?-c ?q? e1nd")) << screen; // split: "??-" is a trigraph
}

// NO_COLOR, set and not empty, takes procscope's own colours away (the states
// in the tree); the command's colours in the pane stay the command's. An empty
// NO_COLOR counts as unset, as the convention has it.
struct NoColorCase {
    std::string name;
    std::string setting; // how the shell line sets NO_COLOR
    bool own_colours;

    friend void PrintTo(const NoColorCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeNoColor : public ProcscopeScreen, public testing::WithParamInterface<NoColorCase> {};

TEST_P(ProcscopeNoColor, TouchesOnlyProcscopesOwnColours)
{
    tmux_.start(GetParam().setting + procscope_path() +
                " /bin/sh -c 'printf \"\\033[31mred-%s\\033[0m\\n\" $((1+1)); exec sleep 600'");
    ASSERT_THAT(tmux_.wait_for_screen({"red-2", "sleep  sleeping"}), HasSubstr("sleep  sleeping"));
    // The screen with its colours, as tmux writes them: SGR 31 for the command's
    // red, 34 for the blue of a sleeping process.
    const std::string coloured = tmux_.command({"capture-pane", "-p", "-e"});
    EXPECT_THAT(line_with(coloured, "red-2"), HasSubstr("\x1b[31m")) << coloured;
    EXPECT_EQ(line_with(coloured, "sleep  ").find("\x1b[34m") != std::string::npos, GetParam().own_colours) << coloured;
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeNoColor,
    testing::Values(NoColorCase{"Unset", "env -u NO_COLOR ", true}, NoColorCase{"Set", "env NO_COLOR=1 ", false},
                    NoColorCase{"Empty", "env NO_COLOR= ", true}),
    [](const auto& info) { return info.param.name; });

// The output printed when the run ends has the looks it had in the pane,
// written by procscope from the cells (tmux's capture writes them as it keeps
// them: the attributes in one sequence, the colour in another).
TEST_F(ProcscopeScreen, TheOutputLeftAtTheEndKeepsItsColours)
{
    start_shell();
    type_line(procscope_path() +
              " --tree-at-end=none sh -c 'printf \"\\033[1;4;31mred-%s\\033[0m plain\\n\" $((1+1))'; echo procscope-ended-$?");
    ASSERT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
    const std::string coloured = tmux_.command({"capture-pane", "-p", "-e"});
    const std::string line = line_with(coloured, "red-2");
    EXPECT_THAT(line, HasSubstr("\x1b[1;4m\x1b[31mred-2\x1b[0m")) << coloured;
    EXPECT_THAT(line, HasSubstr(" plain")) << coloured;
}

// A full-screen program in the pane gets every key, F1 and F10 too (htop quits on
// F10); procscope's own keys are reached with the prefix Ctrl-], which the
// header and F1's help name while such a program has the pane.
TEST_F(ProcscopeScreen, AFullScreenProgramGetsItsFunctionKeys)
{
    start_shell();
    type_line(procscope_path() + " " + harness::tool_path("key_reader") + "; echo procscope-ended-$?");
    std::string screen = tmux_.wait_for_screen({"key_reader: ready"});
    EXPECT_THAT(screen, HasSubstr("Ctrl-] F1 help"));
    tmux_.send_keys({"F1"});
    screen = tmux_.wait_for_screen({"key_reader: got F1"});
    EXPECT_THAT(screen, testing::Not(HasSubstr("procscope keys")));
    // The prefix: F1 is procscope's help; Ctrl-] twice sends the program one.
    tmux_.send_keys({"C-]", "F1"});
    screen = tmux_.wait_for_screen({"procscope keys"});
    // Every line whole (the box once cut its longest lines short).
    EXPECT_THAT(screen, HasSubstr("such as htop, vim or less has the"));
    EXPECT_THAT(screen, HasSubstr("press Ctrl-] first, as Ctrl-] F10;"));
    tmux_.send_keys({"Escape"}); // any key closes the help
    tmux_.wait_for_screen_without({"procscope keys"});
    tmux_.send_keys({"C-]", "C-]"});
    tmux_.wait_for_screen({"key_reader: got Ctrl-]"});
    tmux_.send_keys({"F10"});
    screen = wait_for_the_end();
    EXPECT_THAT(screen, HasSubstr("key_reader: F10, quitting"));
    EXPECT_THAT(screen, HasSubstr("command: status 0"));
    EXPECT_THAT(screen, HasSubstr("procscope-ended-0"));
}

// With the prefix, F10 ends the run even while a full-screen program has the pane.
TEST_F(ProcscopeScreen, ThePrefixGivesProcscopeItsKeysBack)
{
    start_shell();
    type_line(procscope_path() + " " + harness::tool_path("key_reader") + "; echo procscope-ended-$?");
    tmux_.wait_for_screen({"key_reader: ready"});
    tmux_.send_keys({"C-]", "F10"});
    const std::string screen = wait_for_the_end();
    EXPECT_THAT(screen, HasSubstr("command: killed by signal 1"));
    EXPECT_THAT(screen, testing::Not(HasSubstr("key_reader: F10")));
}

// Tree mode: F5 (Ctrl-] F5 while a full-screen program has the pane) gives the
// keys to the tree, and none of them reaches the program; Esc gives them back.
TEST_F(ProcscopeScreen, TreeModeTakesNoKeyFromTheCommandAndEscGivesThemBack)
{
    start_shell();
    type_line(procscope_path() + " " + harness::tool_path("key_reader") + "; echo procscope-ended-$?");
    tmux_.wait_for_screen({"key_reader: ready"});
    tmux_.send_keys({"C-]", "F5"});
    std::string screen = tmux_.wait_for_screen({" TREE KEYS  (Esc gives them back", "selected "});
    ASSERT_THAT(screen, HasSubstr(" procscope  TREE KEYS  "));
    // The tree's own keys, and procscope's help of them: none is the program's.
    tmux_.send_keys({"F3", "F4", "Down", "F1"});
    screen = tmux_.wait_for_screen({"procscope's tree mode: every key is procscope's"});
    tmux_.send_keys({"Escape"}); // closes the help
    tmux_.wait_for_screen_without({"procscope's tree mode"});
    tmux_.send_keys({"Escape"});
    screen = tmux_.wait_for_screen_without({"TREE KEYS"});
    EXPECT_THAT(screen, Not(HasSubstr("key_reader: got")));
    // The keys are the program's again, F-keys too.
    tmux_.send_keys({"F4"});
    screen = tmux_.wait_for_screen({"key_reader: got F4"});
    EXPECT_THAT(screen, Not(HasSubstr("key_reader: got F1")));
    EXPECT_THAT(screen, Not(HasSubstr("key_reader: got F3")));
    tmux_.send_keys({"F10"});
    EXPECT_THAT(wait_for_the_end(), HasSubstr("key_reader: F10, quitting"));
}

// k on the selected process: a list of signals; SIGKILL asks first, and "n" sends
// nothing; the signal goes to that process alone.
TEST_F(ProcscopeScreen, TreeModeSignalsTheSelectedProcessAndAsksBeforeSigkill)
{
    start_shell();
    type_line(procscope_path() + " sh -c 'sleep 3021 & sleep 3022 & wait'; echo procscope-ended-$?");
    tmux_.wait_for_screen({"sleep 3021", "sleep 3022", "sleep  sleeping"});
    const auto sleeps = named("sleep");
    ASSERT_EQ(sleeps.size(), 2u) << harness::describe(tmux_.server().processes());
    // The first row under the shell is its first child.
    tmux_.send_keys({"F5", "Down"});
    static const std::regex selected_sleep("selected ([0-9]+) sleep");
    std::smatch found;
    std::string screen = tmux_.wait_for([&](const std::string& s) { return std::regex_search(s, found, selected_sleep); });
    ASSERT_TRUE(std::regex_search(screen, found, selected_sleep)) << screen;
    const pid_t chosen = std::stoi(found[1]);
    const std::string who = std::to_string(chosen) + " sleep";
    ASSERT_TRUE(std::any_of(sleeps.begin(), sleeps.end(), [&](const auto& p) { return p.pid() == chosen; }));

    tmux_.send_keys({"k"});
    screen = tmux_.wait_for_screen({"signal for " + who, "4 SIGKILL"});
    tmux_.send_keys({"4"});
    screen = tmux_.wait_for_screen({"send SIGKILL to " + who + "? y sends it"});
    tmux_.send_keys({"n"});
    screen = tmux_.wait_for_screen({"| SIGKILL not sent"});
    ASSERT_THAT(screen, HasSubstr("| SIGKILL not sent"));
    // Nothing reached it: it still sleeps, and both sleeps are there.
    EXPECT_THAT(screen, HasSubstr(who + "  sleeping"));
    EXPECT_EQ(named("sleep").size(), 2u) << harness::describe(tmux_.server().processes());
    const auto stat = procfs::read_stat(chosen);
    ASSERT_TRUE(stat) << "the chosen sleep is gone";
    EXPECT_EQ(stat->state, 'S');

    // Esc closes the list, sending nothing; SIGTERM, the first, is sent at once.
    tmux_.send_keys({"k"});
    tmux_.wait_for_screen({"signal for " + who});
    tmux_.send_keys({"Escape"});
    EXPECT_THAT(tmux_.wait_for_screen({"| no signal sent"}), HasSubstr(who + "  sleeping"));
    tmux_.send_keys({"k"});
    tmux_.wait_for_screen({"signal for " + who});
    tmux_.send_keys({"Enter"});
    screen = tmux_.wait_for_screen({"| sent SIGTERM to " + who, who + ": killed by signal 15"});
    EXPECT_THAT(screen, HasSubstr(who + ": killed by signal 15"));
    const auto left = named("sleep");
    ASSERT_EQ(left.size(), 1u) << harness::describe(tmux_.server().processes());
    EXPECT_NE(left[0].pid(), chosen);

    // The other one, with SIGKILL, confirmed; then the shell's wait returns.
    const std::string other = std::to_string(left[0].pid()) + " sleep";
    tmux_.send_keys({"/"});
    tmux_.send_keys({"-l", other});
    tmux_.send_keys({"Enter"});
    tmux_.wait_for_screen({"selected " + other});
    tmux_.send_keys({"k"});
    tmux_.wait_for_screen({"signal for " + other});
    tmux_.send_keys({"4"});
    tmux_.wait_for_screen({"send SIGKILL to " + other + "?"});
    tmux_.send_keys({"y"});
    EXPECT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
    EXPECT_TRUE(none_left({"sleep", "procscope"}, 10s));
}

// A pager fed by a pipe, as in `git log | procscope less`: the pager reads the
// pipe itself, and its keys (PgDn among them, which is the pager's while it has
// the pane) come from the user's terminal through procscope. prefix starts
// procscope (as another user, say).
void ProcscopeScreen::page_through_piped_less(const std::string& prefix)
{
    start_shell();
    type_line("seq -f 'line-%04g' 1000 | " + prefix + procscope_path() + " less; echo procscope-ended-$?");
    tmux_.wait_for_screen({"line-0001"});
    tmux_.send_keys({"PageDown"});
    EXPECT_THAT(tmux_.wait_for_screen_without({"line-0001"}), Not(HasSubstr("line-0001")));
    tmux_.send_keys({"G"});
    tmux_.wait_for_screen({"line-1000"});
    tmux_.send_keys({"q"});
    const std::string screen = wait_for_the_end();
    EXPECT_THAT(screen, HasSubstr("command: status 0"));
    EXPECT_THAT(screen, HasSubstr("procscope-ended-0"));
}

TEST_F(ProcscopeScreen, APagerReadsItsPipeAndTakesTheKeys)
{
    if (!posix::find_program("less"))
        GTEST_SKIP() << "less is not installed (Debian's package less brings it: scripts/install-packages test)";
    page_through_piped_less("");
}

// As a user who may not open the terminal by its name (it is root's): the keys
// are read through procscope's own standard output, which is open for reading
// too (they once went nowhere, and nothing could end the run but a kill).
TEST_F(ProcscopeScreen, APagerRunAsAnotherUserStillTakesTheKeys)
{
    if (!posix::find_program("less") || !posix::find_program("setpriv"))
        GTEST_SKIP() << "less or setpriv is not installed (Debian's packages less and util-linux bring them)";
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start procscope as another user here";
    if (access(procscope_path().c_str(), X_OK) != 0 ||
        system(("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + procscope_path()).c_str()) != 0)
        GTEST_SKIP() << "the user nobody cannot run " << procscope_path() << " (a folder on the way is closed to it)";
    page_through_piped_less("setpriv --reuid=65534 --regid=65534 --clear-groups ");
}

// Home and End reach a pager in the pane as keys it knows, whatever describes
// procscope's own terminal: tmux sends them as ESC [ 1 ~ and ESC [ 4 ~, which
// TERM=screen lists and TERM=xterm-256color does not (they once reached less
// as bytes it did not take for keys, or as xterm's, which it was not told of).
class ProcscopeHomeAndEnd : public ProcscopeScreen, public testing::WithParamInterface<std::string> {};

TEST_P(ProcscopeHomeAndEnd, ReachAPager)
{
    if (!posix::find_program("less"))
        GTEST_SKIP() << "less is not installed (Debian's package less brings it: scripts/install-packages test)";
    start_shell(100, 40, GetParam());
    type_line("seq -f 'line-%04g' 1000 | " + procscope_path() + " less; echo procscope-ended-$?");
    tmux_.wait_for_screen({"line-0001"});
    tmux_.send_keys({"End"});
    EXPECT_THAT(tmux_.wait_for_screen({"line-1000"}), Not(HasSubstr("line-0001")));
    tmux_.send_keys({"Home"});
    EXPECT_THAT(tmux_.wait_for_screen({"line-0001"}), Not(HasSubstr("line-1000")));
    tmux_.send_keys({"q"});
    const std::string screen = wait_for_the_end();
    EXPECT_THAT(screen, HasSubstr("procscope-ended-0"));
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProcscopeHomeAndEnd, testing::Values("screen", "xterm-256color"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

// A key as the command in the pane gets it: tmux types it into the window of
// procscope whose terminal is described as term, and cat -v in the pane shows
// the bytes it got as shown (xterm's encoding, what cat -v shows in a plain
// tmux window).
struct CommandKeyCase {
    std::string name;
    std::string term; // TERM of procscope's own terminal
    std::string key;  // a tmux key name
    std::string shown;

    friend void PrintTo(const CommandKeyCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeCommandKey : public ProcscopeScreen, public testing::WithParamInterface<CommandKeyCase> {};

// Every key that is not procscope's reaches the command, with its Shift, Ctrl
// and Alt: with TERM=xterm-256color ncurses reads modified keys as key codes of
// their own (Shift-Up as KEY_SR, Ctrl-Left as kLFT5, Shift-F1 as F13), which
// once reached the command as nothing; with TERM=screen, whose description lacks
// them, they come as escape sequences ncurses does not know.
TEST_P(ProcscopeCommandKey, ReachesCatInThePane)
{
    const CommandKeyCase& c = GetParam();
    start_shell(120, 40, c.term);
    type_line(procscope_path() + " --tree-at-end=none bash --norc --noprofile; echo procscope-ended-$?");
    ASSERT_THAT(tmux_.wait_for_screen({"procscope  bash"}), HasSubstr("procscope  bash"));
    type_line("cat -v");
    // Keys typed before cat reads would be bash's (readline's) own.
    ASSERT_TRUE(tmux_.server().wait_until([&](const Processes&) {
        const auto cats = named("cat");
        return cats.size() == 1 && cats.front().activity == Activity::Paused;
    })) << harness::describe(tmux_.server().processes());
    tmux_.send_keys({"-l", "<"});
    tmux_.send_keys({c.key});
    tmux_.send_keys({"-l", ">"});
    tmux_.send_keys({"Enter"});
    // The line twice: as the terminal echoed it, and as cat -v wrote what it read.
    const std::string line = "<" + c.shown + ">";
    const auto twice = [&](const std::string& screen) {
        const auto first = screen.find(line);
        return first != std::string::npos && screen.find(line, first + line.size()) != std::string::npos;
    };
    const std::string screen = tmux_.wait_for(twice);
    EXPECT_TRUE(twice(screen)) << "expected " << line << " twice:\n" << screen;
    tmux_.send_keys({"C-d"}); // cat ends
    type_line("exit 0");
    EXPECT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProcscopeCommandKey,
    testing::Values(
        // Modified F-keys: F13-F63 to ncurses under xterm's description.
        CommandKeyCase{"ShiftF1", "xterm-256color", "S-F1", "^[[1;2P"},
        CommandKeyCase{"CtrlF2", "xterm-256color", "C-F2", "^[[1;5Q"},
        CommandKeyCase{"AltF3", "xterm-256color", "M-F3", "^[[1;3R"},
        CommandKeyCase{"AltShiftF2", "xterm-256color", "M-S-F2", "^[[1;4Q"},
        CommandKeyCase{"ShiftF5", "xterm-256color", "S-F5", "^[[15;2~"},
        CommandKeyCase{"CtrlShiftF12", "xterm-256color", "C-S-F12", "^[[24;6~"},
        // Modified arrows, Home, End, Insert, Delete, PgUp and PgDn: curses'
        // shifted keys (KEY_SR, KEY_SLEFT, KEY_SEND ...) and extended ones (kUP3 ...).
        CommandKeyCase{"ShiftUp", "xterm-256color", "S-Up", "^[[1;2A"},
        CommandKeyCase{"ShiftLeft", "xterm-256color", "S-Left", "^[[1;2D"},
        CommandKeyCase{"CtrlLeft", "xterm-256color", "C-Left", "^[[1;5D"},
        CommandKeyCase{"AltUp", "xterm-256color", "M-Up", "^[[1;3A"},
        CommandKeyCase{"CtrlShiftRight", "xterm-256color", "C-S-Right", "^[[1;6C"},
        CommandKeyCase{"CtrlAltDown", "xterm-256color", "C-M-Down", "^[[1;7B"},
        CommandKeyCase{"CtrlHome", "xterm-256color", "C-Home", "^[[1;5H"},
        CommandKeyCase{"ShiftEnd", "xterm-256color", "S-End", "^[[1;2F"},
        CommandKeyCase{"ShiftDelete", "xterm-256color", "S-DC", "^[[3;2~"},
        CommandKeyCase{"CtrlInsert", "xterm-256color", "C-IC", "^[[2;5~"},
        CommandKeyCase{"CtrlPgUp", "xterm-256color", "C-PPage", "^[[5;5~"},
        // Keys that already came whole, kept so.
        CommandKeyCase{"Home", "xterm-256color", "Home", "^[[H"},
        CommandKeyCase{"Delete", "xterm-256color", "DC", "^[[3~"},
        CommandKeyCase{"F6", "xterm-256color", "F6", "^[[17~"},
        CommandKeyCase{"F12", "xterm-256color", "F12", "^[[24~"},
        CommandKeyCase{"ShiftTab", "xterm-256color", "BTab", "^[[Z"},
        CommandKeyCase{"AltB", "xterm-256color", "M-b", "^[b"},
        CommandKeyCase{"CtrlSpace", "xterm-256color", "C-Space", "^@"},
        // Escape sequences ncurses does not know, given on whole.
        CommandKeyCase{"ShiftF1Unknown", "screen", "S-F1", "^[[1;2P"},
        CommandKeyCase{"CtrlLeftUnknown", "screen", "C-Left", "^[[1;5D"},
        CommandKeyCase{"CtrlAltDownUnknown", "screen", "C-M-Down", "^[[1;7B"},
        CommandKeyCase{"ShiftDeleteUnknown", "screen", "S-DC", "^[[3;2~"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcscopeScreen, VimRunsInThePane)
{
    if (!posix::find_program("vim"))
        GTEST_SKIP() << "vim is not installed (Debian's package vim brings it: scripts/install-packages test)";
    ScratchDir dir;
    const std::string file = dir.file("note.txt");
    start_shell();
    type_line(procscope_path() + " bash --norc --noprofile");
    ASSERT_THAT(tmux_.wait_for_screen({"procscope  bash"}), HasSubstr("procscope  bash"));
    type_line("vim -u NONE -n " + file);
    std::string screen = tmux_.wait_for_screen({"~", "note.txt"});
    ASSERT_THAT(screen, HasSubstr("note.txt")) << screen;
    tmux_.send_keys({"i"});
    tmux_.send_keys({"-l", "typed in vim"});
    tmux_.send_keys({"Escape"});
    screen = tmux_.wait_for_screen({"typed in vim"});
    ASSERT_THAT(screen, HasSubstr("typed in vim"));
    tmux_.send_keys({"-l", ":wq"});
    tmux_.send_keys({"Enter"});
    ASSERT_TRUE(tmux_.server().wait_until([&](const Processes&) { return contents(file) == "typed in vim\n"; }))
        << contents(file);
    type_line("exit 0");
    ASSERT_THAT(tmux_.wait_for_screen({"processes created"}), HasSubstr("processes created"));
}

// A full-screen program right after a burst of output faster than the screen
// is drawn (most of whose lines skip the emulator): its screen is whole, it
// takes the keys, and once it has left, the burst's last lines are back on
// the normal screen and in the output procscope leaves, line for line.
TEST_F(ProcscopeScreen, APagerAfterABurstHasItsScreenAndTheBurstStaysInOrder)
{
    if (!posix::find_program("less"))
        GTEST_SKIP() << "less is not installed (Debian's package less brings it: scripts/install-packages test)";
    ScratchDir dir;
    const std::string file = dir.file("pages.txt");
    {
        std::ofstream out(file);
        for (int i = 1; i <= 300; ++i)
            out << "page-" << std::setw(4) << std::setfill('0') << i << "\n";
    }
    start_shell();
    type_line(procscope_path() + " bash --norc --noprofile");
    ASSERT_THAT(tmux_.wait_for_screen({"procscope  bash"}), HasSubstr("procscope  bash"));
    type_line("seq -f 'burst-%06g' 1 200000; less " + file);
    std::string screen = tmux_.wait_for_screen({"page-0001"}, 60s);
    ASSERT_THAT(screen, HasSubstr("page-0001"));
    EXPECT_THAT(screen, Not(HasSubstr("burst-"))) << "the pager's screen is the pane's whole screen";
    tmux_.send_keys({"G"});
    EXPECT_THAT(tmux_.wait_for_screen({"page-0300"}), HasSubstr("page-0300"));
    tmux_.send_keys({"q"});
    screen = tmux_.wait_for_screen({"burst-200000"});
    EXPECT_THAT(screen, HasSubstr("burst-199998\nburst-199999\nburst-200000\n"));
    EXPECT_THAT(screen, Not(HasSubstr("page-0")));
    type_line("exit 0");
    ASSERT_THAT(tmux_.wait_for_screen({"processes created"}), HasSubstr("processes created"));
    // As far back as tmux keeps it, the burst is there line for line.
    const std::string history = tmux_.command({"capture-pane", "-p", "-S", "-1900"});
    std::istringstream lines(history);
    std::vector<long> burst;
    static const std::regex burst_line("burst-([0-9]{6})");
    std::smatch number;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, number, burst_line))
            burst.push_back(std::stol(number[1]));
    }
    ASSERT_GE(burst.size(), 1000u) << history;
    EXPECT_EQ(burst.back(), 200000);
    for (std::size_t i = 1; i < burst.size(); ++i)
        ASSERT_EQ(burst[i], burst[i - 1] + 1) << "line " << i << " of the burst in the history";
    EXPECT_LT(history.find("burst-200000"), history.find("processes created"));
}

TEST_F(ProcscopeScreen, OutputStaysAboveTheSummaryAndTheStatusIsTheCommands)
{
    ScratchDir dir;
    start_shell();
    type_line("stty -a > " + dir.file("before"));
    type_line(procscope_path() + " sh -c 'echo KEEP-THIS; seq 1 60; exit 3'; echo status $?");
    const std::string screen = tmux_.wait_for_screen({"status 3"});
    ASSERT_THAT(screen, HasSubstr("status 3"));
    // Each line starts at the left edge: written as the terminal's own modes
    // would have written it.
    EXPECT_THAT(screen, HasSubstr("\n60\n"));
    EXPECT_THAT(screen, HasSubstr("command: status 3"));
    // Lines that scrolled off the pane come back too, in order.
    const std::string history = tmux_.command({"capture-pane", "-p", "-S", "-200"});
    EXPECT_THAT(history, HasSubstr("KEEP-THIS\n1\n2\n3\n"));
    EXPECT_LT(history.find("KEEP-THIS"), history.find("processes created"));
    // The terminal's modes are the ones it had before.
    type_line("stty -a > " + dir.file("after"));
    ASSERT_TRUE(tmux_.server().wait_until([&](const Processes&) { return !contents(dir.file("after")).empty(); }));
    EXPECT_EQ(contents(dir.file("after")), contents(dir.file("before")));
}

// In a window so low that the output pane has one row (libvterm keeps no row
// that scrolls off a screen of one), and, beside it, two: after the run every
// line of the output is there, above the summary.
struct LowWindowCase {
    int rows;
    std::string pane_size; // as stty tells it in the pane

    friend void PrintTo(const LowWindowCase& c, std::ostream* os) { *os << c.rows << " rows"; }
};

class ProcscopeLowWindow : public ProcscopeScreen, public testing::WithParamInterface<LowWindowCase> {};

TEST_P(ProcscopeLowWindow, KeepsEveryLineOfTheOutput)
{
    start_shell(120, GetParam().rows);
    type_line(procscope_path() + " --tree-at-end=none bash -c 'stty size; seq 1 30; read x'; echo procscope-ended-$?");
    ASSERT_THAT(tmux_.wait_for_screen({"bash  paused, reading input"}), HasSubstr("bash  paused, reading input"));
    tmux_.send_keys({"Enter"});
    ASSERT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
    std::string expected = "\n" + GetParam().pane_size + "\n";
    for (int i = 1; i <= 30; ++i)
        expected += std::to_string(i) + "\n";
    const std::string history = tmux_.command({"capture-pane", "-p", "-S", "-200"});
    EXPECT_THAT(history, HasSubstr(expected));
    EXPECT_LT(history.find(expected), history.find("processes created"));
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeLowWindow,
                         testing::Values(LowWindowCase{9, "1 120"}, LowWindowCase{10, "2 120"}),
                         [](const auto& info) { return std::to_string(info.param.rows) + "Rows"; });

TEST_F(ProcscopeScreen, OutputPaneScrollsBack)
{
    tmux_.start(procscope_path() + " sh -c 'seq 1 200; sleep 600'");
    ASSERT_THAT(tmux_.wait_for_screen({"\n200\n"}), HasSubstr("\n200\n"));
    tmux_.send_keys({"F7"});
    const std::string screen = tmux_.wait_for_screen({"lines back"});
    EXPECT_THAT(screen, HasSubstr("lines back"));
    EXPECT_THAT(screen, Not(HasSubstr("\n200\n")));
    tmux_.send_keys({"F8"});
    EXPECT_THAT(tmux_.wait_for_screen({"\n200\n"}), HasSubstr("\n200\n"));
}

// The command's output is drawn as it comes, not at the next tick: with ticks
// 10 s apart, a typed line shows at once (cat's terminal echoes it), where a
// screen drawn only at ticks would show it 10 s later.
TEST_F(ProcscopeScreen, OutputIsDrawnAsItComesNotAtTheNextTick)
{
    tmux_.start(procscope_path() + " --interval=10000 cat");
    ASSERT_TRUE(tmux_.server().wait_until([](const Processes& ps) { return !harness::named(ps, "cat").empty(); }, 10s));
    tmux_.send_keys({"-l", "typed-before-any-tick"});
    EXPECT_THAT(tmux_.wait_for_screen({"typed-before-any-tick"}, 5s), HasSubstr("typed-before-any-tick"));
    tmux_.send_keys({"F10"});
    EXPECT_TRUE(none_left({"cat", "procscope"}, 10s));
}

TEST_F(ProcscopeScreen, CannotRunStaysVisible)
{
    start_shell();
    type_line(procscope_path() + " /nonexistent/command; echo status $?");
    const std::string screen = tmux_.wait_for_screen({"status 127"});
    EXPECT_THAT(screen, HasSubstr("procscope: cannot run /nonexistent/command: No such file or directory"));
}

// --- procscope's own keys ----------------------------------------------------------------------

TEST_F(ProcscopeScreen, AProcessThatOutlivesTheCommandIsShownAndF10EndsIt)
{
    start_shell();
    type_line(procscope_path() + " sh -c 'sleep 1000 & exit 0'; echo status $?");
    const std::string screen = tmux_.wait_for_screen({"1 process of the run still lives"});
    ASSERT_THAT(screen, HasSubstr("the command ended with status 0; 1 process of the run still lives (F10 ends it)"));
    tmux_.send_keys({"F10"});
    EXPECT_THAT(tmux_.wait_for_screen({"status 0\n"}), HasSubstr("killed by signal 1"));
    EXPECT_TRUE(none_left({"sleep", "procscope"}, 10s));
}

// What decides whether a terminal's stop signal stops a process, for a failure's
// message: its state, group, session and the terminal's foreground group, and
// its signals pending, blocked and ignored.
std::string job_control_facts(const Processes& processes, const std::string& name)
{
    std::string facts;
    for (const auto& p : harness::named(processes, name)) {
        facts += name + " " + std::to_string(p.pid()) + ":";
        std::ifstream stat("/proc/" + std::to_string(p.pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        facts += " stat " + line.substr(line.rfind(')') + 1, 40) + ";";
        std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
        while (std::getline(status, line)) {
            if (line.starts_with("State:") || line.starts_with("SigPnd:") || line.starts_with("ShdPnd:") ||
                line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("PPid:"))
                facts += " " + line;
        }
        facts += "\n";
    }
    return facts;
}

TEST_F(ProcscopeScreen, CtrlZStopsTheRunAndF9ContinuesIt)
{
    tmux_.start(procscope_path() + " sh -c 'read x; echo got $x; sleep 600'");
    ASSERT_THAT(tmux_.wait_for_screen({"paused, reading input"}), HasSubstr("paused, reading input"));
    tmux_.send_keys({"C-z"});
    ASSERT_THAT(tmux_.wait_for_screen({"the run is stopped (F9 continues it)"}), HasSubstr("F9 continues it"))
        << job_control_facts(tmux_.server().processes(), "sh") << job_control_facts(tmux_.server().processes(), "procscope");
    tmux_.send_keys({"F9"});
    EXPECT_THAT(tmux_.wait_for_screen_without({"the run is stopped"}), Not(HasSubstr("the run is stopped")));
    tmux_.send_keys({"-l", "on"});
    tmux_.send_keys({"Enter"});
    EXPECT_THAT(tmux_.wait_for_screen({"got on"}), HasSubstr("got on"));
}

// F9 continues every stopped process of the run, as a shell's fg continues the
// whole job: here a pipeline's two ends, not only the command.
TEST_F(ProcscopeScreen, F9ContinuesEveryStoppedProcessOfTheRun)
{
    tmux_.start(procscope_path() + " sh -c 'sleep 600 | cat'");
    const auto in_state = [&](bool stopped) {
        return tmux_.server().wait_until([&](const Processes& ps) {
            const auto ends = harness::named(ps, "sleep").size() + harness::named(ps, "cat").size();
            const auto matching = std::count_if(ps.begin(), ps.end(), [&](const auto& p) {
                return (p.stat.name == "sleep" || p.stat.name == "cat") && (p.activity == Activity::Stopped) == stopped;
            });
            return ends == 2 && matching == 2;
        });
    };
    ASSERT_TRUE(in_state(false)) << harness::describe(tmux_.server().processes());
    tmux_.send_keys({"C-z"});
    ASSERT_TRUE(in_state(true)) << harness::describe(tmux_.server().processes());
    tmux_.send_keys({"F9"});
    EXPECT_TRUE(in_state(false)) << harness::describe(tmux_.server().processes());
    tmux_.send_keys({"F10"});
    EXPECT_TRUE(none_left({"sleep", "cat", "procscope"}, 10s));
}

// A job stopped inside the command's own shell is that shell's business: the shell
// has its terminal back, and the run is not stopped (F9 would continue the job
// behind the shell's back). The row shows the stopped process.
TEST_F(ProcscopeScreen, AJobStoppedInTheCommandsShellIsNoStoppedRun)
{
    start_shell();
    type_line(procscope_path() + " bash --norc --noprofile; echo procscope-ended-$?");
    ASSERT_THAT(tmux_.wait_for_screen({"procscope  bash"}), HasSubstr("procscope  bash"));
    type_line("sleep 3007");
    ASSERT_THAT(tmux_.wait_for_screen({"sleep  sleeping"}), HasSubstr("sleep  sleeping"));
    tmux_.send_keys({"C-z"});
    const std::string screen = tmux_.wait_for_screen({"sleep  stopped", "Stopped"});
    EXPECT_THAT(screen, Not(HasSubstr("the run is stopped")));
    type_line("fg");
    ASSERT_THAT(tmux_.wait_for_screen({"sleep  sleeping"}), HasSubstr("sleep  sleeping"));
    tmux_.send_keys({"C-c"});
    type_line("exit 0");
    EXPECT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
}

// Watching with -p, the processes are not procscope's to end: when the watched
// process ends, the header says who is still watched and that F10 leaves them be,
// and the one it left shows who took it over.
TEST_F(ProcscopeScreen, WatchedWithPTheWordsSayWatchAndLeave)
{
    start_shell();
    type_line("sh -c 'sleep 3008 & wait' & " + procscope_path() + " -p $!; echo procscope-ended-$?");
    ASSERT_THAT(tmux_.wait_for_screen({"sleep  sleeping"}), HasSubstr("sleep  sleeping"));
    const auto watched = named("sh");
    ASSERT_EQ(watched.size(), 1u) << harness::describe(watched);
    ASSERT_EQ(kill(watched[0].pid(), SIGTERM), 0);
    const std::string screen = tmux_.wait_for_screen({"still watched", "(taken over by "});
    EXPECT_THAT(screen, HasSubstr("watched process killed by signal 15; 1 left, still watched (F10 leaves it be)"));
    EXPECT_THAT(screen, Not(HasSubstr("ends them")));
    EXPECT_THAT(screen, HasSubstr("(taken over by "));
    tmux_.send_keys({"F10"});
    EXPECT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
    const auto left = named("sleep");
    ASSERT_EQ(left.size(), 1u) << "F10 left the watched sleep be";
    ASSERT_EQ(kill(left[0].pid(), SIGKILL), 0);
    EXPECT_TRUE(none_left({"sleep", "procscope"}, 10s));
}

// -p starts focused on the watched process's subtree, and says so; f in tree
// mode shows the whole tree again.
TEST_F(ProcscopeScreen, WatchedWithPTheTreeStartsFocusedOnIt)
{
    start_shell();
    type_line("sh -c 'sleep 3033 & wait' & " + procscope_path() + " -p $!; echo procscope-ended-$?");
    std::string screen = tmux_.wait_for_screen({"sleep  sleeping", "'s subtree"});
    const auto watched = named("sh");
    ASSERT_EQ(watched.size(), 1u) << harness::describe(watched);
    const std::string focus = "focus on " + std::to_string(watched[0].pid());
    EXPECT_THAT(screen, HasSubstr(focus + "'s subtree"));
    tmux_.send_keys({"F5"});
    EXPECT_THAT(tmux_.wait_for_screen({"TREE KEYS", focus}), HasSubstr(focus));
    tmux_.send_keys({"f"});
    tmux_.wait_for_screen_without({focus});
    tmux_.send_keys({"Escape", "F10"});
    EXPECT_THAT(wait_for_the_end(), HasSubstr("procscope-ended-0"));
    // F10 leaves a watched run be: the test ends what it started.
    ASSERT_EQ(kill(watched[0].pid(), SIGTERM), 0);
    const auto left = named("sleep");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(kill(left[0].pid(), SIGKILL), 0);
    EXPECT_TRUE(none_left({"sleep", "sh", "procscope"}, 10s));
}

TEST_F(ProcscopeScreen, TreeScrollsAndTheScreenFollowsAResize)
{
    // Thirty subshells of thirty names, each with a child: no two fold, and their
    // 61 rows do not fit in the tree's 12.
    const std::string shell =
        "for i in $(seq 10 39); do ( printf p$i > /proc/self/comm; sleep 600; : ) & done; "
        "while :; do stty size; sleep 0.2; done";
    tmux_.start(procscope_path() + " /bin/sh -c '" + shell + "'", 100, 30);
    std::string screen = tmux_.wait_for_screen({" p12 ", "F3/F4 scroll the tree"});
    ASSERT_THAT(screen, HasSubstr("F3/F4 scroll the tree"));
    EXPECT_THAT(screen, Not(HasSubstr(" p18 ")));
    tmux_.send_keys({"PageDown"});
    screen = tmux_.wait_for_screen({" p18 "});
    EXPECT_THAT(screen, HasSubstr(" p18 "));
    EXPECT_THAT(screen, Not(HasSubstr(" p12 ")));
    tmux_.send_keys({"PageUp"});
    EXPECT_THAT(tmux_.wait_for_screen({" p12 "}), Not(HasSubstr(" p18 ")));
    // The command's terminal takes the pane's new size: its output half of 40 rows.
    EXPECT_THAT(screen, HasSubstr("12 100"));
    tmux_.command({"resize-window", "-t", "0", "-x", "120", "-y", "40"});
    screen = tmux_.wait_for_screen({"17 120"});
    EXPECT_THAT(screen, HasSubstr("17 120"));
}

// --- procscope's own process stopped or killed ----------------------------------------------------

struct KillCase {
    std::string name;
    bool observer; // kill the observer rather than the front process

    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeKilled : public ProcscopeScreen, public testing::WithParamInterface<KillCase> {};

// Whatever kills procscope, nothing of its run is left within a few seconds, and
// the terminal is as it was: its modes, the normal screen and a visible cursor.
TEST_P(ProcscopeKilled, LeavesNothingAndGivesTheTerminalBack)
{
    ScratchDir dir;
    start_shell();
    type_line("stty -a > " + dir.file("before"));
    type_line(procscope_path() + " " + harness::demo_path("cleavetree") + "; echo returned");
    ASSERT_THAT(tmux_.wait_for_screen({"created 15  alive 15"}), HasSubstr("created 15"));
    ASSERT_EQ(tmux_.pane_variable("alternate_on"), "1");
    const auto front = this->front();
    ASSERT_TRUE(front);
    pid_t target = front->pid();
    if (GetParam().observer) {
        const auto observers = harness::children_of(named("procscope"), front->pid());
        ASSERT_EQ(observers.size(), 1u);
        target = observers[0].pid();
    }
    ASSERT_EQ(kill(target, SIGKILL), 0);
    EXPECT_TRUE(none_left({"cleavetree", "procscope"}, 3s));
    ASSERT_THAT(tmux_.wait_for_screen({"READY>"}), HasSubstr("READY>"));
    // A killed observer writes no summary: the front process says what happened.
    if (GetParam().observer) {
        const std::string said = "procscope: its observer was killed by signal 9";
        EXPECT_THAT(tmux_.wait_for_screen({said}), HasSubstr(said));
    }
    type_line("stty -a > " + dir.file("after"));
    ASSERT_TRUE(tmux_.server().wait_until([&](const Processes&) { return !contents(dir.file("after")).empty(); }));
    EXPECT_EQ(contents(dir.file("after")), contents(dir.file("before")));
    EXPECT_EQ(tmux_.pane_variable("alternate_on"), "0");
    EXPECT_EQ(tmux_.pane_variable("cursor_flag"), "1");
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeKilled,
                         testing::Values(KillCase{.name = "FrontProcess", .observer = false},
                                         KillCase{.name = "Observer", .observer = true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProcscopeScreen, StoppedFrontProcessLetsTheShellHaveTheTerminal)
{
    start_shell();
    type_line(procscope_path() + " " + harness::demo_path("cleavepair"));
    ASSERT_THAT(tmux_.wait_for_screen({"created 2  alive 2"}), HasSubstr("created 2"));
    const auto front = this->front();
    ASSERT_TRUE(front);
    ASSERT_EQ(kill(front->pid(), SIGSTOP), 0);
    // The shell's "Stopped" goes to procscope's screen, which procscope then
    // leaves with a line of its own: either says the shell has the terminal.
    const std::string stopped = tmux_.wait_for([](const std::string& screen) {
        return screen.find("Stopped") != std::string::npos || screen.find("procscope: stopped") != std::string::npos;
    });
    ASSERT_TRUE(stopped.find("topped") != std::string::npos) << stopped;
    // What the user types now is the shell's: fg brings procscope back, and no
    // key reached the demo, whose two processes still wait for theirs.
    type_line("fg");
    ASSERT_THAT(tmux_.wait_for_screen({"created 2  alive 2", "procscope  "}), HasSubstr("procscope  "));
    const auto demo = named("cleavepair");
    EXPECT_EQ(demo.size(), 2u);
    EXPECT_TRUE(harness::all_are(demo, Activity::Paused)) << harness::describe(demo);
    tmux_.send_keys({"Enter"});
    tmux_.send_keys({"Enter"});
    EXPECT_THAT(tmux_.wait_for_screen({"processes created: 2"}), HasSubstr("processes created: 2"));
}

// Stopped, procscope gives the shell the normal screen back, saying why its own
// went (the shell's prompt once sat on procscope's screen); killed while
// stopped, it leaves that screen as it is, and nothing of the run.
TEST_F(ProcscopeScreen, StoppedItLeavesItsScreenAndKilledThenItWipesNothing)
{
    start_shell();
    type_line(procscope_path() + " " + harness::demo_path("cleavepair"));
    ASSERT_THAT(tmux_.wait_for_screen({"created 2  alive 2"}), HasSubstr("created 2"));
    auto front = this->front();
    ASSERT_TRUE(front);
    ASSERT_EQ(kill(front->pid(), SIGSTOP), 0);
    ASSERT_THAT(tmux_.wait_for_screen({"procscope: stopped (fg continues it"}), Not(HasSubstr("created 2")));
    type_line("fg");
    ASSERT_THAT(tmux_.wait_for_screen({"created 2  alive 2"}), HasSubstr("created 2"));
    front = this->front();
    ASSERT_TRUE(front);
    ASSERT_EQ(kill(front->pid(), SIGSTOP), 0);
    tmux_.wait_for_screen({"procscope: stopped (fg continues it"});
    ASSERT_EQ(kill(front->pid(), SIGKILL), 0);
    EXPECT_TRUE(none_left({"procscope", "cleavepair"}, 10s));
    type_line("echo still-$((6*7))");
    const std::string screen = tmux_.wait_for_screen({"still-42"});
    EXPECT_THAT(screen, HasSubstr("procscope: stopped (fg continues it"));
    EXPECT_THAT(screen, Not(HasSubstr("created 2")));
}

TEST_F(ProcscopeScreen, InTheBackgroundItTakesNoKeysAndLeavesTheModes)
{
    ScratchDir dir;
    start_shell();
    type_line("stty -g > " + dir.file("before") + "; " + procscope_path() + " --log sleep 2 > " + dir.file("log") + " &");
    type_line("stty -g > " + dir.file("during") + "; echo typed-$((2+2))");
    ASSERT_THAT(tmux_.wait_for_screen({"typed-4"}), HasSubstr("typed-4"));
    EXPECT_EQ(contents(dir.file("during")), contents(dir.file("before")));
    ASSERT_TRUE(tmux_.server().wait_until([&](const Processes&) {
        return contents(dir.file("log")).find("summary") != std::string::npos;
    })) << contents(dir.file("log"));
    EXPECT_TRUE(none_left({"procscope", "sleep"}, 10s));
    type_line("jobs; echo jobs-$((3+3))");
    const std::string screen = tmux_.wait_for_screen({"jobs-6"});
    EXPECT_THAT(screen, Not(HasSubstr("Stopped")));
}

} // namespace
