// SPDX-License-Identifier: MIT
// Where procscope's events come from: the kernel's process-event connector,
// ptrace and /proc sampling, each forced on a known run (a child whose main
// thread ends first, an orphan, the command's own exec among them); the
// fallbacks when the better ones are refused; lost connector reports and the
// rescan after them; programs that trace or are traced running inside; and
// watching a running process with -p, the children of each of its threads too.
#include "posix/argv.h"
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::checked_procscope_log;
using harness::tool_path;
using harness::DemoRun;
using harness::Input;
using harness::Output;
using harness::Processes;
using harness::procscope_log_run;
using harness::procscope_path;
using procfs::Activity;
using testing::HasSubstr;
using testing::StartsWith;

// Whether this machine lets procscope use the connector (it needs CAP_NET_ADMIN).
bool connector_allowed()
{
    static const bool allowed = [] {
        DemoRun run(procscope_path(), procscope_log_run({"--events=connector", "/bin/true"}));
        EXPECT_TRUE(run.ends_within(30s));
        return run.exit_code(run.leader()) == 0;
    }();
    return allowed;
}

// The pid the log's first line gives the command ("started ... as 4242").
pid_t command_pid(const std::string& log)
{
    std::smatch m;
    static const std::regex started(R"(\] started .* as ([0-9]+) \(events: )");
    return std::regex_search(log, m, started) ? std::stoi(m[1]) : 0;
}

// Whether some tree of the log so far has a row that matches.
bool some_row(const std::string& log, const std::regex& row)
{
    const auto parsed = harness::parse_procscope_log(log);
    return std::any_of(parsed.trees.begin(), parsed.trees.end(), [&](const harness::Snapshot& tree) {
        return std::any_of(tree.rows.begin(), tree.rows.end(),
                           [&](const std::string& r) { return std::regex_match(r, row); });
    });
}

struct SourceCase {
    std::string name;
    std::string events; // --events=
    bool exact = true;

    friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeSource : public testing::TestWithParam<SourceCase> {};

TEST_P(ProcscopeSource, FollowsTheWholeTree)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=" + GetParam().events, harness::demo_path("cleavetree")}));
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.summary.at("events"), StartsWith(GetParam().events));
    EXPECT_EQ(log.output.size(), 1351u) << "every line of output";
    if (GetParam().exact && harness::lost_reports(log)) {
        // procscope says so, and its counts are then not asked exact.
        EXPECT_LE(harness::leading_number(log.summary.at("processes created")), 676);
        GTEST_SKIP() << "the connector lost reports in this run: " << log.summary.at("events");
    }
    if (GetParam().exact) {
        const std::string& events = log.summary.at("events");
        EXPECT_EQ(log.summary.at("processes created"), "676") << events;
        EXPECT_EQ(log.summary.at("orphans adopted"), "259") << events;
        EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (676 processes)") << events;
    } else {
        EXPECT_THAT(log.summary.at("events"), HasSubstr("not exact: processes and threads that lived less than a sample may be missing"));
        EXPECT_LE(harness::leading_number(log.summary.at("processes created")), 676);
    }
}

// A child whose main thread ends at once (pthread_exit) while its other thread
// waits for a line, then ends the process with exit(3): it lives as long as that
// thread, is told ended with that status when the thread ends, and is shown as its parent's
// zombie until the parent, which reaps it only at the next line, does.
TEST_P(ProcscopeSource, AChildWhoseMainThreadEndsFirstEndsWithItsLastThread)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam().events, tool_path("leader_child"), "3"},
                                                    Input::Terminal));
    const auto pair = run.wait_until([](const Processes& ps) {
        const auto tool = harness::named(ps, "leader_child");
        return tool.size() == 2 &&
               harness::threads_of(tool[0].pid()).size() + harness::threads_of(tool[1].pid()).size() == 3;
    });
    ASSERT_TRUE(pair) << harness::describe(run.processes());
    const auto tool = harness::named(*pair, "leader_child");
    const bool first_is_parent = tool[1].ppid() == tool[0].pid();
    const std::string parent = std::to_string(tool[first_is_parent ? 0 : 1].pid());
    const std::string child = std::to_string(tool[first_is_parent ? 1 : 0].pid());
    ASSERT_EQ(parent, std::to_string(tool[first_is_parent ? 1 : 0].ppid()));

    // Alive while its thread waits: a row of its own that is no zombie's, and no end told.
    ASSERT_TRUE(run.wait_for_output([&](const std::string& out) {
        return some_row(out, std::regex("  " + child + R"( leader_child  paused, reading input.*)"));
    })) << run.output();
    EXPECT_THAT(run.output(), testing::Not(HasSubstr(child + " leader_child: ended")));
    EXPECT_FALSE(some_row(run.output(), std::regex(".*" + child + " leader_child  zombie.*"))) << run.output();

    // The thread takes the line and ends the process: a zombie, with its status.
    run.type("\n");
    EXPECT_TRUE(run.wait_for_output([&](const std::string& out) {
        return some_row(out, std::regex("  " + child + " leader_child  zombie: ended, not yet reaped by its parent"));
    })) << run.output();
    EXPECT_THAT(run.output(),
                HasSubstr("event " + child + " leader_child: ended with status 3 (its parent is " + parent + ")"));

    run.type("\n");
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, testing::Contains("leader_child: reaped the child, status 3"));
    EXPECT_THAT(log.events, testing::Contains(testing::AllOf(StartsWith(child + " leader_child: ended with status 3, "),
                                                             HasSubstr("reaped by its parent " + parent))))
        << run.output();
    EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (1 process), status 3 (1 process)");
}

