// SPDX-License-Identifier: MIT
// procscope on the demos: its --log record, its exit status and, in a real
// terminal under tmux, its screen.
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::checked_procscope_log;
using harness::DemoRun;
using harness::Input;
using harness::Output;
using harness::Processes;
using procfs::Activity;
using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;

using harness::named;
using harness::procscope_path;
using harness::Snapshot;

harness::Options log_run(const std::string& demo, Input input = Input::EndOfFile)
{
    return harness::procscope_log_run({harness::demo_path(demo)}, input);
}

TEST(ProcscopeLog, ShowsTheZombieThenNothingLeft)
{
    DemoRun run(procscope_path(), log_run("cleavehusk"));
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    EXPECT_THAT(run.errors(), IsEmpty());

    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, testing::ElementsAre("Hi father! I'm a ZOMBIE"));
    const bool zombie_shown = std::any_of(log.trees.begin(), log.trees.end(), [](const Snapshot& s) {
        return s.rows.size() == 2 && s.rows[0].ends_with("cleavehusk  sleeping") &&
               s.rows[1].starts_with("  ") &&
               s.rows[1].ends_with("cleavehusk  zombie: ended, not yet reaped by its parent");
    });
    EXPECT_TRUE(zombie_shown) << run.output();
    ASSERT_FALSE(log.trees.empty());
    EXPECT_THAT(log.trees.back().rows, IsEmpty());
    EXPECT_THAT(log.trees.back().tally, HasSubstr("alive 0  zombies 0  ended 2"));
    // cleavehusk's child is a zombie for the whole of its parent's 10 s sleep: the
    // reaping, told by the kernel when it happens, says how long (within the bound
    // procscope knows it in, where that is wider than the figure's last digit).
    EXPECT_THAT(log.events, Contains(testing::MatchesRegex(
                                ".* cleavehusk: ended with status 0, reaped by its parent [0-9]+ after (9\\.[5-9]|10\\.[0-4]) s "
                                "(to (9\\.[5-9]|10\\.[0-4]) s )?as a zombie")));
    EXPECT_EQ(log.summary.at("processes created"), "2");
    EXPECT_EQ(log.summary.at("zombies seen"), "1");
    EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (2 processes)");
    EXPECT_EQ(log.summary.at("command"), "status 0");
}

TEST(ProcscopeLog, TreeRunToTheEndWhenInputEnds)
{
    // procscope's input at end of file: the command's input stays ended for every
    // one of its 676 processes, and none of them goes uncounted.
    DemoRun run(procscope_path(), log_run("cleavetree"));
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    const auto log = checked_procscope_log(run.output());
    if (harness::lost_reports(log)) {
        // procscope says so: its counts are not asked exact, its output still is.
        EXPECT_LE(harness::leading_number(log.summary.at("processes created")), 676);
    } else {
        const std::string& events = log.summary.at("events");
        EXPECT_EQ(log.summary.at("processes created"), "676") << events;
        EXPECT_EQ(log.summary.at("orphans adopted"), "259") << events;
        EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (676 processes)") << events;
    }
    // Not a line of output lost: 675 child lines and 676 parent lines. They are
    // counted wherever they stand: glibc may write a puts line's newline apart,
    // and another process's line can then come between, as at any terminal.
    const auto occurrences = [&](const std::string& text) {
        long count = 0;
        for (const auto& line : log.output)
            for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at + 1))
                ++count;
        return count;
    };
    EXPECT_EQ(occurrences("This is the parent process!"), 676);
    EXPECT_EQ(occurrences("This is the child process "), 675);
    if (harness::lost_reports(log))
        GTEST_SKIP() << "the event source lost reports in this run: " << log.summary.at("events");
    // At the end, the tree of all 676, a level a row: each process counted once.
    ASSERT_TRUE(log.history.has_value()) << run.output();
    EXPECT_THAT(log.history->tally, testing::StartsWith("676 processes in "));
    EXPECT_LT(log.history->rows.size(), 30u) << testing::PrintToString(log.history->rows);
    long counted = 0;
    static const std::regex folded(R"( *([0-9]+)\*\[cleavetree\] .*)");
    for (const auto& row : log.history->rows) {
        std::smatch match;
        counted += std::regex_match(row, match, folded) ? std::stol(match[1]) : 1;
    }
    EXPECT_EQ(counted, 676);
    EXPECT_THAT(log.time, Contains(testing::StartsWith("ran most: cleavetree 676 times, ")));
}

