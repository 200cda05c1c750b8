// SPDX-License-Identifier: MIT
// procscope under faults and stress: input that ends, input and descriptors the
// command inherits, standard streams closed at start, output that goes away, hostile names and bytes, short-lived threads,
// descriptor limits, deep trees, refused tracing and failed allocations. Each
// case is a finding of a fault campaign that procscope once failed.
#include "posix/argv.h"
#include "posix/unique_fd.h"
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using harness::ScratchDir;

std::string contents(const std::string& path)
{
    return harness::file_contents(path);
}

// --- Input that has ended -------------------------------------------------------------------

struct EndedInputCase {
    std::string name;
    std::vector<std::string> args; // procscope's, after --log
    Input input = Input::EndOfFile;
    std::string piped{};
    std::string line{}; // a line the command writes before it ends

    friend void PrintTo(const EndedInputCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeEndedInput : public testing::TestWithParam<EndedInputCase> {};

// Once procscope's input has ended, the command's has too, for every read, however
// long the run, with reads between the samples or waiting in poll: the command
// reads procscope's own input, and its end is the real one.
TEST_P(ProcscopeEndedInput, EndsWhenTheCommandEnds)
{
    auto options = procscope_log_run(GetParam().args, GetParam().input);
    options.piped_input = GetParam().piped;
    DemoRun run(procscope_path(), options);
    ASSERT_TRUE(run.ends_within(90s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.output() << run.errors();
    if (!GetParam().line.empty()) {
        EXPECT_THAT(checked_procscope_log(run.output()).output, Contains(GetParam().line)) << run.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeEndedInput,
    testing::Values(
        // A tick every millisecond: 2000 reads of the ended input, then 6 s (6000
        // ticks) in which nobody reads, then one more read. (When procscope typed
        // its input at the command's terminal, ends given as end-of-file characters
        // once piled up over such ticks and blocked procscope for good.)
        EndedInputCase{.name = "LongRunOfTopUps",
                       .args = {"--interval=1", "/bin/sh", "-c",
                                "n=0; while [ $n -lt 2000 ]; do read x; n=$((n+1)); done; sleep 6; read x; echo done"},
                       .input = Input::Pipe,
                       .piped = "first\n",
                       .line = "done"},
        // Input that ended before the command started: every read ends at once.
        EndedInputCase{.name = "HundredsOfReads",
                       .args = {"/bin/sh", "-c", "n=0; while [ $n -lt 700 ]; do read x; n=$((n+1)); done; echo read $n times"},
                       .line = "read 700 times"},
        EndedInputCase{.name = "LastLineWithoutNewline", .args = {"/bin/sh", "-c", "read x; echo got $x"},
                       .input = Input::Pipe, .piped = "abc", .line = "got abc"},
        // Fifty readers one after another, with a sample only every 10 s: each new
        // reader finds its end of file at once, not at the next sample.
        EndedInputCase{.name = "NewReadersBetweenSamples",
                       .args = {"--interval=10000", "/bin/sh", "-c", "for i in $(seq 50); do cat; done; echo fifty"},
                       .input = Input::Pipe,
                       .piped = "first\n",
                       .line = "fifty"},
        // A reader that waits in poll, with input ended before it started: poll
        // returns, and the read is a true end of file, not a byte.
        EndedInputCase{.name = "PollingReader", .args = {tool_path("poll_reader")},
                       .line = "poll_reader: ready, read returned 0"},
        EndedInputCase{.name = "PollingReaderAfterALine", .args = {"/bin/sh", "-c", "read x; exec " + tool_path("poll_reader")},
                       .input = Input::Pipe,
                       .piped = "first\n",
                       .line = "poll_reader: ready, read returned 0"}),
    [](const auto& info) { return info.param.name; });

// --- Input as the command would read it alone -------------------------------------------

// Bytes of every value, the controls a terminal acts on among them (^C, ^\, ^Z,
// ^D, ^U, ^W, ^V, DEL, CR), and random bytes: no terminal line discipline may
// stand between procscope's input and the command.
std::string every_byte_value()
{
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            bytes += static_cast<char>(value);
    return bytes;
}

std::string random_bytes(std::size_t count)
{
    std::mt19937 generator(20261220);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

enum class Feed { File, Pipe };
enum class Shown { Log, Screen };

struct InputBytesCase {
    std::string name;
    std::string bytes;
    Feed feed = Feed::Pipe;
    Shown shown = Shown::Log;
    std::string reader_first{}; // what the command does before it reads

    friend void PrintTo(const InputBytesCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeInputBytes : public testing::TestWithParam<InputBytesCase> {};

// The command compares what it reads with the bytes the test wrote: the same
// bytes, every one, up to the real end.
TEST_P(ProcscopeInputBytes, ReachTheCommandUnchanged)
{
    const auto& c = GetParam();
    ScratchDir dir;
    const std::string data = dir.write("data", c.bytes);
    const std::string mark = dir.file("mark");
    const std::string procscope = procscope_path() + (c.shown == Shown::Log ? " --log" : "");
    const std::string command = "/bin/sh -c '" + c.reader_first + "cmp - " + data + " && echo same > " + mark + "'";
    const std::string script = c.feed == Feed::File ? "exec " + procscope + " " + command + " < " + data
                                                    : "cat " + data + " | " + procscope + " " + command;
    DemoRun run("/bin/sh", {.input = Input::EndOfFile,
                            .output = c.shown == Shown::Log ? Output::Pipe : Output::Terminal,
                            .args = {"-c", script},
                            .environment = {"TERM=xterm"},
                            .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    EXPECT_EQ(contents(mark), "same\n") << run.output() << run.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeInputBytes,
    testing::Values(InputBytesCase{.name = "EveryByteValuePipedToTheLog", .bytes = every_byte_value()},
                    InputBytesCase{.name = "EveryByteValuePipedBesideTheScreen", .bytes = every_byte_value(),
                                   .shown = Shown::Screen},
                    InputBytesCase{.name = "RandomMegabyteFromAFile", .bytes = random_bytes(1 << 20),
                                   .feed = Feed::File},
                    InputBytesCase{.name = "RandomMegabytePipedBesideTheScreen", .bytes = random_bytes(1 << 20),
                                   .shown = Shown::Screen},
                    // The pipe fills and its writer waits for a reader that starts late:
                    // nothing is lost, and the end comes after the last byte.
                    InputBytesCase{.name = "ThreeMegabytesForALateReader", .bytes = random_bytes(3 << 20),
                                   .reader_first = "sleep 1; "},
                    InputBytesCase{.name = "NothingFromAnEmptyFile", .bytes = "", .feed = Feed::File}),
    [](const auto& info) { return info.param.name; });

// --- What the command inherits from procscope's caller -------------------------------------

struct InheritedCase {
    std::string name;
    // A shell script with @RUN@ where the command is started (alone, or under
    // procscope --log) and @DIR@ for the test's folder; the command writes what it
    // finds to @DIR@/mark.
    std::string script;
    std::string expected; // in the mark, alone and under procscope

    friend void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeInherited : public testing::TestWithParam<InheritedCase> {};

std::string with(std::string text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), value);
    return text;
}

// Descriptors, limits, ignored signals and standard input reach the command as
// they would without procscope, and procscope holds none of the caller's
// descriptors open behind the command's back. The same script runs alone first,
// to show what alone means.
TEST_P(ProcscopeInherited, IsWhatTheCommandWouldHaveAlone)
{
    const auto& c = GetParam();
    for (const std::string& run_it : {std::string(), procscope_path() + " --log"}) {
        SCOPED_TRACE(run_it.empty() ? "alone" : "under procscope");
        ScratchDir dir;
        dir.write("data", "three\n");
        const std::string script = with(with(c.script, "@RUN@", run_it), "@DIR@", dir.file(""));
        DemoRun run("/bin/sh", {.input = Input::EndOfFile,
                                .output = Output::Pipe,
                                .args = {"-c", script},
                                .follow_descendants = true});
        ASSERT_TRUE(run.ends_within(30s));
        EXPECT_EQ(contents(dir.file("mark")), with(c.expected, "@DIR@", dir.file(""))) << run.output() << run.errors();
    }
}

// Waits (at most 5 s) for the file @DIR@/seen that another process makes.
const std::string wait_for_seen = "i=0; while [ ! -e @DIR@seen ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; ";

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeInherited,
    testing::Values(
        InheritedCase{"DescriptorThree", "exec @RUN@ /bin/sh -c 'cat <&3 > @DIR@mark' 3<@DIR@data", "three\n"},
        // procscope raises its own limit for its /proc files, never the command's.
        InheritedCase{"LoweredSoftDescriptorLimit", "ulimit -Sn 100; exec @RUN@ /bin/sh -c 'ulimit -Sn > @DIR@mark'",
                      "100\n"},
        InheritedCase{"IgnoredSignals",
                      "trap '' PIPE TTOU; exec @RUN@ /bin/sh -c 'grep SigIgn /proc/self/status > @DIR@mark'",
                      "SigIgn:\t0000000000201000\n"},
        // A caller that ignores SIGCHLD: the command ignores it too (sed, since a
        // shell puts it back), and procscope, which needs it, still sees its
        // processes end (it once waited for ever).
        InheritedCase{"IgnoredChildSignal",
                      "exec env --ignore-signal=CHLD @RUN@ sed -n '/^SigIgn/w @DIR@mark' /proc/self/status",
                      "SigIgn:\t0000000000010000\n"},
        InheritedCase{"ClosedInput",
                      "exec @RUN@ /bin/sh -c 'if [ -e /proc/self/fd/0 ]; then echo open; else echo closed; fi > @DIR@mark' <&-",
                      "closed\n"},
        InheritedCase{"InputFromAFile", "exec @RUN@ /bin/sh -c 'readlink /proc/self/fd/0 > @DIR@mark' < @DIR@data",
                      "@DIR@data\n"},
        // The command closes the pipe it was given: its reader sees the end while
        // the command still runs.
        InheritedCase{"APipeTheCommandCloses",
                      "{ exec @RUN@ /bin/sh -c 'exec 3>&-; " + wait_for_seen + "[ -e @DIR@seen ] && echo seen > @DIR@mark' "
                      "3>&1 >/dev/null; } | { cat; touch @DIR@seen; }",
                      "seen\n"},
        // The command stops reading its input: the writer is told at once (its
        // write fails), as with nobody else holding the pipe.
        InheritedCase{"InputTheCommandStopsReading",
                      "{ yes; touch @DIR@seen; } | @RUN@ /bin/sh -c 'head -c 1 >/dev/null; exec <&-; " + wait_for_seen +
                      "[ -e @DIR@seen ] && echo seen > @DIR@mark' >/dev/null",
                      "seen\n"},
        // Readers waiting when the input ends all see its end.
        InheritedCase{"ReadersWaitingWhenTheInputEnds",
                      "{ " + wait_for_seen + "} | @RUN@ /bin/sh -c 'exec 3<&0; for i in $(seq 20); do cat <&3 & done; "
                      "touch @DIR@seen; wait; echo all ended > @DIR@mark' >/dev/null",
                      "all ended\n"}),
    [](const auto& info) { return info.param.name; });

// --- Standard streams closed at start -------------------------------------------------------

class ProcscopeClosedStream : public testing::TestWithParam<int> {};

// With fd 0, 1 or 2 closed, procscope's own files must not take their numbers:
// a signalfd on fd 0 was once read as keys and typed into the command. With fd 1
// closed the log goes to a file (a log for a closed output is refused, below).
TEST_P(ProcscopeClosedStream, RunsTheCommandAndInjectsNothing)
{
    ScratchDir dir;
    const std::string log = GetParam() == 1 ? " --log=" + dir.file("log") : " --log";
    const std::string script = "exec " + procscope_path() + log + " /bin/sh -c 'cat > " + dir.file("typed") +
                               "; echo ran > " + dir.file("mark") + "' " + std::to_string(GetParam()) +
                               (GetParam() == 0 ? "<&-" : ">&-");
    DemoRun run("/bin/sh", {.input = Input::EndOfFile, .output = Output::Pipe, .args = {"-c", script},
                            .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    EXPECT_EQ(contents(dir.file("mark")), "ran\n");
    EXPECT_EQ(contents(dir.file("typed")), "") << "bytes reached the command that nobody typed";
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeClosedStream, testing::Values(0, 1, 2),
                         [](const auto& info) { return "Fd" + std::to_string(info.param); });

// --- Where the log goes ---------------------------------------------------------------------

struct LogWriteCase {
    std::string name;
    std::string shell; // a bash line; PROCSCOPE stands for procscope's path
    int exit_code = 0;
    std::string error{};

    friend void PrintTo(const LogWriteCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeLogWrites : public testing::TestWithParam<LogWriteCase> {};

TEST_P(ProcscopeLogWrites, EndTheRunLoudlyWhenTheyFail)
{
    const std::string line = std::regex_replace(GetParam().shell, std::regex("PROCSCOPE"), procscope_path());
    DemoRun run("/bin/bash", {.input = Input::EndOfFile, .output = Output::Pipe, .args = {"-c", line},
                              .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), GetParam().exit_code) << run.errors();
    EXPECT_EQ(run.errors(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeLogWrites,
    testing::Values(
        // As in a pipeline: the reader goes away, the run ends, and the status says SIGPIPE.
        LogWriteCase{.name = "ReaderGoesAway",
                     .shell = "PROCSCOPE --log yes </dev/null | head -1 >/dev/null; exit ${PIPESTATUS[0]}",
                     .exit_code = 128 + SIGPIPE},
        LogWriteCase{.name = "DiskFull", .shell = "PROCSCOPE --log true </dev/null >/dev/full", .exit_code = 125,
                     .error = "procscope: cannot write the log: No space left on device\n"},
        // A closed standard output is no place for the log: said, not lost.
        LogWriteCase{.name = "StandardOutputClosed", .shell = "PROCSCOPE --log true </dev/null >&-", .exit_code = 125,
                     .error = "procscope: standard output is closed: nowhere to write the log (use --log=FILE)\n"},
        // --log=FILE with no terminal: the log goes to the file, nothing to the full output.
        LogWriteCase{.name = "ToAFileWhenOutputIsNoTerminal",
                     .shell = "f=$(mktemp); PROCSCOPE --log=$f /bin/echo hi </dev/null >/dev/full && grep -q '| hi$' $f; "
                              "s=$?; rm -f $f; exit $s"}),
    [](const auto& info) { return info.param.name; });

// --- Figures that are exact where the event source is -----------------------------------------

struct FiguresCase {
    std::string name;
    std::vector<std::string> command;
    std::map<std::string, std::string> summary; // facts of the summary, name and value
    std::map<std::string, long> at_most{};      // facts whose leading number is bounded
    std::vector<std::string> options{};         // procscope's own, before the command

    friend void PrintTo(const FiguresCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeFigures : public testing::TestWithParam<FiguresCase> {};

TEST_P(ProcscopeFigures, AreExact)
{
    auto args = GetParam().options;
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    DemoRun run(procscope_path(), procscope_log_run(args));
    ASSERT_TRUE(run.ends_within(120s));
    const auto log = checked_procscope_log(run.output());
    for (const auto& [fact, value] : GetParam().summary) {
        ASSERT_TRUE(log.summary.count(fact)) << fact << " missing from\n" << run.output();
        EXPECT_EQ(log.summary.at(fact), value) << fact;
    }
    for (const auto& [fact, most] : GetParam().at_most) {
        ASSERT_TRUE(log.summary.count(fact)) << fact << " missing from\n" << run.output();
        EXPECT_LE(harness::leading_number(log.summary.at(fact)), most) << fact;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeFigures,
    testing::Values(
        // Threads are threads however short their life: 4 threads each make and
        // join 500 more, in a process that never forks.
        FiguresCase{.name = "ShortLivedThreads",
                    .command = {tool_path("thread_storm"), "4", "500"},
                    .summary = {{"processes created", "1"},
                                {"threads created", "2004 (besides each process's main thread)"},
                                {"exit statuses", "status 0 (1 process)"}}},
        // The shell, the subshell that runs seq, and 300 processes one after
        // another: never more than the shell and one child alive at once.
        FiguresCase{.name = "LoopOfTrue",
                    .command = {"/bin/sh", "-c", "for i in $(seq 300); do /bin/true; done"},
                    .summary = {{"processes created", "302"}, {"most alive at once", "2"}},
                    .options = {"--events=ptrace"}},
        // Whatever the source. The connector's exit report leaves the kernel just
        // after the parent is told of the end, so a shell that reaps and forks at
        // once may have its next child reported first: one process too many, now
        // and then, never more.
        FiguresCase{.name = "LoopOfTrueAnySource",
                    .command = {"/bin/sh", "-c", "for i in $(seq 300); do /bin/true; done"},
                    .summary = {{"processes created", "302"}},
                    .at_most = {{"most alive at once", 3}}},
        FiguresCase{.name = "Zombie",
                    .command = {harness::demo_path("cleavehusk")},
                    .summary = {{"zombies seen", "1"},
                                {"most alive at once", "2"},
                                {"threads created", "0 (besides each process's main thread)"},
                                {"orphans adopted", "0"}}},
        // The main thread ends first (pthread_exit) and another goes on: the
        // process is no zombie until the last thread ends.
        FiguresCase{.name = "MainThreadEndsFirst",
                    .command = {tool_path("leader_exit")},
                    .summary = {{"processes created", "1"}, {"zombies seen", "0"}, {"exit statuses", "status 0 (1 process)"}}},
        FiguresCase{.name = "ThreadSwarm",
                    .command = {harness::demo_path("strandswarm")},
                    .summary = {{"processes created", "1"},
                                {"most alive at once", "1"},
                                {"threads created", "100 (besides each process's main thread)"}}}),
    [](const auto& info) { return info.param.name; });

TEST(ProcscopeFigures, AProcessWhoseMainThreadEndedLivesOnWithItsOtherThread)
{
    DemoRun run(procscope_path(), procscope_log_run({tool_path("leader_exit")}));
    ASSERT_TRUE(run.ends_within(60s));
    const std::string text = run.output();
    const auto last_tick = text.find("| tick 9");
    const auto end = text.find("leader_exit: ended");
    ASSERT_NE(last_tick, std::string::npos) << text;
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_LT(last_tick, end) << "the process was taken for ended while a thread still ran";
    // Its main thread is a zombie task from the start, the process is not. (After
    // its end it is one until procscope's wait: that the wait comes at once is
    // the reaping's own promise, tested on the source.)
    EXPECT_THAT(text.substr(0, end), Not(HasSubstr("leader_exit  zombie")));
}

TEST(ProcscopeFigures, SamplingCountsNoEndedProcessAsAlive)
{
    // A shell and one sleep at a time: a sample that finds the next sleep must
    // not count the last one, which ended meanwhile, as alive beside it.
    DemoRun run(tool_path("refuse"),
                {.input = Input::EndOfFile,
                 .output = Output::Pipe,
                 .args = {"--connector", procscope_path(), "--log", "/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8; do sleep 0.25; done"},
                 .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(60s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("most alive at once"), "2");
    EXPECT_THAT(log.summary.at("events"), testing::StartsWith("sample"));
}

// A row's thread breakdown adds up to its thread count, and a main thread in
// pthread_join waits on the join: it has not ended.
TEST(ProcscopeThreads, MainThreadWaitsInTheJoinWhileTheThreadsSleep)
{
    DemoRun run(procscope_path(), procscope_log_run({harness::demo_path("strandmap")}));
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) {
        return out.find("waiting on a lock or a thread join, 11 threads (10 sleeping, 1 on a lock or join)") !=
               std::string::npos;
    })) << run.output();
    ASSERT_TRUE(run.ends_within(60s));
}

TEST(ProcscopeThreads, AThreadHeldLongerKeepsItsProcessAlive)
{
    // The first sleep of the process lasts 4 s longer: one thread outlives the
    // other nine, and the main thread waits for it in the join.
    auto options = procscope_log_run({harness::demo_path("strandmap")});
    options.environment = {std::string("LD_PRELOAD=") + STRETCH_SLEEP_LIBRARY, "STRETCH_SLEEP_SECONDS=4"};
    DemoRun run(procscope_path(), options);
    ASSERT_TRUE(run.ends_within(60s));
    const auto log = checked_procscope_log(run.output());
    const bool held = std::any_of(log.trees.begin(), log.trees.end(), [](const harness::Snapshot& s) {
        return s.rows.size() == 1 && s.rows[0].find("2 threads (1 sleeping, 1 on a lock or join)") != std::string::npos;
    });
    EXPECT_TRUE(held) << run.output();
    const std::regex ended(R"(\[ *([0-9.]+)\] event [0-9]+ strandmap: ended with status 0, reaped by procscope)");
    std::smatch match;
    const std::string text = run.output();
    ASSERT_TRUE(std::regex_search(text, match, ended)) << text;
    EXPECT_GE(std::stod(match[1]), 13.0) << "the process ended before its last thread";
}

// --- A process made with CLONE_PARENT ---------------------------------------------------------

class ProcscopeCloneParent : public testing::TestWithParam<std::string> {};

// The command makes a process with CLONE_PARENT: it is procscope's child from its
// birth, no orphan procscope adopted (it was once counted and logged as one).
TEST_P(ProcscopeCloneParent, MakesASiblingNotAnOrphan)
{
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam(), tool_path("clone_parent")}));
    ASSERT_TRUE(run.ends_within(30s));
    if (run.errors().find("cannot follow the run as asked") != std::string::npos)
        GTEST_SKIP() << GetParam() << " is not allowed here: " << run.errors();
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("orphans adopted"), "0");
    EXPECT_EQ(log.summary.at("processes created"), "2");
    EXPECT_THAT(log.events, Contains(testing::HasSubstr("as a child of procscope")));
    for (const auto& event : log.events)
        EXPECT_THAT(event, Not(HasSubstr("adopted"))) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeCloneParent, testing::Values("connector", "ptrace"),
                         [](const auto& info) { return info.param; });

// --- What a clone made, as its flags tell ----------------------------------------------------

struct CloneCase {
    std::string kind;          // clone_kinds' argument
    std::string created;       // the log's entry of the new process's creation (a regex)
};

class ProcscopeCloneKinds : public testing::TestWithParam<CloneCase> {};

// A clone event is not always a thread, a vfork's child is not always its
// maker's, and a process that shares its maker's memory is no thread: under
// ptrace each new task is what its clone flags made it, one process more and no
// thread, and a child of the parent those flags gave it.
TEST_P(ProcscopeCloneKinds, EachNewTaskIsWhatItsFlagsMadeIt)
{
    const auto& c = GetParam();
    DemoRun run(procscope_path(), procscope_log_run({"--events=ptrace", tool_path("clone_kinds"), c.kind}));
    ASSERT_TRUE(run.ends_within(30s));
    if (run.errors().find("cannot follow the run as asked") != std::string::npos)
        GTEST_SKIP() << "ptrace is not allowed here: " << run.errors();
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("processes created"), "2") << run.output();
    EXPECT_THAT(log.summary.at("threads created"), testing::StartsWith("0 ")) << run.output();
    EXPECT_EQ(log.summary.at("orphans adopted"), "0") << run.output();
    EXPECT_THAT(log.events, Contains(testing::ContainsRegex(c.created))) << run.output();
    for (const auto& event : log.events)
        EXPECT_THAT(event, Not(HasSubstr("adopted"))) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeCloneKinds,
                         testing::Values(CloneCase{"signal", "clone_kinds: created by [0-9]+$"},
                                         CloneCase{"spawn", "clone_kinds: created by [0-9]+$"},
                                         CloneCase{"parent-vfork", "created by [0-9]+ as a child of procscope \\(CLONE_PARENT\\)$"}),
                         [](const auto& info) {
                             std::string name = info.param.kind;
                             std::erase(name, '-');
                             return name;
                         });

// --- Ending a run ---------------------------------------------------------------------------

enum class Stop { TerminateFront, KillObserver };

struct EndingCase {
    std::string name;
    std::string script;                // the command, for /bin/sh -c
    std::string ready;                 // a process of this name exists, or
    bool ready_when_stopped = false;   // it is stopped (job control)
    Stop stop = Stop::TerminateFront;
    int exit_code = 0;                 // procscope's
    std::string command_status{};      // the log summary's "command" fact, where there is a log
    std::string error{};               // in standard error

    friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class ProcscopeEnding : public testing::TestWithParam<EndingCase> {};

// However the run is told to end, it ends within a few seconds and nothing of it
// is left: what ignores the hang-up is killed after the grace, and what is
// stopped is continued so that the hang-up reaches it at once.
TEST_P(ProcscopeEnding, LeavesNothingOfTheRun)
{
    const auto& c = GetParam();
    DemoRun run(procscope_path(), procscope_log_run({"/bin/sh", "-c", c.script}));
    const auto ready = run.wait_until([&](const Processes& ps) {
        const auto found = harness::named(ps, c.ready);
        return !found.empty() && (!c.ready_when_stopped || found[0].activity == Activity::Stopped);
    });
    ASSERT_TRUE(ready) << harness::describe(run.processes());
    pid_t target = run.leader();
    if (c.stop == Stop::KillObserver) {
        const auto observers = harness::children_of(harness::named(*ready, "procscope"), run.leader());
        ASSERT_EQ(observers.size(), 1u) << harness::describe(*ready);
        target = observers[0].pid();
    }
    ASSERT_EQ(kill(target, c.stop == Stop::KillObserver ? SIGKILL : SIGTERM), 0);
    ASSERT_TRUE(run.ends_within(10s));
    EXPECT_EQ(run.exit_code(run.leader()), c.exit_code) << run.errors();
    if (!c.command_status.empty()) {
        EXPECT_EQ(checked_procscope_log(run.output()).summary.at("command"), c.command_status) << run.output();
    }
    EXPECT_THAT(run.errors(), HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ProcscopeEnding,
    testing::Values(
        // The shell and its sleep ignore SIGHUP: killed after the 2 s grace (the run
        // once went on for as long as the sleep).
        EndingCase{.name = "HangUpIgnoredIsKilledAfterTheGrace", .script = "trap '' HUP; sleep 100", .ready = "sleep",
                   .exit_code = 128 + SIGKILL, .command_status = "killed by signal 9"},
        // A stopped command is continued with the hang-up, and dies of it at once,
        // not of the kill after the grace.
        EndingCase{.name = "StoppedIsHungUpAtOnce", .script = "kill -STOP $$", .ready = "sh",
                   .ready_when_stopped = true, .exit_code = 128 + SIGHUP, .command_status = "killed by signal 1"},
        // The observer killed: the front kills what is left, hang-up or not.
        EndingCase{.name = "ObserverKilledLeavesNothing", .script = "trap '' HUP; sleep 100", .ready = "sleep",
                   .stop = Stop::KillObserver, .exit_code = 128 + SIGKILL,
                   .error = "procscope: its observer was killed by signal 9; what was left of the run was killed"}),
    [](const auto& info) { return info.param.name; });

// --- The log's order ------------------------------------------------------------------------

class ProcscopeLogOrder : public testing::TestWithParam<std::string> {};

// Fifty subshells, each writing one line: each line comes after the creation of
// the process that wrote it (output read before the source's reports once came
// first). The sample source cannot promise it: it learns of creations late.
TEST_P(ProcscopeLogOrder, ALineComesAfterTheCreationOfItsWriter)
{
    DemoRun run(procscope_path(), procscope_log_run({"--events=" + GetParam(), "/bin/sh", "-c",
                                                     "for i in $(seq 50); do (echo line-$i); done"}));
    ASSERT_TRUE(run.ends_within(60s));
    if (run.errors().find("cannot follow the run as asked") != std::string::npos)
        GTEST_SKIP() << GetParam() << " is not allowed here: " << run.errors();
    ASSERT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    std::istringstream lines(run.output());
    const std::regex output(R"(\| line-([0-9]+)$)");
    int created = 0, lines_seen = 0; // the command's seq, then one subshell for each line
    for (std::string line; std::getline(lines, line);) {
        created += line.find(": created by ") != std::string::npos;
        std::smatch match;
        if (!std::regex_search(line, match, output))
            continue;
        ++lines_seen;
        EXPECT_GE(created, 1 + std::stoi(match[1])) << line << "\n" << run.output();
    }
    EXPECT_EQ(lines_seen, 50) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeLogOrder, testing::Values("connector", "ptrace"),
                         [](const auto& info) { return info.param; });

// --- A run that would outlive what holds it ---------------------------------------------------

// The command ends and leaves a process behind: the log says so once, as the
// split screen's header does (the log once never said it).
TEST(ProcscopeLeftBehind, TheLogSaysTheCommandEndedWhileAProcessLivesOn)
{
    DemoRun run(procscope_path(), procscope_log_run({"/bin/sh", "-c", "sleep 3 & exit 4"}));
    ASSERT_TRUE(run.ends_within(60s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.notes, testing::ElementsAre("the command ended with status 4; 1 process of the run still lives"))
        << run.output();
}

TEST(ProcscopeOrphans, AStoppedGroupLeftWithoutItsParentIsHungUp)
{
    // On a terminal the kernel hangs up on a process group that is orphaned while
    // a member is stopped, since nobody is left to continue it. procscope, which
    // adopts the orphan inside its session, must not keep it from happening.
    DemoRun run(procscope_path(),
                procscope_log_run({"/bin/sh", "-mc", "sleep 600 & sleep 0.1; kill -STOP $!; exit 0"}));
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_THAT(run.output(), HasSubstr("sleep: killed by signal 1, reaped by procscope"));
}

TEST(ProcscopeOrphans, TheCommandsOwnStoppedGroupIsLeftAlone)
{
    // The command's own group has procscope for its shell: stopped, it stays
    // stopped, as under a shell, until it is continued; a second later (ten
    // samples, when its background sleep ends) it still is.
    DemoRun run(procscope_path(), procscope_log_run({"/bin/sh", "-c", "sleep 1 & kill -STOP $$; echo go$((1))n"}));
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) {
        return out.find("sleep: ended with status 0 (its parent is") != std::string::npos;
    })) << run.output();
    const auto shells = harness::named(run.processes(), "sh");
    ASSERT_EQ(shells.size(), 1u) << harness::describe(run.processes());
    EXPECT_EQ(shells[0].activity, Activity::Stopped);
    kill(shells[0].pid(), SIGCONT);
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_THAT(checked_procscope_log(run.output()).output, Contains("go1n"));
}

// procscope's front process among ps: the procscope whose parent is none.
std::optional<harness::Process> procscope_front(const Processes& ps)
{
    const auto fronts = harness::named(ps, "procscope");
    const auto front = std::find_if(fronts.begin(), fronts.end(), [&](const auto& p) {
        return std::none_of(fronts.begin(), fronts.end(), [&](const auto& q) { return q.pid() == p.ppid(); });
    });
    return front == fronts.end() ? std::nullopt : std::optional(*front);
}

TEST(ProcscopeLogWrites, AStalledReaderDoesNotKeepProcscopeFromStopping)
{
    // The log's reader takes nothing: the log's buffer fills, yet SIGTERM still
    // ends the run at once, and procscope says what it could not write.
    const std::string line = procscope_path() + " --log yes </dev/null | sleep 600";
    DemoRun run("/bin/bash", {.input = Input::EndOfFile, .output = Output::Pipe, .args = {"-c", line},
                              .follow_descendants = true});
    const auto started = run.wait_until([](const Processes& ps) {
        return harness::named(ps, "yes").size() == 1 && harness::named(ps, "sleep").size() == 1;
    });
    ASSERT_TRUE(started) << harness::describe(run.processes());
    const auto front = procscope_front(*started);
    ASSERT_TRUE(front) << harness::describe(*started);
    // The pipe to the reader full before the signal (on a busy machine procscope
    // may not have written that much yet): its bytes, read through the reader's
    // own descriptor, which the test opens again and never reads.
    const pid_t reader = harness::named(*started, "sleep")[0].pid();
    posix::UniqueFd pipe(::open(("/proc/" + std::to_string(reader) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pipe) << std::strerror(errno);
    const auto queued = [&] {
        int bytes = 0;
        return ioctl(pipe.get(), FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (queued() < 48 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(queued(), 48 * 1024) << "the log did not fill most of the pipe";
    ASSERT_EQ(kill(front->pid(), SIGTERM), 0);
    const auto gone = run.wait_until([](const Processes& ps) {
        return harness::named(ps, "yes").empty() && harness::named(ps, "procscope").empty();
    }, 15s);
    EXPECT_TRUE(gone) << harness::describe(run.processes());
    for (const auto& p : harness::named(run.processes(), "sleep"))
        kill(p.pid(), SIGTERM);
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_THAT(run.errors(), HasSubstr("procscope: the log's reader took nothing more"));
}

// A command that starts what follows in a mount namespace of its own: as root a
// plain one, otherwise one inside a user namespace, where allowed; empty if none.
std::string mount_namespace_command()
{
    for (const std::string candidate : {"unshare -m --propagation private", "unshare -rm --propagation private"}) {
        if (system((candidate + " true 2>/dev/null").c_str()) == 0)
            return candidate;
    }
    return "";
}

// The recording on a full file system (a 64 KiB tmpfs in a mount namespace of
// the test's own): that display stops and says why, and the run goes on with
// the log (a full disk once hung up on the whole run, and blamed the log).
TEST(ProcscopeLogWrites, AFullDiskUnderTheRecordingLeavesTheRunGoing)
{
    const std::string unshare = mount_namespace_command();
    if (unshare.empty())
        GTEST_SKIP() << "no mount namespace can be made here (unshare -m and unshare -rm both refused)";
    ScratchDir dir;
    const std::string small = dir.file("small"), recording = small + "/run.json";
    std::filesystem::create_directory(small);
    const std::string inside = "mount -t tmpfs -o size=64k tmpfs " + small + " && exec " + procscope_path() +
                               " --log --record=" + recording +
                               " /bin/sh -c 'for i in $(seq 400); do /bin/true; done; echo finished'";
    const std::string script = dir.write("inside.sh", inside + "\n");
    DemoRun run("/bin/sh", {.input = Input::EndOfFile, .output = Output::Pipe,
                            .args = {"-c", unshare + " /bin/sh " + script}, .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    EXPECT_EQ(run.errors(), "procscope: cannot write the recording " + recording +
                                ": No space left on device; the run goes on without it\n");
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.output, Contains("finished"));
    EXPECT_EQ(log.summary.at("processes created"), "402");
}

// The split screen keeps the output's older lines in a file in TMPDIR, here a
// 256 KiB tmpfs that fills: at the end every line is either printed or counted
// among those procscope could not keep (a failed chunk once counted one line,
// and the lines kept before it were dropped uncounted).
TEST(ProcscopeLogWrites, OutputThatCannotBeKeptIsCountedLineForLine)
{
    const std::string unshare = mount_namespace_command();
    if (unshare.empty())
        GTEST_SKIP() << "no mount namespace can be made here (unshare -m and unshare -rm both refused)";
    ScratchDir dir;
    const std::string small = dir.file("small");
    std::filesystem::create_directory(small);
    constexpr int lines = 100000;
    const std::string script = dir.write(
        "inside.sh", "mount -t tmpfs -o size=256k tmpfs " + small + " && TMPDIR=" + small + " exec " + procscope_path() +
                         " seq -f 'out-%g' " + std::to_string(lines) + "\n");
    DemoRun run("/bin/sh", {.input = Input::EndOfFile, .output = Output::Terminal,
                            .args = {"-c", unshare + " /bin/sh " + script}, .environment = {"TERM=xterm"},
                            .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    // What procscope prints once it has left the split screen.
    const std::string text = run.output();
    const auto left = text.rfind("\x1b[?1049l");
    ASSERT_NE(left, std::string::npos);
    const std::string after = text.substr(left);
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(after, lost, std::regex(R"(\(procscope could not keep ([0-9]+) lines of the output\))")))
        << after.substr(0, 2000);
    std::set<long> printed;
    const std::regex line(R"(out-([0-9]+))");
    for (auto it = std::sregex_iterator(after.begin(), after.end(), line); it != std::sregex_iterator(); ++it)
        printed.insert(std::stol((*it)[1]));
    EXPECT_EQ(static_cast<long>(printed.size()) + std::stol(lost[1]), lines);
    EXPECT_TRUE(printed.contains(1)) << "the first lines, kept in the file before it filled";
    EXPECT_TRUE(printed.contains(lines)) << "the last lines, on the screen";
}

TEST(ProcscopeLogWrites, TreesComeAtMostOnceASecond)
{
    // A shell whose state flips ten times a second for 3 s: the log tells every
    // process, and a tree at most once a second.
    DemoRun run(procscope_path(),
                procscope_log_run({"/bin/sh", "-c", "i=0; while [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done"}));
    ASSERT_TRUE(run.ends_within(60s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("processes created"), "31");
    EXPECT_LE(log.trees.size(), 6u);
}

// A run that procscope ends, told to by a signal, says so in its summary; one
// that ends by itself does not.
TEST(ProcscopeLogWrites, TheSummarySaysWhenProcscopeEndedTheRun)
{
    DemoRun run(procscope_path(), procscope_log_run({"/bin/sh", "-c", "sleep 100; echo never"}));
    ASSERT_TRUE(run.wait_until([](const Processes& ps) { return !harness::named(ps, "sleep").empty(); }))
        << run.output();
    ASSERT_EQ(kill(run.leader(), SIGTERM), 0);
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("ended by procscope"),
              "on SIGTERM, it sent SIGHUP to every process of the run, and SIGKILL to any still there 2 s later");
    EXPECT_EQ(log.summary.at("command"), "killed by signal 1");

    DemoRun alone(procscope_path(), procscope_log_run({"/bin/true"}));
    ASSERT_TRUE(alone.ends_within(30s));
    EXPECT_FALSE(checked_procscope_log(alone.output()).summary.contains("ended by procscope")) << alone.output();
}

// --- Nothing hangs ----------------------------------------------------------------------------

// A FIFO given as the log, with nobody reading it: procscope says what it waits
// for, and SIGTERM ends the wait (an open that blocked with every signal blocked
// once ignored Ctrl-C and SIGTERM for as long as no reader came).
TEST(ProcscopeHangs, ALogFifoWithoutAReaderWaitsUntilToldToStop)
{
    ScratchDir dir;
    const std::string fifo = dir.file("log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    DemoRun run(procscope_path(), {.input = Input::EndOfFile, .output = Output::Pipe,
                                   .args = {"--log=" + fifo, "/bin/true"}, .follow_descendants = true});
    ASSERT_TRUE(run.wait_until([&](const Processes&) { return run.errors().find("waiting for a reader") != std::string::npos; }))
        << run.errors();
    ASSERT_EQ(kill(run.leader(), SIGTERM), 0);
    ASSERT_TRUE(run.ends_within(5s));
    EXPECT_EQ(run.exit_code(run.leader()), 125);
    EXPECT_THAT(run.errors(), HasSubstr("stopped while waiting for a reader of the log " + fifo));
}

// A process outside the run that opened the command's terminal by its name and
// writes to it for ever: once the run has ended, procscope reads its output for
// a moment only, then ends (it once read on for as long as the writer wrote).
TEST(ProcscopeHangs, AnOutsideWriterOnTheTerminalDoesNotKeepProcscopeRunning)
{
    ScratchDir dir;
    const std::string name = dir.file("terminal"), writing = dir.file("writing");
    const std::string command = "readlink /proc/self/fd/2 > " + name + "; i=0; while [ ! -e " + writing +
                                " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done";
    DemoRun run(procscope_path(), procscope_log_run({"/bin/sh", "-c", command}));
    ASSERT_TRUE(run.wait_until([&](const Processes&) { return contents(name).ends_with("\n"); })) << run.errors();
    const std::string terminal = contents(name).substr(0, contents(name).size() - 1);
    DemoRun writer("/bin/sh", {.input = Input::EndOfFile, .output = Output::Pipe,
                               .args = {"-c", "touch " + writing + "; exec yes outside > " + terminal}});
    ASSERT_TRUE(run.ends_within(10s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    // With procscope gone the terminal is too: the writer's next write fails.
    ASSERT_TRUE(writer.ends_within(10s));
}

// --- Limits of the machine -------------------------------------------------------------------

TEST(ProcscopeLimits, AFailedOpenIsNoEnd)
{
    // 300 processes alive at once with 128 descriptors: procscope keeps what files
    // it can open and opens the rest for each sample, and never takes a failed
    // open for a process's end.
    auto options = procscope_log_run({"/bin/sh", "-c", "for i in $(seq 300); do sleep 3 & done; wait"});
    options.open_files_limit = 128;
    DemoRun run(procscope_path(), options);
    ASSERT_TRUE(run.ends_within(90s));
    const auto log = checked_procscope_log(run.output());
    // The summary, to tell a failure here from one of the reports (lost, or late
    // on a starved machine).
    const std::string& text = run.output();
    const std::string summary = text.substr(std::min(text.size(), text.rfind("processes created")));
    EXPECT_EQ(log.summary.at("processes created"), "302") << summary;
    EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (302 processes)") << summary;
    EXPECT_EQ(log.summary.at("most alive at once"), "301") << summary;
}

TEST(ProcscopeLimits, DeepChainKeepsTheLogSmall)
{
    // 600 processes, each the only child of the one before: the log grows with
    // what happened (an entry or two per process and a bounded share of tree
    // snapshots), not with the size of the tree at every change.
    DemoRun run(procscope_path(), procscope_log_run({tool_path("chain"), "600"}));
    ASSERT_TRUE(run.ends_within(120s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("processes created"), "600");
    EXPECT_LT(run.output().size(), 1'000'000u);
    ASSERT_FALSE(log.trees.empty());
    EXPECT_THAT(log.trees.back().tally, HasSubstr("alive 0"));
}

TEST(ProcscopeLimits, FourParallelChurnersAreCountedExactly)
{
    // Four loops, each forking and reaping 20000 short processes as fast as it
    // can: many thousand reapings a second, each matched with its end's report
    // in tables whose cost per entry must not grow with their size.
    const std::string churn = tool_path("churn") + " 20000";
    DemoRun run(procscope_path(),
                procscope_log_run({"/bin/sh", "-c", "for i in 1 2 3 4; do " + churn + " & done; wait"}));
    ASSERT_TRUE(run.ends_within(240s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    const auto log = checked_procscope_log(run.output());
    EXPECT_EQ(log.summary.at("processes created"), "80005"); // the shell, its four churners and theirs
    EXPECT_EQ(log.summary.at("exit statuses"), "status 0 (80005 processes)");
    ASSERT_FALSE(log.trees.empty());
    EXPECT_THAT(log.trees.back().tally, HasSubstr("alive 0  zombies 0  ended 80005"));
}

TEST(ProcscopeLimits, FailedAllocationSaysWhatProcscopeWasDoing)
{
    // Every allocation of 60000 bytes or more fails in procscope's own processes,
    // as under an address-space limit; a long line of output needs one.
    auto options = procscope_log_run({"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo"});
    options.environment = {std::string("LD_PRELOAD=") + FAIL_ALLOC_LIBRARY, "FAIL_ALLOC_PROGRAM=procscope",
                           "FAIL_ALLOC_SIZE=60000"};
    DemoRun run(procscope_path(), options);
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_EQ(run.exit_code(run.leader()), 125);
    EXPECT_THAT(run.errors(), HasSubstr("procscope: out of memory while showing the command's output"));
}

TEST(ProcscopeLimits, OneHugeLineStaysBounded)
{
    // A line of 100 MB without a newline: procscope cuts it into bounded pieces
    // instead of holding it whole.
    DemoRun run(procscope_path(),
                procscope_log_run({"/bin/sh", "-c", "head -c 100000000 /dev/zero | tr '\\0' x; echo"}));
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at most, of the largest process reaped";
}

// --- Hostile names and output ----------------------------------------------------------------

// Processes that give themselves names made of escape sequences, and output that
// tries to set the title, write the clipboard (OSC 52), ask the terminal for a
// report (CSI 6n), reset it, use C1 controls raw and as UTF-8, and leave an OSC
// open to swallow what follows.
const char* const hostile_script = R"(
for name in '\033]2;PWNED\007' '\033]52;c;SGk=\007' '\033[6n' 'a\nforged' '\233' '\302\233' '\033]0;open'; do
  ( printf "$name" > /proc/self/comm; sleep 3; : ) &
done
printf '\033]52;c;SGVsbG8=\007\033]0;title\007\033[6n\2332J\302\2332J\033cafter-reset\n'
printf '\033]0;never ends\nline after the open OSC\n'
printf 'bold\033(B\033[m done\n'
wait
)";

// Whether text holds a byte that could start or be part of a control sequence:
// any C0 control but tab and newline, DEL, or C1 (raw, or as UTF-8).
std::string first_control(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c0 = c < 0x20 && c != '\t' && c != '\n';
        const bool raw_c1 = c >= 0x80 && c < 0xa0 && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xc0);
        const bool utf8_c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (c0 || c == 0x7f || raw_c1 || utf8_c1)
            return "byte " + std::to_string(c) + " at " + std::to_string(i) + ": ..." + text.substr(i >= 20 ? i - 20 : 0, 40);
    }
    return "";
}

TEST(ProcscopeHostile, LogHoldsNoControlBytes)
{
    DemoRun run(procscope_path(), procscope_log_run({"/bin/sh", "-c", hostile_script}));
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) {
        return out.find("\\e]2;PWNED\\a") != std::string::npos && out.find("a\\nforged") != std::string::npos;
    })) << run.output();
    ASSERT_TRUE(run.ends_within(60s));
    const std::string text = run.output();
    EXPECT_EQ(first_control(text), "");
    const auto log = checked_procscope_log(text);
    // A raw 0x9b is no UTF-8: it shows as U+FFFD, and what would have followed a
    // CSI stays text. The UTF-8 encoded CSI, a real C1 control, takes its
    // sequence ("2J") with it.
    EXPECT_THAT(log.output, Contains("\xEF\xBF\xBD" "2Jafter-reset"));
    EXPECT_THAT(log.output, Contains("line after the open OSC"));
    EXPECT_THAT(log.output, Contains("bold done"));
    EXPECT_THAT(text, testing::Not(HasSubstr("\nforged")));
}

TEST(ProcscopeHostile, ScreenWritesNoneOfTheirSequences)
{
    // The split screen on a terminal of the test's own: what procscope writes to it
    // is read from the master, byte for byte.
    DemoRun run(procscope_path(), {.input = Input::Terminal,
                                   .output = Output::Terminal,
                                   .args = {"/bin/sh", "-c", hostile_script},
                                   .environment = {"TERM=xterm"},
                                   .follow_descendants = true});
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) { return out.find("PWNED") != std::string::npos; }))
        << run.output();
    ASSERT_TRUE(run.ends_within(60s));
    const std::string bytes = run.output();
    for (const std::string bad : {"\x1b]", "\x1b[6n", "\x1b" "c", "\x9b", "\xc2\x9b", "\a"})
        EXPECT_THAT(bytes, testing::Not(HasSubstr(bad))) << testing::PrintToString(bad);
}

// A terminal type ncurses does not know (or none) on a terminal: the run goes on
// as a log, and procscope says why (ncurses once ended procscope before the
// command ran).
class ProcscopeUnknownTerminal : public testing::TestWithParam<std::string> {};

TEST_P(ProcscopeUnknownTerminal, GetsTheLogInstead)
{
    DemoRun run(procscope_path(), {.input = Input::EndOfFile,
                                   .output = Output::Terminal,
                                   .args = {"/bin/sh", "-c", "echo ran-under-procscope"},
                                   .environment = {GetParam()},
                                   .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.output() << run.errors();
    EXPECT_THAT(run.errors(), HasSubstr("writing the log instead of the split screen"));
    EXPECT_THAT(run.output(), HasSubstr("| ran-under-procscope"));
}

INSTANTIATE_TEST_SUITE_P(Procscope, ProcscopeUnknownTerminal, testing::Values("TERM=no-such-terminal", "TERM="),
                         [](const auto& info) { return info.param == "TERM=" ? "Empty" : "Unknown"; });

// --- A set-user-ID program under ptrace ---------------------------------------------------

// As an ordinary user procscope traces with ptrace, and the kernel then runs a
// set-user-ID program without its privilege: procscope says so where it happens
// and in the summary (it once said nothing). A copy of id(1), set-user-ID root,
// shows which user it ran as.
TEST(ProcscopePrivilege, ATracedSetUserIdProgramIsSaidToRunWithoutIt)
{
    if (geteuid() != 0 || !posix::find_program("setpriv"))
        GTEST_SKIP() << "only root can make a set-user-ID program and start procscope as another user here";
    ScratchDir dir;
    const std::string id = dir.file("id");
    std::filesystem::copy_file("/usr/bin/id", id);
    ASSERT_EQ(chmod(id.c_str(), 04755), 0);
    ASSERT_EQ(chmod(dir.file("").c_str(), 0755), 0);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (system((as_nobody + "test -x " + procscope_path()).c_str()) != 0)
        GTEST_SKIP() << "the user nobody cannot run " << procscope_path() << " (a folder on the way is closed to it)";
    DemoRun run("/bin/sh", {.input = Input::EndOfFile, .output = Output::Pipe,
                            .args = {"-c", as_nobody + procscope_path() + " --log --events=ptrace " + id + " -u"},
                            .follow_descendants = true});
    ASSERT_TRUE(run.ends_within(30s));
    const auto log = checked_procscope_log(run.output());
    ASSERT_THAT(log.output, testing::ElementsAre("65534")) << run.output() << run.errors();
    EXPECT_THAT(log.events, Contains(HasSubstr(id + " -u (set-user-ID or set-group-ID, but run without its privilege: it is traced)")))
        << run.output();
    ASSERT_TRUE(log.summary.contains("privilege")) << run.output();
    EXPECT_THAT(log.summary.at("privilege"), HasSubstr("1 set-user-ID or set-group-ID program ran without it")) << run.output();
}

// --- Tracing refused --------------------------------------------------------------------------

TEST(ProcscopeSampling, IsUsedWhenTracingIsRefusedAndSaysSo)
{
    // The connector and ptrace are refused under the wrapper's seccomp filter:
    // procscope samples /proc instead, says that its counts may be short, and
    // still sees the whole of a run that waits: cleavechain's 11 paused processes.
    DemoRun run(tool_path("refuse"), {.input = Input::Terminal,
                                 .output = Output::Pipe,
                                 .args = {"--connector", procscope_path(), "--log", harness::demo_path("cleavechain")},
                                 .follow_descendants = true});
    ASSERT_TRUE(run.wait_for_output([](const std::string& out) {
        const auto log = harness::parse_procscope_log(out);
        return std::any_of(log.trees.begin(), log.trees.end(), [](const harness::Snapshot& s) {
            return s.tally.starts_with("created 11  alive 11") && s.rows.size() == 11;
        });
    })) << run.output();
    run.type(std::string(66, '\n'));
    ASSERT_TRUE(run.ends_within(60s));
    const auto log = checked_procscope_log(run.output());
    EXPECT_THAT(log.summary.at("events"), testing::StartsWith("sample (not exact"));
    EXPECT_THAT(run.output(), HasSubstr("started " + harness::demo_path("cleavechain") + " as "));
    EXPECT_THAT(run.output(), HasSubstr("(events: sample (not exact"));
}

TEST(ProcscopeSampling, ReadsAReapedChildsStatusFromItsZombie)
{
    // cleavepair's child takes the first key and is a zombie until its parent has
    // the second: the sampler reads its exit status from /proc before the reap.
    DemoRun run(tool_path("refuse"), {.input = Input::Terminal,
                                 .output = Output::Pipe,
                                 .args = {"--connector", procscope_path(), "--log", harness::demo_path("cleavepair")},
                                 .follow_descendants = true});
    const auto pair = run.wait_until([](const Processes& ps) {
        const auto demo = harness::named(ps, "cleavepair");
        return demo.size() == 2 && harness::all_are(demo, Activity::Paused);
    });
    ASSERT_TRUE(pair) << harness::describe(run.processes());
    const auto demo = harness::named(*pair, "cleavepair");
    const bool first_is_parent = demo[1].ppid() == demo[0].pid();
    const pid_t parent = first_is_parent ? demo[0].pid() : demo[1].pid();
    const pid_t child = first_is_parent ? demo[1].pid() : demo[0].pid();
    // The parent is stopped while the child takes the first key.
    ASSERT_EQ(kill(parent, SIGSTOP), 0);
    ASSERT_TRUE(run.wait_until([&](const Processes& ps) { return harness::activity_of(ps, parent) == Activity::Stopped; }));
    run.type("\n");
    const bool zombie_shown = run.wait_for_output([&](const std::string& out) {
        return out.find(std::to_string(child) + " cleavepair  zombie") != std::string::npos;
    });
    ASSERT_EQ(kill(parent, SIGCONT), 0);
    ASSERT_TRUE(zombie_shown) << run.output();
    run.type("\n");
    ASSERT_TRUE(run.ends_within(60s));
    EXPECT_THAT(checked_procscope_log(run.output()).events,
                Contains(testing::MatchesRegex(std::to_string(child) +
                                               " cleavepair: ended with status 0, (found )?reaped by its parent [0-9]+.*")));
}

} // namespace