// A shell that leaves a reader behind and ends: procscope adopts the reader, and
// the tree shows it adopted while it lives. The shell ends at the test's word,
// once the reader waits for its line (so once a tracer has taken its fork), and
// samples 2 s apart come long after that: sampling finds the reader only once
// it was adopted.
TEST_P(ProcscopeSource, ShowsAnOrphanAdoptedWhileItLives)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    harness::ScratchDir dir;
    const std::string word = dir.file("word");
    ASSERT_EQ(mkfifo(word.c_str(), 0600), 0) << word;
    // The terminal as fd 3: a shell without job control gives a job it leaves
    // running /dev/null as its standard input.
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=" + GetParam().events, "--interval=2000", "/bin/sh", "-c",
                                   "exec 3<&0; { read line <&3; echo \"orphan read $line\"; } & read word <" + word},
                                  Input::Terminal));
    pid_t orphan = 0;
    ASSERT_TRUE(run.wait_until([&](const Processes& ps) {
        const auto shells = harness::named(ps, "sh");
        for (const auto& shell : shells)
            for (const auto& child : harness::children_of(shells, shell.pid()))
                if (child.activity == Activity::Paused)
                    orphan = child.pid();
        return orphan != 0;
    })) << harness::describe(run.processes());
    int fifo = -1;
    ASSERT_TRUE(run.wait_until(
        [&](const Processes&) { return (fifo = open(word.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "the shell never came to its read";
    EXPECT_EQ(write(fifo, "go\n", 3), 3);
    close(fifo);

    const std::regex adopted(std::to_string(orphan) + R"( sh  paused, reading input  \(adopted\))");
    ASSERT_TRUE(run.wait_for_output([&](const std::string& out) { return some_row(out, adopted); })) << run.output();
    EXPECT_THAT(run.output(), testing::Not(HasSubstr("event " + std::to_string(orphan) + " sh: ended")));

    run.type("bye\n");
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, testing::Contains("orphan read bye"));
    EXPECT_THAT(log.events,
                testing::Contains(StartsWith(std::to_string(orphan) + " sh: ended with status 0, reaped by procscope")))
        << run.output();
    EXPECT_EQ(log.summary.at("orphans adopted"), "1");
    EXPECT_EQ(log.summary.at("processes created"), "2");
}

// A parent that ignores SIGCHLD never reaps: the kernel reaps each child as it
// ends, and none is ever a zombie. Every source says the kernel did, not the
// parent, and none of them saw an orphan (the parent waits until all are gone).
TEST_P(ProcscopeSource, AChildOfAParentThatIgnoresItsEndIsReapedByTheKernel)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam().events, tool_path("ignore_children"), "3",
                                                     "/bin/sleep", "0.3"}));
    ASSERT_TRUE(run.ends_within(30s)) << run.output();
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    const auto log = checked_procscope_log(run.output());
    const pid_t parent = command_pid(run.output());
    ASSERT_NE(parent, 0) << run.output();
    const std::string by_kernel = "reaped by the kernel (its parent " + std::to_string(parent) + " ignores SIGCHLD)";
    EXPECT_EQ(std::count_if(log.events.begin(), log.events.end(),
                            [&](const std::string& e) { return e.find(by_kernel) != std::string::npos; }),
              3)
        << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(HasSubstr("reaped by its parent")))) << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(HasSubstr("adopted")))) << run.output();
    EXPECT_EQ(log.summary.at("zombies seen"), "0") << run.output();
    EXPECT_EQ(log.summary.at("orphans adopted"), "0") << run.output();
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeSource,
                         testing::Values(SourceCase{.name = "Connector", .events = "connector"},
                                         SourceCase{.name = "Ptrace", .events = "ptrace"},
                                         SourceCase{.name = "Sample", .events = "sample", .exact = false}),
                         [](const auto& info) { return info.param.name; });

// --- What the exact sources tell of each process --------------------------------------------

// The sources that see every process and every exec however short its life.
// Sampling is not among them: it may never see a short child at all, nor when
// one was reaped, and it learns of no exec (it sees a new name at a sample).
class ProcscopeExactSource : public testing::TestWithParam<SourceCase> {};

// The command's start is told once, by the log's first line: the exec that
// starts it is not told again as a program it ran. (head waits for its line, so
// the source has long reported the exec when the tree shows it waiting.)
TEST_P(ProcscopeExactSource, TellsTheCommandsStartOnce)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=" + GetParam().events, "/usr/bin/head", "-n", "1"}, Input::Terminal));
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) {
        return some_row(out, std::regex("[0-9]+ head  paused, reading input"));
    })) << run.output();
    run.type("a line\n");
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    const pid_t command = command_pid(run.output());
    ASSERT_NE(command, 0) << run.output();
    EXPECT_EQ(harness::occurrences(run.output(), "] started /usr/bin/head -n 1 as " + std::to_string(command) + " "),
              1u)
        << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(HasSubstr(": ran ")))) << run.output();
    EXPECT_EQ(std::count(log.output.begin(), log.output.end(), "a line"), 2) << "the line's echo, and head's";
}

// The command's start is its first exec; a program it runs after that, however
// soon (here at once, by a shell's exec), is told as one it ran. The program
// runs half a second, so that a loaded machine still lets procscope read its
// command line while it runs (one read after its end tells only its name).
TEST_P(ProcscopeExactSource, TellsAProgramTheCommandRunsRightAfterItsStart)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam().events, "/bin/sh", "-c",
                                                     "exec /bin/sleep 0.5"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    const pid_t command = command_pid(run.output());
    ASSERT_NE(command, 0) << run.output();
    EXPECT_EQ(std::count_if(log.events.begin(), log.events.end(),
                            [&](const std::string& e) {
                                return e == std::to_string(command) + " sleep: ran /bin/sleep 0.5";
                            }),
              1)
        << run.output();
}

// A thread other than the main one runs a program: the kernel ends the other
// threads and gives the process's id to the one that runs it. The run goes on
// and ends as it would alone, and the program is told once.
TEST_P(ProcscopeExactSource, AProgramRunByASecondThreadIsToldOnceAndTheRunEnds)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=" + GetParam().events, tool_path("thread_exec"), "/bin/sleep", "0.2"}));
    ASSERT_TRUE(run.ends_within(30s)) << run.output().substr(0, 4000);
    const auto log = checked_procscope_log(run.output());
    const pid_t command = command_pid(run.output());
    ASSERT_NE(command, 0) << run.output();
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), std::to_string(command) + " sleep: ran /bin/sleep 0.2"),
              1)
        << run.output();
    EXPECT_EQ(log.summary.at("processes created"), "1") << run.output();
    EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (1 process)") << run.output();
}

// A shell that reaps its child and ends at once: the log tells the reaping before
// the shell's end, as it happened, however close together the two come.
TEST_P(ProcscopeExactSource, TellsAReapingBeforeTheReapersEnd)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    for (int round = 0; round < 5; ++round) {
        DemoRun run(procscope_path(),
                    procscope_log_run({"--events=" + GetParam().events, "/bin/sh", "-c", "/bin/true & wait"}));
        ASSERT_TRUE(run.ends_within(30s));
        const auto log = checked_procscope_log(run.output());
        const auto at = [&](const std::string& text) {
            const auto it = std::find_if(log.events.begin(), log.events.end(),
                                         [&](const std::string& e) { return e.find(text) != std::string::npos; });
            return it - log.events.begin();
        };
        // The child may be named sh or true: it ends before anything reads its name.
        const auto reaping = at("reaped by its parent"); // seen as it happened, or found gone soon after
        const auto shell_end = std::min(at("(its parent is procscope)"), at("reaped by procscope"));
        ASSERT_LT(reaping, std::ssize(log.events)) << run.output();
        EXPECT_LT(reaping, shell_end) << run.output();
    }
}