// The programs a build runs, at a glance: make -j4 of 8 C files runs gcc 8 times
// and, under each, the compiler proper (cc1), and the end of the run says so in
// the tree of every process that lived and in where the run's time went.
TEST(ProcscopeLog, AMakeOfEightFilesListsEightCompilerRuns)
{
    for (const char* tool : {"make", "gcc"}) {
        if (std::system((std::string("command -v ") + tool + " > /dev/null").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/install-packages test installs build-essential)";
    }
    const harness::ScratchDir dir;
    std::string objects;
    for (int i = 1; i <= 8; ++i) {
        const std::string name = "f" + std::to_string(i);
        dir.write(name + ".c", "int " + name + "(void) { return " + std::to_string(i) + "; }\n");
        objects += " " + name + ".o";
    }
    dir.write("Makefile", "all:" + objects + "\n%.o: %.c\n\tgcc -c -o $@ $<\n");
    DemoRun run(procscope_path(), harness::procscope_log_run({"make", "-C", dir.path().string(), "-j4"}));
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    for (int i = 1; i <= 8; ++i)
        EXPECT_TRUE(std::filesystem::exists(dir.file("f" + std::to_string(i) + ".o"))) << "make did not build f" << i;
    const auto log = checked_procscope_log(run.output());
    ASSERT_TRUE(log.history.has_value()) << run.output();
    // Each program's processes, a folded row counted as the processes it stands for.
    const auto runs_of = [&](const std::string& program) {
        long counted = 0;
        const std::regex folded(" *([0-9]+)\\*\\[" + program + "\\] .*");
        const std::regex single(" *[0-9]+ " + program + "  .*");
        for (const auto& row : log.history->rows) {
            std::smatch match;
            if (std::regex_match(row, match, folded))
                counted += std::stol(match[1]);
            else if (std::regex_match(row, single))
                ++counted;
        }
        return counted;
    };
    EXPECT_EQ(runs_of("cc1"), 8) << testing::PrintToString(log.history->rows);
    EXPECT_EQ(runs_of("gcc"), 8) << testing::PrintToString(log.history->rows);
    EXPECT_THAT(log.time, Contains(testing::StartsWith("ran most: cc1 8 times, ")));
    EXPECT_THAT(log.time, Contains(testing::StartsWith("ran most: gcc 8 times, ")));
}

TEST(ProcscopeLog, TreeBeforeInputHasItsFifteenProcesses)
{
    DemoRun run(procscope_path(), log_run("cleavetree", Input::Terminal));
    const auto first_tree_shown = [](const std::string& out) {
        const auto log = checked_procscope_log(out);
        return std::any_of(log.trees.begin(), log.trees.end(), [](const Snapshot& s) {
            return s.rows.size() == 15 && s.tally.starts_with("created 15  alive 15") &&
                   std::all_of(s.rows.begin(), s.rows.end(),
                               [](const std::string& row) { return row.ends_with("cleavetree  paused, reading input"); });
        });
    };
    ASSERT_TRUE(run.wait_for_output(first_tree_shown)) << run.output();
    // Keys typed at procscope reach the command's terminal; every pause takes one.
    run.type(std::string(2485, '\n'));
    ASSERT_TRUE(run.ends_within(120s));
    const auto log = checked_procscope_log(run.output());
    if (harness::lost_reports(log)) {
        EXPECT_LE(harness::leading_number(log.summary.at("processes created")), 676);
        GTEST_SKIP() << "the event source lost reports in this run: " << log.summary.at("events");
    }
    EXPECT_EQ(log.summary.at("processes created"), "676") << log.summary.at("events");
}

TEST(ProcscopeLog, OrphanOfAParentReleasedFirstIsAdopted)
{
    // The child is stopped while its parent ends: adopted, it is a stopped
    // orphaned group, which procscope hangs up on (as the kernel would under init)
    // once two samples in a row find it so. Samples 2 s apart leave the test the
    // time to continue it first, however loaded the machine.
    DemoRun run(procscope_path(),
                harness::procscope_log_run({"--interval=2000", harness::demo_path("cleavestray")}, Input::Terminal));
    const auto pair = run.wait_until([](const Processes& ps) {
        const auto demo = named(ps, "cleavestray");
        return demo.size() == 2 && harness::all_are(demo, Activity::Paused);
    });
    ASSERT_TRUE(pair) << harness::describe(run.processes());
    const auto demo = named(*pair, "cleavestray");
    const bool first_is_parent = demo[1].ppid() == demo[0].pid();
    const pid_t parent = first_is_parent ? demo[0].pid() : demo[1].pid();
    const pid_t child = first_is_parent ? demo[1].pid() : demo[0].pid();
    const pid_t observer = first_is_parent ? demo[0].ppid() : demo[1].ppid();

    // The parent takes the key: the child is stopped until the parent has ended.
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    ASSERT_TRUE(run.wait_until([&](const Processes& ps) { return harness::activity_of(ps, child) == Activity::Stopped; }));
    run.type("\n");
    const auto adopted = run.wait_until([&](const Processes& ps) {
        return harness::activity_of(ps, parent) == Activity::Gone && !named(ps, "cleavestray").empty() &&
               named(ps, "cleavestray")[0].ppid() == observer;
    });
    ASSERT_EQ(kill(child, SIGCONT), 0);
    ASSERT_TRUE(adopted) << harness::describe(run.processes());
    ASSERT_TRUE(run.wait_for_output([&](const std::string& out) {
        const auto log = checked_procscope_log(out);
        return !log.trees.empty() && log.trees.back().rows.size() == 1 &&
               log.trees.back().rows[0] == std::to_string(child) + " cleavestray  paused, reading input  (adopted)";
    })) << run.output();

    run.type("\n");
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.events, Contains(AllOf(HasSubstr(std::to_string(child)), HasSubstr("adopted by procscope"))));
    EXPECT_THAT(log.events,
                Contains(testing::StartsWith(std::to_string(child) + " cleavestray: ended with status 0, reaped by procscope")));
    EXPECT_EQ(log.summary.at("orphans adopted"), "1");
    EXPECT_EQ(log.summary.at("processes created"), "2");
}