// A shell loop of short programs, whose shell reaps each child a fraction of a
// millisecond after its end: no zombie is told or counted, and every program is
// named after itself, never after the shell that forked it.
TEST_P(ProcscopeExactSource, ALoopOfShortProgramsHasNoZombiesAndItsOwnNames)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam().events, "/bin/bash", "-c",
                                                     "for i in 1 2 3; do sleep 0.05; /bin/true; done"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("zombies seen"), "0") << run.output();
    // (An end the kernel reported late says so after the parent.)
    const std::regex ended(R"(([0-9]+) (\S+): ended with status 0 \(its parent is ([0-9]+|procscope)\)(, within .*)?)");
    int children = 0;
    for (const auto& event : log.events) {
        // The shell's children (procscope reaps the shell itself, as its parent,
        // whenever its loop comes to it: that may truly take a while).
        if (event.find("reaped by its parent") != std::string::npos) {
            EXPECT_THAT(event, testing::Not(HasSubstr("as a zombie"))) << run.output();
        }
        std::smatch m;
        if (std::regex_match(event, m, ended) && m[3] != "procscope") {
            ++children;
            EXPECT_THAT((std::vector<std::string>{"sleep", "true", "?"}), testing::Contains(m[2].str()))
                << "a child named after its parent: " << event;
        }
    }
    EXPECT_EQ(children, 6) << run.output();
    EXPECT_EQ(std::count_if(log.events.begin(), log.events.end(),
                            [](const std::string& e) { return e.ends_with(" sleep: ran sleep 0.05"); }),
              3)
        << run.output();
}

// A child its parent leaves a zombie for 300 ms, with no sample due for 10 s:
// it is counted and timed as a zombie, from a look procscope takes soon after
// the end for that, not told as a reaping learnt of late.
TEST_P(ProcscopeExactSource, AShortZombieIsCountedWithoutWaitingForASample)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam().events, "--interval=10000",
                                                     tool_path("late_reaper"), "300", "400"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("zombies seen"), "1") << run.output();
    EXPECT_EQ(log.summary.at("reapings"), "each seen when it happened (a pidfd per process)") << run.output();
    const std::regex reaping(R"([0-9]+ late_reaper: ended with status 0, reaped by its parent [0-9]+ )"
                             R"(after ([0-9]+) ms(?: to ([0-9.]+) (ms|s))? as a zombie)");
    const auto told = std::find_if(log.events.begin(), log.events.end(), [&](const std::string& e) {
        return std::regex_match(e, reaping);
    });
    ASSERT_NE(told, log.events.end()) << run.output();
    std::smatch m;
    std::regex_match(*told, m, reaping);
    EXPECT_GE(std::stoi(m[1]), 10) << *told;
}

// A parent that ends without reaping its child, which has been a zombie for
// 300 ms: the zombie is counted, though procscope takes it over and reaps it.
TEST_P(ProcscopeExactSource, AZombieLeftByAParentThatEndedIsCounted)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=" + GetParam().events, "/usr/bin/perl", "-e",
                                   "if (fork() == 0) { exit 5 } select(undef, undef, undef, 0.3)"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.events, testing::Contains(testing::MatchesRegex(
                                "[0-9]+ perl: ended with status 5, reaped by procscope after [0-9]+ ms as a zombie")))
        << run.output();
    EXPECT_EQ(log.summary.at("zombies seen"), "1") << run.output();
}

// A shell that leaves a reader behind and ends at once: the reader's adoption is
// told as the shell's end makes it, while the reader lives, not at a later sample
// (samples come 10 s apart here, and the adoption is awaited for less than that).
TEST_P(ProcscopeExactSource, TellsAnAdoptionAtTheParentsEnd)
{
    if (GetParam().events == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=" + GetParam().events, "--interval=10000", "/bin/sh", "-c",
                                   "exec 3<&0; { read line <&3; echo \"orphan read $line\"; } & exit 0"},
                                  Input::Terminal));
    const std::regex adoption(R"(event ([0-9]+) sh: adopted by procscope \(its parent ([0-9]+) ended\))");
    pid_t orphan = 0, former_parent = 0;
    const bool adopted = run.wait_for_output(
        [&](const std::string& out) {
            std::smatch told;
            if (!std::regex_search(out, told, adoption))
                return false;
            orphan = std::stoi(told[1]);
            former_parent = std::stoi(told[2]);
            return true;
        },
        8s);
    run.type("bye\n"); // the reader ends, told or not
    ASSERT_TRUE(run.ends_within(30s));
    ASSERT_TRUE(adopted) << run.output();
    EXPECT_EQ(former_parent, command_pid(run.output())) << run.output();
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, testing::Contains("orphan read bye"));
    EXPECT_THAT(log.events,
                testing::Contains(StartsWith(std::to_string(orphan) + " sh: ended with status 0, reaped by procscope")))
        << run.output();
    EXPECT_EQ(log.summary.at("orphans adopted"), "1");
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeExactSource,
                         testing::Values(SourceCase{.name = "Connector", .events = "connector"},
                                         SourceCase{.name = "Ptrace", .events = "ptrace"}),
                         [](const auto& info) { return info.param.name; });

// --- Falling back, and saying why -----------------------------------------------------------

struct FallbackCase {
    std::string name;
    bool refuse_ptrace = false;
    std::string source; // what procscope falls back to
    std::vector<std::string> why;

    friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(ProcscopeFallback, SaysWhichSourceItChoseAndWhy)
{
    // The connector is refused as to an ordinary user: root is stripped of
    // CAP_NET_ADMIN (setpriv), an ordinary user never has it; the wrapper refuses
    // ptrace with EPERM where the case says.
    std::vector<std::string> args;
    if (geteuid() == 0)
        args = {"--bounding-set=-net_admin", "--inh-caps=-net_admin", "--"};
    if (GetParam().refuse_ptrace)
        args.push_back(tool_path("refuse"));
    args.insert(args.end(), {procscope_path(), "--log", harness::demo_path("cleavehusk")});
    const std::string program = geteuid() == 0 ? "/usr/bin/setpriv" : args.front();
    if (geteuid() != 0)
        args.erase(args.begin());
    if (!std::filesystem::exists(program))
        GTEST_SKIP() << program << " is not installed";
    DemoRun run(program, {.input = Input::EndOfFile, .output = Output::Pipe, .args = args, .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    const auto log = checked_procscope_log(run.output());
    const std::string events = log.summary.at("events");
    EXPECT_THAT(events, StartsWith(GetParam().source));
    for (const auto& reason : GetParam().why)
        EXPECT_THAT(events, HasSubstr(reason));
    EXPECT_THAT(run.output(), HasSubstr("(events: " + events + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeFallback,
    testing::Values(FallbackCase{.name = "ConnectorRefused",
                                 .source = "ptrace;",
                                 .why = {"the process-event connector: bind: Operation not permitted (it needs CAP_NET_ADMIN)"}},
                    FallbackCase{.name = "ConnectorAndPtraceRefused",
                                 .refuse_ptrace = true,
                                 .source = "sample (not exact",
                                 .why = {"the process-event connector: bind: Operation not permitted",
                                         "ptrace: Operation not permitted"}}),
    [](const auto& info) { return info.param.name; });

TEST(ProcscopeFallback, AForcedSourceThatIsRefusedIsAnError)
{
    DemoRun run(tool_path("refuse"), {.input = Input::EndOfFile,
                                 .output = Output::Pipe,
                                 .args = {procscope_path(), "--log", "--events=ptrace", "/bin/true"},
                                 .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 125);
    EXPECT_THAT(run.errors(), HasSubstr("procscope: cannot follow the run as asked: ptrace: Operation not permitted"));
}

// --- The connector ------------------------------------------------------------------------

TEST(ProcscopeConnector, LostReportsAreCountedAndTheCountsSaidNotExact)
{
    if (!connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    // A receive queue of a few reports (a setting for tests only) and one read a
    // second: the 1024 forks of cleavecascade overflow it.
    auto options = procscope_log_run({"--events=connector", "--interval=1000", harness::demo_path("cleavecascade")});
    options.environment = {"PROCSCOPE_CONNECTOR_BUFFER=2048"};
    DemoRun run(procscope_path(), options);
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.summary.at("events"), StartsWith("connector (not exact: it lost events"));
    EXPECT_THAT(log.events, testing::Contains("the event source lost events: the counts from here on are not exact"));
}

// A shell loop of 200 programs that each end within a millisecond or two, most
// of them reaped by the shell before their exec report is read: every one is
// named after what it ran, from the kernel's record of its end where /proc had
// nothing left, in the log's entries and in the tree of the run.
TEST(ProcscopeConnector, EveryShortProgramIsNamedFromTheKernelsRecordOfItsEnd)
{
    if (!connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun run(procscope_path(), procscope_log_run({"--events=connector", "--tree-at-end=full", "/bin/sh", "-c",
                                                     "for i in $(seq 1 200); do /bin/true; done"}));
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.output();
    const auto log = checked_procscope_log(run.output());
    const std::string& events = log.summary.at("events");
    // Where the kernel has no records of ends for procscope, the summary says why.
    if (events.find("the kernel's records of ends: ") != std::string::npos)
        GTEST_SKIP() << "the kernel's records of ends cannot be had here: " << events;
    // A machine that outruns procscope makes the kernel drop reports or records,
    // and procscope says so: what is then not known is not checked.
    const bool reports_lost = events.starts_with("connector (not exact: it lost events");
    const bool records_lost = events.find("some of the kernel's records of ends were lost") != std::string::npos;
    ASSERT_TRUE(events == "connector" || reports_lost || records_lost) << run.output();
    const std::regex ran(R"(([0-9]+) (\S+): ran (.*))");
    int trues = 0;
    for (const auto& event : log.events) {
        if (!records_lost) {
            EXPECT_THAT(event, testing::Not(testing::ContainsRegex(R"(^[0-9]+ \?: )"))) << "a process not named";
        }
        std::smatch m;
        if (!std::regex_match(event, m, ran) || m[2] != "true")
            continue;
        ++trues;
        EXPECT_THAT(m[3].str(),
                    testing::AnyOf("/bin/true", "true (its command line was not read)",
                                   "a new program, and ended running true (named at its end by the kernel; its command "
                                   "line was not read)"))
            << event;
    }
    ASSERT_TRUE(log.history) << run.output();
    int rows = 0;
    for (const auto& row : log.history->rows) {
        if (!records_lost) {
            EXPECT_THAT(row, testing::Not(testing::ContainsRegex(R"(^ *[0-9]+ \? )"))) << "a row not named";
        }
        rows += row.find(" true ") != std::string::npos;
    }
    if (!records_lost) {
        for (const auto& line : log.time)
            EXPECT_THAT(line, testing::Not(HasSubstr("ran most: ? "))) << run.output();
    }
    if (!reports_lost) {
        EXPECT_EQ(trues, 200) << run.output();
        EXPECT_EQ(rows, 200) << run.output();
    }
    if (reports_lost || records_lost)
        GTEST_SKIP() << "checked only in part: " << events;
}

// burst under procscope with the connector, one of procscope's kernel queues
// made a few records small (the environment variable names which), and procscope
// held off the CPU (stopped) once burst is ready: what burst's children do then
// overflows that queue, as on a machine too busy to give procscope its turn.
struct HeldBurst {
    HeldBurst(const std::string& small_queue, std::size_t children)
        : run(procscope_path(), options(small_queue, children))
    {
        const bool ready = run.wait_for_output(
            [](const std::string& out) { return out.find("| burst: ready\n") != std::string::npos; });
        const auto started = run.wait_until([](const Processes& ps) { return harness::named(ps, "burst").size() == 1; });
        if (!ready || !started) {
            ADD_FAILURE() << "burst did not start\n" << run.output() << harness::describe(run.processes());
            return;
        }
        burst = harness::named(*started, "burst")[0].pid();
        observer = harness::named(*started, "burst")[0].ppid();
        EXPECT_EQ(kill(observer, SIGSTOP), 0);
        held = run.wait_until([&](const Processes& ps) {
            return harness::activity_of(ps, observer) == Activity::Stopped;
        }).has_value();
    }
    static harness::Options options(const std::string& small_queue, std::size_t children)
    {
        auto options = procscope_log_run({"--events=connector", tool_path("burst"), std::to_string(children)},
                                         Input::Terminal);
        options.environment = {small_queue + "=2048"};
        return options;
    }

    DemoRun run;
    pid_t burst = 0;
    pid_t observer = 0;
    bool held = false;
};

// The kernel's records of ends lost from a queue of a few records: procscope
// says so, and names no process from a record it does not have. procscope is
// held off the CPU (stopped) while 100 children of a program end, so that their
// records overflow the queue.
TEST(ProcscopeConnector, LostRecordsOfEndsAreSaid)
{
    if (!connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    constexpr std::size_t children = 100;
    HeldBurst burst_run("PROCSCOPE_EXIT_RECORDS_BUFFER", children);
    auto& run = burst_run.run;
    const pid_t burst = burst_run.burst;
    const pid_t observer = burst_run.observer;
    const bool held = burst_run.held;
    bool all_ended = false;
    if (held) {
        EXPECT_EQ(kill(burst, SIGUSR1), 0);
        EXPECT_TRUE(run.wait_until([&](const Processes& ps) {
            return harness::children_of(ps, burst).size() == children;
        })) << harness::describe(run.processes());
        for (const auto& child : harness::children_of(run.processes(), burst))
            EXPECT_EQ(kill(child.pid(), SIGTERM), 0);
        // Zombies of burst until it reaps them at its line.
        all_ended = run.wait_until([&](const Processes& ps) {
            const auto made = harness::children_of(ps, burst);
            return made.size() == children && std::all_of(made.begin(), made.end(), [](const harness::Process& p) {
                       return p.activity == Activity::Zombie;
                   });
        }).has_value();
    }
    ASSERT_EQ(kill(observer, SIGCONT), 0);
    ASSERT_TRUE(held) << harness::describe(run.processes());
    EXPECT_TRUE(all_ended) << harness::describe(run.processes());
    run.type("\n");
    ASSERT_TRUE(run.ends_within(60s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, testing::Contains("burst: 0 ended with status 0"));
    EXPECT_THAT(log.summary.at("events"), HasSubstr("some of the kernel's records of ends were lost: "))
        << run.output();
    // Each child ran burst's program, which it copied at its fork: none has
    // another name, from a record or otherwise.
    const std::regex ended(R"(([0-9]+) (\S+): killed by signal 15 \(its parent is ([0-9]+)\)(, within .*)?)");
    int killed = 0;
    for (const auto& event : log.events) {
        std::smatch m;
        if (std::regex_match(event, m, ended)) {
            ++killed;
            EXPECT_EQ(m[2], "burst") << event;
        }
    }
    EXPECT_EQ(killed, static_cast<int>(children)) << run.output();
}

// Reports lost while processes of the run live: the rescan that follows the
// loss finds every one of them, and the counts say they are not exact. procscope
// is held off the CPU (stopped) while a program forks 100 children that stay,
// so its queue of a few reports surely overflows, as on a machine too busy to
// give procscope its turn.
TEST(ProcscopeConnector, ProcessesAliveWhenReportsAreLostAreFoundAgain)
{
    if (!connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    constexpr std::size_t children = 100;
    HeldBurst burst_run("PROCSCOPE_CONNECTOR_BUFFER", children);
    auto& run = burst_run.run;
    const pid_t burst = burst_run.burst;
    const pid_t observer = burst_run.observer;
    const bool held = burst_run.held;
    if (held) {
        EXPECT_EQ(kill(burst, SIGUSR1), 0);
        EXPECT_TRUE(run.wait_until([&](const Processes& ps) {
            const auto made = harness::children_of(ps, burst);
            return made.size() == children && std::none_of(made.begin(), made.end(), [](const harness::Process& p) {
                       return p.activity == Activity::Running;
                   });
        })) << harness::describe(run.processes());
    }
    ASSERT_EQ(kill(observer, SIGCONT), 0);
    ASSERT_TRUE(held) << harness::describe(run.processes());
    std::vector<pid_t> made;
    for (const auto& p : harness::children_of(run.processes(), burst))
        made.push_back(p.pid());
    ASSERT_EQ(made.size(), children);

    // A tree with the program and all its children alive, each of them in it.
    const auto everyone_shown = [&](const std::string& out) {
        const auto log = harness::parse_procscope_log(out);
        return std::any_of(log.trees.begin(), log.trees.end(), [&](const harness::Snapshot& tree) {
            return tree.tally.starts_with("created " + std::to_string(children + 1) + "  alive " +
                                          std::to_string(children + 1) + " ") &&
                   std::all_of(made.begin(), made.end(), [&](pid_t pid) {
                       return std::any_of(tree.rows.begin(), tree.rows.end(), [&](const std::string& row) {
                           return row.starts_with("  " + std::to_string(pid) + " burst  ");
                       });
                   });
        });
    };
    EXPECT_TRUE(run.wait_for_output(everyone_shown, 30s)) << run.output();

    run.type("\n");
    // Its children's reports may be lost again as they all end: procscope does
    // not wait for them long (it once waited 5 s for reports that never came).
    const auto typed = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - typed, 3s) << run.output();
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, testing::Contains("burst: " + std::to_string(children) + " ended with status 0"));
    EXPECT_THAT(log.events, testing::Contains("the event source lost events: the counts from here on are not exact"));
    EXPECT_THAT(log.summary.at("events"), StartsWith("connector (not exact: it lost events"));
    EXPECT_EQ(log.summary.at("processes created"), std::to_string(children + 1)) << "each process counted once";
}

// A parent that reaps its child half a second after the child's end. strace, run
// inside, keeps its own record of the same run, and its stamps bound the truth
// from both sides: the child ended between its exit_group and strace's notice of
// its exit, and was reaped between the entry of its parent's wait4 and that call's
// end (entry plus the time -T gives). procscope's own bracket meets that one, and
// reaches past it by no more than procscope's wake-up: so it holds on a loaded
// machine too, where strace's stamps lag. (strace traces the run itself, so only
// the connector can watch it beside strace.)
// strace stamps lines with the wall clock, which a machine whose time is being
// set right runs at another rate than the monotonic clock procscope times by
// (0.5 % faster was measured on a virtual machine: 2.5 ms in this half second),
// so its stamps are put on the monotonic clock first, by both clocks read before
// and after the run.
TEST(ProcscopeConnector, AZombieTimeAgreesWithStrace)
{
    if (!connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    const auto strace = posix::find_program("strace");
    if (!strace)
        GTEST_SKIP() << "strace is not installed (scripts/install-packages test brings it)";
    harness::ScratchDir dir;
    const std::string truth = dir.file("truth");
    const auto clocks = [] {
        timespec wall{};
        timespec steady{};
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &steady);
        return std::pair(static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9,
                         static_cast<double>(steady.tv_sec) + static_cast<double>(steady.tv_nsec) / 1e9);
    };
    const auto [wall_before, steady_before] = clocks();
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=connector", *strace, "-f", "-ttt", "-T", "-e", "trace=process", "-o",
                                   truth, "/usr/bin/perl", "-e",
                                   "if (fork() == 0) { exit 3 } select(undef, undef, undef, 0.5); wait"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto [wall_after, steady_after] = clocks();
    // A span between two of strace's stamps, on the monotonic clock.
    const double steady_per_wall = (steady_after - steady_before) / (wall_after - wall_before);
    // strace's own start-up children are in the run too, and strace's record
    // does not cover them: only perl's child is compared.
    const auto log = checked_procscope_log(run.output());

    // "PID TIME exit_group(3) = ?", "PID TIME +++ exited with 3 +++", and the
    // parent's "PID TIME wait4(...) = CHILD <T>" (the stamp is the call's entry).
    std::ifstream file(truth);
    std::map<pid_t, double> exit_called;
    std::map<pid_t, double> exit_noticed;
    std::map<pid_t, std::pair<double, double>> wait_entered_and_took;
    const std::regex exit_call(R"(([0-9]+) +([0-9.]+) exit_group\(3\) += \?)");
    const std::regex exit_notice(R"(([0-9]+) +([0-9.]+) \+\+\+ exited with 3 \+\+\+)");
    const std::regex wait_call(R"([0-9]+ +([0-9.]+) wait4\(.*= ([0-9]+) <([0-9.]+)>$)");
    for (std::string line; std::getline(file, line);) {
        std::smatch m;
        if (std::regex_match(line, m, exit_call))
            exit_called[std::stoi(m[1])] = std::stod(m[2]);
        else if (std::regex_match(line, m, exit_notice))
            exit_noticed[std::stoi(m[1])] = std::stod(m[2]);
        else if (std::regex_match(line, m, wait_call))
            wait_entered_and_took[std::stoi(m[2])] = {std::stod(m[1]), std::stod(m[3])};
    }
    ASSERT_EQ(exit_noticed.size(), 1u) << "strace's record has no child's end";
    const pid_t child = exit_noticed.begin()->first;
    ASSERT_TRUE(exit_called.contains(child)) << "strace's record has no exit_group of " << child;
    ASSERT_TRUE(wait_entered_and_took.contains(child))
        << "strace's record has no wait4 that reaped " << child << " in one line";
    const auto [wait_entered, wait_took] = wait_entered_and_took[child];
    const double least_ms = 1000 * steady_per_wall * (wait_entered - exit_noticed[child]);
    const double most_ms = 1000 * steady_per_wall * (wait_entered + wait_took - exit_called[child]);

    // "after 493 ms as a zombie", or with the bound procscope knows it within,
    // "after 493 ms to 494 ms as a zombie".
    const std::regex reaping(std::to_string(child) + R"( perl: ended with status 3, reaped by its parent [0-9]+ )"
                                                     R"(after ([0-9]+) ms(?: to ([0-9]+) ms)? as a zombie)");
    std::optional<std::pair<double, double>> procscope_ms;
    for (const auto& event : log.events) {
        std::smatch m;
        if (std::regex_match(event, m, reaping))
            procscope_ms = {std::stod(m[1]), std::stod(m[2].matched ? m[2].str() : m[1].str())};
    }
    ASSERT_TRUE(procscope_ms) << "no zombie time for " << child << " in:\n" << run.output();
    // The truth lies in both brackets, so they meet (the log gives whole
    // milliseconds); and procscope learns of a reaping a moment after it, so its
    // upper figure is at most a few ms past strace's.
    EXPECT_LE(procscope_ms->first, most_ms + 1) << run.output();
    EXPECT_GE(procscope_ms->second, least_ms - 1) << run.output();
    EXPECT_LE(procscope_ms->second, most_ms + 10) << run.output();
    EXPECT_GT(least_ms, 400.0) << "perl's child was reaped too soon to be a half-second zombie";
}

struct InsideCase {
    std::string name;
    std::vector<std::string> command;
    int exit_code = 0;
    std::string line; // a regular expression for a line of its output

    friend void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeConnectorInside : public testing::TestWithParam<InsideCase> {};

// Under the connector nothing of the run is traced by procscope: a debugger, a
// tracer and procscope itself run inside it as they do alone.
TEST_P(ProcscopeConnectorInside, RunsAsAlone)
{
    if (!connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    if (!std::filesystem::exists(GetParam().command.front()))
        GTEST_SKIP() << GetParam().command.front() << " is not installed";
    std::vector<std::string> args{"--events=connector"};
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    DemoRun run(procscope_path(), procscope_log_run(args));
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), GetParam().exit_code) << run.output();
    const auto log = checked_procscope_log(run.output());
    EXPECT_TRUE(std::any_of(log.output.begin(), log.output.end(),
                            [&](const std::string& l) { return std::regex_match(l, std::regex(GetParam().line)); }))
        << run.output();
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeConnectorInside,
    testing::Values(
        InsideCase{.name = "Gdb",
                   .command = {"/usr/bin/gdb", "-batch", "-ex", "run", "--args", "/bin/true"},
                   .line = R"(\[Inferior 1 \(process [0-9]+\) exited normally\])"},
        InsideCase{.name = "Strace",
                   .command = {"/usr/bin/strace", "-f", "-e", "trace=exit_group", "/bin/sh", "-c", "exit 4"},
                   .exit_code = 4,
                   .line = R"(.*exit_group\(4\).*)"},
        InsideCase{.name = "ProcscopeInside",
                   .command = {procscope_path(), "--log", harness::demo_path("cleavetree")},
                   .line = R"(  processes created: 676)"}),
    [](const auto& info) { return info.param.name; });

// --- Watching a running process -------------------------------------------------------------

class ProcscopeAttach : public testing::TestWithParam<std::string> {
protected:
    // procscope --log watching pid with the source under test, its log in a pipe.
    harness::Options watch_options(const std::string& pid) const
    {
        return {.input = Input::EndOfFile, .output = Output::Pipe,
                .args = {"--log", "--events=" + GetParam(), "-p", pid}};
    }
};

// Whether a log holds a tree snapshot yet: the walk the watch began with is done.
bool has_a_tree(const std::string& out)
{
    return !harness::parse_procscope_log(out).trees.empty();
}

// How the log tells a new process's creation: at its fork, or, sampling, as a
// look found it (its parent then, not who made it).
std::string creation_words(const std::string& events)
{
    return events == "sample" ? "found by a look at /proc, a child of " : "created by ";
}

// The harness starts cleavetree on its terminal; procscope -p watches it, sees
// its 15 processes and each new one a key makes, and leaves them all as they were.
TEST_P(ProcscopeAttach, SeesTheTreeGrowAndLeavesItBe)
{
    if (GetParam() == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun demo(harness::demo_path("cleavetree"), {.input = Input::Terminal, .output = Output::Pipe});
    const auto fifteen = demo.wait_settled(15);
    ASSERT_TRUE(fifteen) << harness::describe(demo.processes());

    DemoRun watch(procscope_path(), watch_options(std::to_string(demo.leader())));
    ASSERT_TRUE(watch.wait_for_output([](const std::string& out) {
        const auto log = harness::parse_procscope_log(out);
        return std::any_of(log.trees.begin(), log.trees.end(), [](const auto& s) { return s.rows.size() == 15; });
    })) << watch.output();
    EXPECT_THAT(watch.output(), HasSubstr("watching " + std::to_string(demo.leader()) + " and its descendants"));

    // A key to one waiting leaf: it goes on and forks; procscope sees the new process.
    const auto leaf = std::find_if(fifteen->begin(), fifteen->end(), [&](const auto& p) {
        return harness::children_of(*fifteen, p.pid()).empty();
    });
    demo.steer_keystroke(leaf->pid());
    const auto grown = demo.wait_settled();
    ASSERT_TRUE(grown);
    std::vector<pid_t> added;
    for (const auto& p : *grown) {
        if (std::none_of(fifteen->begin(), fifteen->end(), [&](const auto& q) { return q.pid() == p.pid(); }))
            added.push_back(p.pid());
    }
    ASSERT_FALSE(added.empty()) << harness::describe(*grown);
    for (const pid_t pid : added) {
        EXPECT_TRUE(watch.wait_for_output([&](const std::string& out) {
            return out.find("event " + std::to_string(pid) + " cleavetree: " + creation_words(GetParam())) !=
                   std::string::npos;
        })) << pid << "\n" << watch.output();
    }

    // Leaving: every process of the demo stays as it was, state and parent.
    std::map<pid_t, std::pair<pid_t, Activity>> before;
    for (const auto& p : *grown)
        before[p.pid()] = {p.ppid(), p.activity};
    ASSERT_EQ(kill(watch.leader(), SIGTERM), 0);
    ASSERT_TRUE(watch.ends_within(30s));
    EXPECT_EQ(watch.exit_code(watch.leader()), 0) << watch.errors();
    const auto after = demo.wait_settled(grown->size());
    ASSERT_TRUE(after) << harness::describe(demo.processes());
    for (const auto& p : *after)
        EXPECT_EQ(before[p.pid()], std::make_pair(p.ppid(), p.activity)) << p.pid();

    demo.type(std::string(2485, '\n'));
    ASSERT_TRUE(demo.ends_within(120s));
}

// A program whose second thread, not its main one, forks: procscope -p finds the
// child that thread made before the watch began, sees the one it makes after,
// and sees both end.
TEST_P(ProcscopeAttach, SeesTheChildrenOfEveryThread)
{
    if (GetParam() == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun demo(tool_path("thread_fork"), {.input = Input::Terminal, .output = Output::Pipe, .args = {"/bin/cat"}});
    const auto cat_children = [&](const Processes& ps) {
        Processes cats;
        for (const auto& p : harness::named(ps, "cat"))
            if (p.ppid() == demo.leader() && p.activity != Activity::Running)
                cats.push_back(p);
        return cats;
    };
    const auto first = demo.wait_until([&](const Processes& ps) { return cat_children(ps).size() == 1; });
    ASSERT_TRUE(first) << harness::describe(demo.processes());
    const std::string leader = std::to_string(demo.leader());
    const std::string before = std::to_string(cat_children(*first)[0].pid());

    DemoRun watch(procscope_path(), watch_options(leader));
    // Found by the walk of the tree when the watch began: in its first snapshot.
    ASSERT_TRUE(watch.wait_for_output(has_a_tree)) << watch.output();
    EXPECT_THAT(harness::parse_procscope_log(watch.output()).trees.front().rows,
                testing::Contains(StartsWith("  " + before + " cat  ")))
        << watch.output();

    // A line to the second thread: it forks the next child.
    demo.type("\n");
    const auto second = demo.wait_until([&](const Processes& ps) { return cat_children(ps).size() == 2; });
    ASSERT_TRUE(second) << harness::describe(demo.processes());
    const auto cats = cat_children(*second);
    const std::string after = std::to_string(cats[0].pid() == std::stoi(before) ? cats[1].pid() : cats[0].pid());
    EXPECT_TRUE(watch.wait_for_output([&](const std::string& out) {
        return some_row(out, std::regex("  " + after + " cat  .*"));
    })) << watch.output();

    // The next line lets both children end; the program ends, and with it the watch.
    demo.type("\n");
    ASSERT_TRUE(demo.ends_within(30s));
    ASSERT_TRUE(watch.ends_within(30s));
    EXPECT_EQ(watch.exit_code(watch.leader()), 0) << watch.errors();
    EXPECT_THAT(demo.output(), HasSubstr("thread_fork: 2 children ended with status 0"));
    // (Sampling may find the children reaped between two samples, their statuses not seen.)
    const auto log = checked_procscope_log(watch.output());
    EXPECT_THAT(log.events,
                testing::Contains(testing::MatchesRegex(after + " [a-z_]+: " + creation_words(GetParam()) + leader)))
        << watch.output();
    // Sampling sees no program run: a process that ended between two looks is
    // named as the last look saw it, and said so.
    const std::string as_seen = GetParam() == "sample" ? "( \\(as last seen\\))?" : "";
    for (const auto& child : {before, after}) {
        EXPECT_THAT(log.events, testing::Contains(testing::AllOf(testing::MatchesRegex(child + " cat" + as_seen + ": ended.*"),
                                                                 HasSubstr("reaped by its parent " + leader))))
            << watch.output();
    }
    EXPECT_EQ(harness::leading_number(log.summary.at("processes created")), 3);
    // The watched program ran before the watch began: how long it lived is
    // known from below at best, never exactly and never from above.
    ASSERT_TRUE(log.history) << watch.output();
    EXPECT_THAT(log.history->rows,
                testing::Contains(testing::MatchesRegex(" *" + leader + " thread_fork" + as_seen +
                                                        "  (lived at least|lifetime not known) .*")))
        << watch.output();
    EXPECT_THAT(log.time, testing::Contains(testing::MatchesRegex("most alive at once: .* after the watch began")))
        << watch.output();
}

// A shell with a zombie child when the watch begins: that end came before the
// watch, so no report of it is to come. Once the shell reaps it and ends, the
// watch ends too, not after waiting seconds for that report.
TEST_P(ProcscopeAttach, AZombieFoundAtTheStartKeepsNoWatchWaitingForItsEnd)
{
    if (GetParam() == "connector" && !connector_allowed())
        GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    DemoRun demo("/bin/sh", {.input = Input::Terminal, .output = Output::Pipe,
                             .args = {"-c", "/bin/true & read line; wait"}});
    ASSERT_TRUE(demo.wait_until([&](const Processes& ps) {
        const auto children = harness::children_of(ps, demo.leader());
        return children.size() == 1 && children[0].activity == Activity::Zombie;
    })) << harness::describe(demo.processes());
    const std::string shell = std::to_string(demo.leader());
    DemoRun watch(procscope_path(), watch_options(shell));
    ASSERT_TRUE(watch.wait_for_output(has_a_tree)) << watch.output();
    demo.type("\n");
    ASSERT_TRUE(demo.ends_within(30s));
    // procscope waits up to 5 s for a report it still expects: it has none to expect.
    ASSERT_TRUE(watch.ends_within(4s)) << watch.output();
    const auto log = checked_procscope_log(watch.output());
    EXPECT_THAT(log.events, testing::Contains(testing::AllOf(HasSubstr(" true: ended"),
                                                             HasSubstr("reaped by its parent " + shell))))
        << watch.output();
    // Sampling sees no program run: where the shell ended between two looks, its
    // name is the one the last look saw, and said so.
    const std::string as_seen = GetParam() == "sample" ? "( \\(as last seen\\))?" : "";
    EXPECT_THAT(log.events, testing::Contains(testing::MatchesRegex(shell + " sh" + as_seen + ": ended.*")))
        << watch.output();
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeAttach, testing::Values("connector", "ptrace", "sample"),
                         [](const auto& info) { return info.param; });

} // namespace

// Sampling sees the processes that live longer than a sample, and their pidfds
// tell when each is reaped: a shell that reaps at once makes no zombie, and no
// reaping of a process it saw is left to be found by a later look.
// A child its parent never reaps: the parent (procscope's command, idle in its
// sleep) ends a second after the child, and procscope reaps the child it took
// over. The child was its parent's zombie for that second, which sampling sees
// (every sample checks each process's end through its pidfd): it is counted,
// as the event that tells its reaping says.
TEST(ProcscopeSampling, CountsAZombieWhoseParentEndedWithoutReapingIt)
{
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=sample", "/bin/sh", "-c", "sleep 0.2 & exec sleep 1.2"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    ASSERT_THAT(log.events, testing::Contains(testing::AllOf(HasSubstr("sleep: ended with status 0, reaped by procscope"),
                                                             HasSubstr("as a zombie"))))
        << run.output();
    EXPECT_EQ(log.summary.at("zombies seen"), "1") << run.output();
}

// Sampling sees no exec: a subshell a look saw running sh, which then ran
// true, ended and was reaped between two looks, is named as the look last saw
// it, and said so, never said to have ended running sh. (A look that falls in
// the moment true runs, on a loaded machine, names it true instead.)
TEST(ProcscopeSampling, NamesAProcessThatEndedUnseenAsTheLastLookSawIt)
{
    DemoRun run(procscope_path(), procscope_log_run({"--events=sample", "--tree-at-end=full", "/bin/sh", "-c",
                                                     "( sleep 0.3; exec /bin/true ); sleep 0.4"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    const std::string subshell = "(sh \\(as last seen\\)|true \\(as last seen\\)|true)";
    EXPECT_THAT(log.events, testing::Contains(testing::MatchesRegex("[0-9]+ " + subshell + ": ended .*reaped by its "
                                                                    "parent [0-9]+.*")))
        << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(testing::MatchesRegex("[0-9]+ sh: ended \\(its status was not "
                                                                                 "seen\\), reaped by its parent.*"))))
        << run.output();
    ASSERT_TRUE(log.history) << run.output();
    EXPECT_THAT(log.history->rows, testing::Contains(testing::MatchesRegex(" *[0-9]+ " + subshell + "  .*"))) << run.output();
}

// A look finds a process already an orphan of procscope's (its maker, a
// subshell, ended before the first sample): procscope made none but the
// command, and sampling cannot know who made it, so it says only what it found.
TEST(ProcscopeSampling, AnOrphanFoundByALookIsNotSaidMadeByProcscope)
{
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=sample", "/bin/sh", "-c", "(exec sleep 0.5 &); exec sleep 0.7"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.events, testing::Contains(testing::MatchesRegex(
                                "[0-9]+ sleep: found by a look at /proc, already adopted by procscope .*")))
        << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(HasSubstr("created by procscope")))) << run.output();
    EXPECT_EQ(log.summary.at("orphans adopted"), "1") << run.output();
}

// Where the CPU time of an ended process comes from, and which it covers.
struct CpuAtEndCase {
    std::string name;
    std::vector<std::string> args;
    std::string known;    // the summary's "cpu known" line, as a pattern
    std::string ran_most; // the "ran most" line of the program whose time is known
};

class ProcscopeCpuAtEnd : public testing::TestWithParam<CpuAtEndCase> {};

TEST_P(ProcscopeCpuAtEnd, IsKnownWhereItWasFinalAndNowhereElse)
{
    DemoRun run(procscope_path(), procscope_log_run(GetParam().args));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.time, testing::Contains(testing::MatchesRegex(GetParam().known))) << run.output();
    EXPECT_THAT(log.time, testing::Contains(testing::MatchesRegex(GetParam().ran_most))) << run.output();
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeCpuAtEnd,
    testing::Values(
        // The command is procscope's own child, so a look sees it a zombie before
        // procscope reaps it: its CPU time, final then, is read. The sleep its
        // shell reaped at once was never seen ended, and its time stays not known.
        CpuAtEndCase{"SamplingReadsAZombieItLooksAt",
                     {"--events=sample", "/bin/sh", "-c", "sleep 0.3"},
                     "cpu known: [0-9.]+ s, the cpu of 1 of 2 processes .*",
                     "ran most: sh 1 time, .*; cpu [0-9.]+ s"},
        // The tracer's wait that takes an end gives the CPU time, final then: that
        // of a program that made no process of its own is its own alone, so it is
        // known even where its shell reaps it at once (before /proc could be
        // read). The shell, which made them, is not known that way.
        CpuAtEndCase{"TracingTakesItFromTheWaitForEveryProgramThatMadeNoProcess",
                     {"--events=ptrace", "/bin/sh", "-c", "/bin/true; /bin/true; /bin/true; /bin/true; /bin/true; :"},
                     "cpu known: [0-9.]+ s, the cpu of [56] of 6 processes .*",
                     "ran most: true 5 times, .*; cpu [0-9.]+ s"}),
    [](const auto& info) { return info.param.name; });

// The command runs another program at once and ends before any sample: what
// it was at its end is read from its zombie before procscope reaps it, not left
// as the program procscope started (a shell that ran dash is no shell).
TEST(ProcscopeSampling, NamesTheCommandAfterTheProgramItEndedIn)
{
    DemoRun run(procscope_path(), procscope_log_run({"--events=sample", "--interval=10000", "/bin/sh", "-c",
                                                     "exec /bin/true"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    const pid_t command = command_pid(run.output());
    ASSERT_NE(command, 0) << run.output();
    EXPECT_THAT(log.events, testing::Contains(StartsWith(std::to_string(command) + " true: ended with status 0")))
        << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(StartsWith(std::to_string(command) + " sh: "))))
        << run.output();
}

TEST(ProcscopeSampling, TellsTheReapingsOfWhatItSawWhenTheyHappen)
{
    DemoRun run(procscope_path(),
                procscope_log_run({"--events=sample", "/bin/bash", "-c", "for i in 1 2 3; do sleep 0.3; done"}));
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    // Linux wakes a pidfd's poller at the reaping from 6.9 on.
    utsname kernel{};
    int major = 0, minor = 0;
    if (uname(&kernel) != 0 || std::sscanf(kernel.release, "%d.%d", &major, &minor) != 2 ||
        std::pair(major, minor) < std::pair(6, 9))
        GTEST_SKIP() << "this kernel does not wake a pidfd's poller at the reaping";
    EXPECT_EQ(log.summary.at("reapings"), "each seen when it happened (a pidfd per process)") << run.output();
    // A sleep's end: one a look did not see is named as the last look saw it.
    const auto ends_a_sleep = [](const std::string& e) {
        return e.find(" sleep: ended") != std::string::npos || e.find(" sleep (as last seen): ended") != std::string::npos;
    };
    // On a busy machine the shell may take a while to reap a child whose end a
    // sample found: such a zombie is told as one, after at least the time since.
    const auto count = [&](const char* text) {
        return std::count_if(log.events.begin(), log.events.end(), [&](const std::string& e) {
            return ends_a_sleep(e) && e.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(log.summary.at("zombies seen"), std::to_string(count(" as a zombie (its end was found by a look"))) << run.output();
    // Each sleep it saw end (a loaded machine that holds procscope off for longer
    // than a sleep lets one pass unseen) is told reaped when its parent reaped it.
    const auto sleeps = [&](const char* text) {
        std::set<long> pids;
        for (const auto& e : log.events) {
            if (ends_a_sleep(e) && e.find(text) != std::string::npos)
                pids.insert(std::strtol(e.c_str() + e.find_first_of("0123456789"), nullptr, 10));
        }
        return pids;
    };
    EXPECT_FALSE(sleeps("").empty()) << run.output();
    EXPECT_EQ(sleeps(", reaped by its parent "), sleeps("")) << run.output();
    EXPECT_THAT(log.events, testing::Not(testing::Contains(HasSubstr("found reaped")))) << run.output();
}