// A prompt left without a newline is in the log while the command waits for its
// answer, as a terminal shows it, not only once the line is complete: whether
// the command waits in read, or in poll or select as an event loop does.
struct PromptCase {
    std::string name;
    std::string reader; // a shell line that reads the answer
    std::string answer; // the line the command writes once it has it

    friend void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopePrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(ProcscopePrompt, IsWrittenWhileTheCommandWaits)
{
    DemoRun run(procscope_path(),
                harness::procscope_log_run({"/bin/sh", "-c", "printf \"Name? \"; " + GetParam().reader}, Input::Terminal));
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) {
        return std::regex_search(out, std::regex(R"(\] \| Name\?\n)"));
    }, 30s)) << run.output();
    run.type("bob\n");
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, Contains(GetParam().answer)) << run.output();
    EXPECT_THAT(log.output, testing::Not(Contains(HasSubstr("Name? bob")))) << run.output();
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopePrompt,
    testing::Values(PromptCase{.name = "Read", .reader = "read n; echo \"Hello $n\"", .answer = "Hello bob"},
                    PromptCase{.name = "Poll",
                               .reader = "exec " + harness::tool_path("poll_reader"),
                               .answer = "poll_reader: ready, read returned 4"},
                    PromptCase{.name = "Select",
                               .reader = "exec " + harness::tool_path("select_reader"),
                               .answer = "select_reader: ready, read returned 4"}),
    [](const auto& info) { return info.param.name; });

// The command's last line, left without a newline when it ends, is in the log
// all the same, as a terminal would show it.
TEST(ProcscopeLog, TheLastLineWithoutANewlineIsWrittenAtTheEnd)
{
    DemoRun run(procscope_path(), harness::procscope_log_run({"/usr/bin/printf", "first\\nlast-without-newline"}));
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_THAT(checked_procscope_log(run.output()).output, testing::ElementsAre("first", "last-without-newline"))
        << run.output();
}

TEST(ProcscopeLog, CountsTheThreadsOfTheSwarm)
{
    DemoRun run(procscope_path(), log_run("strandswarm"));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    const bool hundred_and_one = std::any_of(log.trees.begin(), log.trees.end(), [](const Snapshot& s) {
        return s.rows.size() == 1 && s.rows[0].find("strandswarm") != std::string::npos &&
               s.rows[0].find(", 101 threads (100 sleeping") != std::string::npos;
    });
    EXPECT_TRUE(hundred_and_one) << run.output();
    EXPECT_EQ(log.summary.at("threads created"), "100 (besides each process's main thread)");
    EXPECT_EQ(log.summary.at("processes created"), "1");
    EXPECT_EQ(std::count(log.output.begin(), log.output.end(), "This is a pthread."), 100);
}

// Every entry is stamped when procscope saw what it tells, from one clock, and
// written in that order: the stamps never go backwards, also when events and
// output come thick and fast together.
struct StampCase {
    std::string name;
    std::vector<std::string> command;

    friend void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeLogStamps : public testing::TestWithParam<StampCase> {};

TEST_P(ProcscopeLogStamps, NeverGoBackwards)
{
    std::vector<std::string> args{"--log"};
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    DemoRun run(procscope_path(), {.input = Input::EndOfFile, .output = Output::Pipe, .args = args, .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(120s));
    static const std::regex stamp(R"(\[ *([0-9]+\.[0-9]{3})\] .*)");
    double last = 0;
    std::size_t stamped = 0;
    for (const auto& line : harness::lines_of(run.output())) {
        std::smatch match;
        if (!std::regex_match(line, match, stamp))
            continue;
        const double at = std::stod(match[1]);
        EXPECT_GE(at, last) << "the entry \"" << line << "\" comes after one stamped " << last;
        last = std::max(last, at);
        ++stamped;
    }
    EXPECT_GT(stamped, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeLogStamps,
    testing::Values(StampCase{.name = "TreeRunToItsEnd", .command = {harness::demo_path("cleavetree")}},
                    // 300 short processes, each writing 200 lines as it forks the next.
                    StampCase{.name = "ManyProcessesWritingMuch",
                              .command = {"/bin/sh", "-c", "for i in $(seq 300); do seq 200; done"}}),
    [](const auto& info) { return info.param.name; });

// Keys typed at procscope reach the command's terminal as at any terminal: Ctrl-C
// interrupts the whole foreground run, Ctrl-D ends one read.
TEST(ProcscopeKeys, CtrlCInterruptsTheRun)
{
    DemoRun run(procscope_path(), log_run("cleavepair", Input::Terminal));
    ASSERT_TRUE(run.wait_until([](const Processes& ps) {
        const auto demo = named(ps, "cleavepair");
        return demo.size() == 2 && harness::all_are(demo, Activity::Paused);
    })) << harness::describe(run.processes());
    run.type("\x03");
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 128 + SIGINT);
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("exit statuses"), "killed by signal 2 (2 processes)");
}

TEST(ProcscopeKeys, CtrlDEndsOneRead)
{
    DemoRun run(procscope_path(), log_run("cleavepair", Input::Terminal));
    const auto paused_demo = [](const Processes& ps) {
        return harness::with_activity(named(ps, "cleavepair"), Activity::Paused).size();
    };
    ASSERT_TRUE(run.wait_until([&](const Processes& ps) { return named(ps, "cleavepair").size() == 2 && paused_demo(ps) == 2; }));
    run.type("\x04");
    // One of the two pauses returns: the child ends (a zombie of the paused parent)
    // or the parent goes on to wait for it; the other stays paused.
    const auto one_left = run.wait_until([&](const Processes& ps) {
        const auto demo = named(ps, "cleavepair");
        return paused_demo(ps) == 1 && (harness::with_activity(demo, Activity::Zombie).size() == 1 ||
                                        harness::with_activity(demo, Activity::Waiting).size() == 1);
    });
    ASSERT_TRUE(one_left) << harness::describe(run.processes());
    run.type("\x04");
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    EXPECT_EQ(checked_procscope_log(run.output()).summary.at("exit statuses"), "status 0 (2 processes)");
}

// --- Exit status ----------------------------------------------------------------------------

struct ExitCase {
    std::string name;
    std::vector<std::string> args;
    int exit_code = 0;
    std::string error{}; // what procscope writes to standard error, if anything

    friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcscopeExit, IsTheCommandsExitStatus)
{
    harness::Options options{.input = Input::EndOfFile, .output = Output::Pipe, .follow_descendants = true};
    options.args = GetParam().args;
    DemoRun run(procscope_path(), options);
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), GetParam().exit_code);
    if (!GetParam().error.empty()) {
        EXPECT_THAT(run.errors(), HasSubstr(GetParam().error)) << run.output();
    }
    // What procscope says of a name it was given is escaped as the run's bytes are.
    EXPECT_EQ(run.errors().find_first_of("\x1b\a"), std::string::npos) << run.errors();
}

// A command that cannot be run while recording: "cannot run" and 127, and the
// recording closes as a run that never started (a JSON library's exception and
// 125 once came instead).
TEST(ProcscopeExitRecording, ACommandThatCannotBeRunLeavesAClosedRecording)
{
    harness::ScratchDir dir;
    const std::string recording = dir.file("run.json");
    DemoRun run(procscope_path(), {.input = Input::EndOfFile, .output = Output::Pipe,
                                   .args = {"--log", "--record=" + recording, "/nonexistent/demo"},
                                   .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 127);
    EXPECT_EQ(run.errors(), "procscope: cannot run /nonexistent/demo: No such file or directory\n");
    EXPECT_THAT(harness::file_contents(recording), HasSubstr("\"otherData\":{"));
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeExit,
    testing::Values(ExitCase{.name = "Status", .args = {"--log", "--", "/bin/sh", "-c", "exit 3"}, .exit_code = 3},
                    ExitCase{.name = "Signal", .args = {"--log", "/bin/sh", "-c", "kill -TERM $$"}, .exit_code = 128 + SIGTERM},
                    ExitCase{.name = "MissingCommand", .args = {"--log", "/nonexistent/demo"}, .exit_code = 127,
                             .error = "procscope: cannot run /nonexistent/demo: No such file or directory\n"},
                    // A file that is there but cannot be run is 126, as env and timeout have it.
                    ExitCase{.name = "NotExecutable", .args = {"--log", "/etc/passwd"}, .exit_code = 126,
                             .error = "procscope: cannot run /etc/passwd: Permission denied\n"},
                    ExitCase{.name = "AFolder", .args = {"--log", "/"}, .exit_code = 126,
                             .error = "procscope: cannot run /: Permission denied\n"},
                    // `--log out.log CMD` runs out.log: procscope says how the file is given.
                    ExitCase{.name = "LogFileAsTheCommand", .args = {"--log", "no-such-dir-x/out.log", "echo", "hi"},
                             .exit_code = 127,
                             .error = "procscope: cannot run no-such-dir-x/out.log: No such file or directory "
                                      "(to write the log to a file, join it: --log=no-such-dir-x/out.log)\n"},
                    // A usage error: one line and where to read more, on standard error.
                    ExitCase{.name = "NoCommand", .args = {"--log"}, .exit_code = 2,
                             .error = "procscope: no command to run\nTry 'procscope --help' for more information.\n"},
                    ExitCase{.name = "UnknownOption", .args = {"--fast", "/bin/true"}, .exit_code = 2,
                             .error = "procscope: unrecognized option '--fast'\nTry 'procscope --help' for more information.\n"},
                    // A process to watch and a command to run: a usage error, never a
                    // silent choice of one.
                    ExitCase{.name = "PidAndCommand", .args = {"--log", "-p", "1", "/bin/true"}, .exit_code = 2,
                             .error = "procscope: -p watches a running process: it takes no command"},
                    // Names with escape sequences in them, in the messages that say what failed.
                    ExitCase{.name = "UnknownOptionWithAnEscape", .args = {"--\x1b]0;TITLE\a", "/bin/true"},
                             .exit_code = 2, .error = "procscope: unrecognized option '--\\e]0;TITLE\\a'\n"},
                    ExitCase{.name = "MissingCommandWithAnEscape", .args = {"--log", "/nonexistent/\x1b]0;TITLE\a"},
                             .exit_code = 127,
                             .error = "procscope: cannot run '/nonexistent/\\e]0;TITLE\\a': No such file or directory\n"},
                    ExitCase{.name = "UncreatableRecordingWithAnEscape",
                             .args = {"--log", "--record=/nonexistent/\x1b]0;TITLE\a.json", "/bin/true"},
                             .exit_code = 125,
                             .error = "procscope: cannot create the recording /nonexistent/\\e]0;TITLE\\a.json: "
                                      "No such file or directory\n"},
                    ExitCase{.name = "UnopenableLogWithAnEscape", .args = {"--log=/nonexistent/\x1b[2J.log", "/bin/true"},
                             .exit_code = 125,
                             .error = "procscope: open the log /nonexistent/\\e[2J.log: No such file or directory\n"}),
    [](const auto& info) { return info.param.name; });

// A terminal the split screen cannot be drawn on gets the log, with one line on
// standard error saying why, and the command runs (TERM=dumb once got the
// screen as a stream of blanks and cursor moves it cannot make).
struct TerminalCase {
    std::string name;
    std::string term;
    std::string why;

    friend void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeTerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(ProcscopeTerminal, FallsBackToTheLogAndRunsTheCommand)
{
    DemoRun run(procscope_path(), {.input = Input::EndOfFile,
                                   .output = Output::Terminal,
                                   .args = {"/bin/sh", "-c", "echo ran-$((1+2)); exit 4"},
                                   .environment = {"TERM=" + GetParam().term},
                                   .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 4);
    EXPECT_EQ(run.errors(), "procscope: " + GetParam().why + ": writing the log instead of the split screen\n");
    const std::string output = run.output();
    EXPECT_THAT(output, HasSubstr("| ran-3"));
    EXPECT_THAT(output, HasSubstr("command: status 4"));
    EXPECT_EQ(output.find("        "), std::string::npos) << "a screen's blanks:\n" << output;
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeTerminal,
    testing::Values(TerminalCase{"Dumb", "dumb", "TERM=dumb cannot move the cursor"},
                    TerminalCase{"Unknown", "no-such-terminal-x", "TERM=no-such-terminal-x is no terminal type ncurses knows"},
                    TerminalCase{"Empty", "", "TERM is not set"}),
    [](const auto& info) { return info.param.name; });

// --version and -V on standard output, status 0; procscope-picture's too.
TEST(ProcscopeVersion, IsPrintedWithTheLicence)
{
    for (const auto& [program, option] : {std::pair{procscope_path(), "--version"}, std::pair{procscope_path(), "-V"},
                                          std::pair{harness::demo_path("procscope-picture"), "--version"}}) {
        DemoRun run(program, {.input = Input::EndOfFile, .output = Output::Pipe, .args = {option}});
        ASSERT_TRUE(run.ends_within(30s));
        EXPECT_EQ(run.exit_code(run.leader()), 0) << program;
        EXPECT_THAT(run.output(), testing::MatchesRegex("procscope(-picture)? [0-9.]+\nCopyright \\(c\\) 2026 The cleave "
                                                        "authors\n(.*\n)*Built with [^\n]*nlohmann-json [0-9.]+\\.\n"))
            << program << " " << option;
        EXPECT_EQ(run.errors(), "");
    }
}

} // namespace
