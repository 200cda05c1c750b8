// SPDX-License-Identifier: MIT
// procscope's parts that need no run of its own: its command line, the output
// renderer, the tracker's bookkeeping on canned events, the tree rows, and the
// probe on a child of the test's own.
#include "display/line_renderer.h"
#include "display/event_text.h"
#include "display/recorder.h"
#include "events/probe.h"
#include "events/ptrace_tasks.h"
#include "events/connector_source.h"
#include "events/reap_watch.h"
#include "events/reaper.h"
#include "events/sampler.h"
#include "display/pane.h"
#include "display/escape_keys.h"
#include "sanitize.h"
#include "options.h"
#include "version.h"
#include "tracker.h"
#include "view.h"
#include "posix/io.h"
#include "posix/unique_fd.h"
#include "scratch.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using procfs::Activity;
using procscope::Change;
using procscope::ChangeKind;
using procscope::Clock;
using procscope::Event;
using procscope::Tracker;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// --- Command line -----------------------------------------------------------------------

struct ArgumentsCase {
    std::string name;
    std::vector<std::string> arguments;
    bool runs = false;
    bool log = false;
    std::vector<std::string> command{};
    int exit_code = 0;
    // The values the options set, where the command runs.
    std::chrono::milliseconds interval{100};
    procscope::EventsChoice events = procscope::EventsChoice::Best;
    std::optional<std::string> record_file{};
    std::optional<std::string> log_file{};
    std::optional<pid_t> attach{};
    procscope::LogFormat log_format = procscope::LogFormat::Text;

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
        EXPECT_EQ(parsed.settings->interval, param.interval);
        EXPECT_EQ(parsed.settings->events, param.events);
        EXPECT_EQ(parsed.settings->record_file, param.record_file);
        EXPECT_EQ(parsed.settings->log_file, param.log_file);
        EXPECT_EQ(parsed.settings->attach, param.attach);
        EXPECT_EQ(parsed.settings->log_format, param.log_format);
    } else if (param.exit_code == 0) {
        EXPECT_EQ(parsed.exit_code, 0);
        EXPECT_THAT(parsed.message, testing::HasSubstr("usage: procscope"));
    } else {
        // One line saying what is wrong, and where to read more: not the whole help.
        EXPECT_EQ(parsed.exit_code, param.exit_code);
        EXPECT_THAT(parsed.message, testing::MatchesRegex("procscope: [^\n]+\nTry 'procscope --help' for more information\\.\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, Arguments,
    testing::Values(ArgumentsCase{.name = "Command", .arguments = {"cleavepair"}, .runs = true, .command = {"cleavepair"}},
                    ArgumentsCase{.name = "Log", .arguments = {"--log", "cleavetree"}, .runs = true, .log = true, .command = {"cleavetree"}},
                    // Options after the command belong to the command.
                    ArgumentsCase{.name = "CommandOptions", .arguments = {"ls", "--log", "-l"}, .runs = true, .command = {"ls", "--log", "-l"}},
                    ArgumentsCase{.name = "DoubleDash", .arguments = {"--log", "--", "--odd-name"}, .runs = true, .log = true, .command = {"--odd-name"}},
                    // Every option with a value takes it joined or as the next argument.
                    ArgumentsCase{.name = "ValuesAsNextArguments",
                                  .arguments = {"--interval", "50", "--events", "ptrace", "--record", "r.json", "cleavepair"},
                                  .runs = true,
                                  .command = {"cleavepair"},
                                  .interval = std::chrono::milliseconds(50),
                                  .events = procscope::EventsChoice::Ptrace,
                                  .record_file = "r.json"},
                    ArgumentsCase{.name = "ValuesJoined",
                                  .arguments = {"--interval=50", "--events=sample", "--record=r.json", "cleavepair"},
                                  .runs = true,
                                  .command = {"cleavepair"},
                                  .interval = std::chrono::milliseconds(50),
                                  .events = procscope::EventsChoice::Sample,
                                  .record_file = "r.json"},
                    // getopt_long's ways: a short option's value joined, a long
                    // option by an unambiguous prefix, its value joined or not.
                    ArgumentsCase{.name = "ShortValueJoined", .arguments = {"-p123"}, .runs = true, .attach = 123},
                    ArgumentsCase{.name = "ShortValueAsNextArgument", .arguments = {"-p", "123"}, .runs = true, .attach = 123},
                    ArgumentsCase{.name = "Prefixes",
                                  .arguments = {"--rec=r.json", "--int", "50", "--ev=ptrace", "--pi=7"},
                                  .runs = true,
                                  .interval = std::chrono::milliseconds(50),
                                  .events = procscope::EventsChoice::Ptrace,
                                  .record_file = "r.json",
                                  .attach = 7},
                    // --log's file is joined with '=' only: a next word is the command.
                    ArgumentsCase{.name = "LogFileJoined", .arguments = {"--log=out.log", "echo", "hi"}, .runs = true,
                                  .command = {"echo", "hi"}, .log_file = "out.log"},
                    ArgumentsCase{.name = "LogThenAWord", .arguments = {"--log", "out.log", "echo", "hi"}, .runs = true,
                                  .log = true, .command = {"out.log", "echo", "hi"}},
ArgumentsCase{.name = "OptionsAfterTheCommand", .arguments = {"ls", "-p", "1", "--help"}, .runs = true,
                                  .command = {"ls", "-p", "1", "--help"}},
                    ArgumentsCase{.name = "LogFormatJson",
                                  .arguments = {"--log-format=json", "--log", "cleavepair"},
                                  .runs = true,
                                  .log = true,
                                  .command = {"cleavepair"},
                                  .log_format = procscope::LogFormat::Json},
                    ArgumentsCase{.name = "LogFormatAsNextArgument",
                                  .arguments = {"--log-format", "text", "cleavepair"},
                                  .runs = true,
                                  .command = {"cleavepair"}},
                    ArgumentsCase{.name = "LogFormatUnknown", .arguments = {"--log-format=xml", "cleavepair"}, .exit_code = 2},
                    ArgumentsCase{.name = "ValueMissing", .arguments = {"cleavepair", "--interval"}, .runs = true, .command = {"cleavepair", "--interval"}},
                    ArgumentsCase{.name = "ValueMissingAtTheEnd", .arguments = {"--events"}, .exit_code = 2},
                    ArgumentsCase{.name = "BadValue", .arguments = {"--interval", "fast", "cleavepair"}, .exit_code = 2},
                    ArgumentsCase{.name = "Help", .arguments = {"--help"}},
                    ArgumentsCase{.name = "ShortHelp", .arguments = {"-h", "--fast"}},
                    ArgumentsCase{.name = "NoCommand", .arguments = {"--log"}, .exit_code = 2},
                    ArgumentsCase{.name = "Nothing", .arguments = {}, .exit_code = 2},
                    ArgumentsCase{.name = "UnknownOption", .arguments = {"--fast", "x"}, .exit_code = 2}),
    [](const auto& info) { return info.param.name; });

// A bad argument is named in the message about it as it was typed, but with its
// control characters (and every other character that changes how text shows) as
// escapes, as the run's own bytes are: an argument that holds an escape sequence
// cannot set the terminal's title or clear its screen through the message.
struct ArgumentMessageCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string shown; // what the message says of the bad argument

    friend void PrintTo(const ArgumentMessageCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentMessages : public testing::TestWithParam<ArgumentMessageCase> {};

TEST_P(ArgumentMessages, ShowTheArgumentEscaped)
{
    const auto parsed = procscope::parse_arguments(GetParam().arguments);
    ASSERT_FALSE(parsed.settings.has_value());
    EXPECT_EQ(parsed.exit_code, procscope::usage_error);
    EXPECT_THAT(parsed.message, HasSubstr(GetParam().shown));
    EXPECT_EQ(parsed.message.find_first_of("\x1b\a"), std::string::npos) << "a raw ESC or BEL";
    // Line by line: the message's own lines end in newlines.
    std::istringstream lines(parsed.message);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(procscope::printable(line), line) << "a control character or hazard left raw";
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ArgumentMessages,
    testing::Values(
        ArgumentMessageCase{.name = "UnknownOptionSettingTheTitle", .arguments = {"--\x1b]0;TITLE\a"},
                            .shown = "procscope: unrecognized option '--\\e]0;TITLE\\a'\n"},
        ArgumentMessageCase{.name = "UnknownShortOption", .arguments = {"-\x1b[2J", "x"},
                            .shown = "invalid option -- '\\e'\n"},
        ArgumentMessageCase{.name = "UnknownOptionWithAValue", .arguments = {"--\x1b[2J=\a", "x"},
                            .shown = "unrecognized option '--\\e[2J=\\a'\n"},
        ArgumentMessageCase{.name = "IntervalJoined", .arguments = {"--interval=\x1b[31m5", "x"},
                            .shown = "--interval takes milliseconds from 1 to 10000: \\e[31m5\n"},
        ArgumentMessageCase{.name = "IntervalAsNextArgument", .arguments = {"--interval", "5\a\n6", "x"},
                            .shown = "--interval takes milliseconds from 1 to 10000: 5\\a\\n6\n"},
        ArgumentMessageCase{.name = "Events", .arguments = {"--events=\x1b]0;TITLE\a", "x"},
                            .shown = "--events takes connector, ptrace or sample: \\e]0;TITLE\\a\n"},
        ArgumentMessageCase{.name = "Pid", .arguments = {"--pid=1\x1b[2J"}, .shown = "not a process id: 1\\e[2J\n"},
        ArgumentMessageCase{.name = "ShortPid", .arguments = {"-p", "\r2"}, .shown = "not a process id: \\r2\n"},
        // C1 controls as UTF-8, and a bidirectional override that would reorder what is shown.
        ArgumentMessageCase{.name = "Utf8C1Control", .arguments = {"--\xc2\x9b" "2J"},
                            .shown = "unrecognized option '--\\u009b2J'\n"},
        ArgumentMessageCase{.name = "BidirectionalOverride", .arguments = {"--events=sample\xe2\x80\xae" "x", "x"},
                            .shown = "sample: sample\\u202ex\n"}),
    [](const auto& info) { return info.param.name; });

// A usage error is one line, in getopt's words for what getopt finds (as strace
// and ps say them), then where to read more; never the whole help.
struct UsageErrorCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string first_line;

    friend void PrintTo(const UsageErrorCase& c, std::ostream* os) { *os << c.name; }
};

class UsageErrors : public testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageErrors, SayWhatIsWrongInOneLine)
{
    const auto parsed = procscope::parse_arguments(GetParam().arguments);
    ASSERT_FALSE(parsed.settings.has_value());
    EXPECT_EQ(parsed.exit_code, procscope::usage_error);
    EXPECT_EQ(parsed.message, GetParam().first_line + "\nTry 'procscope --help' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, UsageErrors,
    testing::Values(
        UsageErrorCase{"UnknownLongOption", {"--fast", "x"}, "procscope: unrecognized option '--fast'"},
        UsageErrorCase{"UnknownShortOption", {"-x", "y"}, "procscope: invalid option -- 'x'"},
        UsageErrorCase{"UnknownShortOptionInAGroup", {"-xV"}, "procscope: invalid option -- 'x'"},
        UsageErrorCase{"LongValueMissing", {"--events"}, "procscope: option '--events' requires an argument"},
        UsageErrorCase{"PrefixValueMissing", {"--rec"}, "procscope: option '--record' requires an argument"},
        UsageErrorCase{"ShortValueMissing", {"-p"}, "procscope: option requires an argument -- 'p'"},
        UsageErrorCase{"ValueNotAllowed", {"--help=all"}, "procscope: option '--help' doesn't allow an argument"},
        UsageErrorCase{"ValueNotAllowedByPrefix", {"--vers=1"}, "procscope: option '--version' doesn't allow an argument"},
        UsageErrorCase{"AmbiguousPrefix", {"--lo=out.log", "x"},
                       "procscope: option '--lo' is ambiguous; possibilities: '--log' '--log-format'"},
        UsageErrorCase{"EmptyLogFile", {"--log=", "x"}, "procscope: --log= needs a file name"},
        UsageErrorCase{"EmptyRecording", {"--record=", "x"}, "procscope: --record needs a file name"},
        UsageErrorCase{"EmptyPid", {"--pid="}, "procscope: --pid needs a process id"},
        UsageErrorCase{"BadInterval", {"--interval=0", "x"}, "procscope: --interval takes milliseconds from 1 to 10000: 0"},
        UsageErrorCase{"PidAndCommand", {"-p1", "true"}, "procscope: -p watches a running process: it takes no command"},
        UsageErrorCase{"NoCommand", {"--interval=5"}, "procscope: no command to run"}),
    [](const auto& info) { return info.param.name; });

// --version: the version, the licence, and each library procscope was built with
// by its version as the build found it (a name left without one, as an unset
// CMake variable leaves it, is caught).
TEST(Version, NamesTheLicenceAndEachLibraryWithItsVersion)
{
    for (const auto& arguments : {std::vector<std::string>{"--version"}, {"-V"}, {"--vers", "--fast"}}) {
        const auto parsed = procscope::parse_arguments(arguments);
        ASSERT_FALSE(parsed.settings.has_value());
        EXPECT_EQ(parsed.exit_code, 0);
        EXPECT_EQ(parsed.message, procscope::version_text());
    }
    const std::string text = procscope::version_text();
    EXPECT_THAT(text, testing::StartsWith(std::string("procscope ") + procscope::version + "\n"));
    EXPECT_THAT(text, HasSubstr("Copyright (c) 2026 The cleave authors\n"));
    EXPECT_THAT(text, HasSubstr("MIT"));
    const std::string number = " [0-9]+(\\.[0-9]+)+";
    EXPECT_THAT(text, testing::ContainsRegex("\nBuilt with ncursesw" + number + ", libvterm" + number + ", libseccomp" +
                                             number + ", nlohmann-json" + number + "\\.\n$"));
}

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

// How the output renderer ends sequences that would otherwise leave bytes behind
// or swallow what follows, and how it bounds a line.
struct RenderCase {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;

    friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
};

class LineRendering : public testing::TestWithParam<RenderCase> {};

TEST_P(LineRendering, GivesTheLinesATerminalShows)
{
    procscope::LineRenderer renderer;
    EXPECT_EQ(renderer.add(GetParam().bytes), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, LineRendering,
    testing::Values(
        RenderCase{.name = "CarriageReturnOverwrites", .bytes = "10%\r100%\n", .lines = {"100%"}},
        RenderCase{.name = "EraseToTheEndOfTheLine", .bytes = "downloading 50%\r\x1b[Kdone\n", .lines = {"done"}},
        RenderCase{.name = "ThreeByteEscapeLeavesNothing", .bytes = "\x1b(Bbold\x1b(B\x1b[m\n", .lines = {"bold"}},
        RenderCase{.name = "UnterminatedStringEndsAtANewline",
                   .bytes = "\x1b]0;never ends\nnext\nand next\n", .lines = {"", "next", "and next"}},
        RenderCase{.name = "StringEndsAtTheStringTerminator", .bytes = "a\x1bPdevice\x1b\\b\n", .lines = {"ab"}},
        RenderCase{.name = "Utf8C1ControlSequence", .bytes = "x\xc2\x9b" "2Jy\n", .lines = {"xy"}},
        RenderCase{.name = "RawC1IsNoUtf8", .bytes = "x\x9b" "2J\n", .lines = {"x\xEF\xBF\xBD" "2J"}},
        RenderCase{.name = "Utf8SplitAcrossNothing", .bytes = "\xe6\x97\xa5\xe6\x9c\xac\n", .lines = {"\xe6\x97\xa5\xe6\x9c\xac"}},
        RenderCase{.name = "ControlsDropped", .bytes = "a\x01\x07\x7f" "b\n", .lines = {"ab"}},
        RenderCase{.name = "LongStringLeavesNothing", .bytes = "\x1bP" + std::string(10000, 'x') + "\x1b\\after\n",
                   .lines = {"after"}},
        RenderCase{.name = "LongControlSequenceLeavesNothing", .bytes = "\x1b[" + std::string(10000, '1') + "mafter\n",
                   .lines = {"after"}},
        RenderCase{.name = "BidiOverrideDropped", .bytes = "a\xe2\x80\xae" "b\xe2\x80\xa8" "c\n", .lines = {"abc"}},
        // No invalid UTF-8 gets through, not even in a valid-looking form: an
        // encoded surrogate (U+D800) and an overlong '/' are a U+FFFD a byte.
        RenderCase{.name = "EncodedSurrogateReplaced", .bytes = "a\xed\xa0\x80" "b\n",
                   .lines = {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
        RenderCase{.name = "OverlongFormReplaced", .bytes = "a\xe0\x80\xaf" "b\xc0\xaf" "c\n",
                   .lines = {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c"}}),
    [](const auto& info) { return info.param.name; });

TEST(LineRendering, AHugeLineComesInBoundedPieces)
{
    procscope::LineRenderer renderer;
    const auto lines = renderer.add(std::string(3 * procscope::LineRenderer::line_limit + 5, 'x'));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_EQ(line.size(), procscope::LineRenderer::line_limit);
    EXPECT_EQ(renderer.partial(), "xxxxx");
}

TEST(LineRendering, ACharacterSplitBetweenTwoWritesStaysWhole)
{
    procscope::LineRenderer renderer;
    EXPECT_THAT(renderer.add("\xe6\x97"), IsEmpty());
    EXPECT_THAT(renderer.add("\xa5\n"), ElementsAre("\xe6\x97\xa5"));
}

// --- The sanitizer ---------------------------------------------------------------------------

struct PrintableCase {
    std::string name;
    std::string bytes;
    std::string shown;

    friend void PrintTo(const PrintableCase& c, std::ostream* os) { *os << c.name; }
};

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, ShowsEveryControlAsAnEscape)
{
    EXPECT_EQ(procscope::printable(GetParam().bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, Printable,
    testing::Values(PrintableCase{.name = "Plain", .bytes = "cleavetree", .shown = "cleavetree"},
                    PrintableCase{.name = "TitleSequence", .bytes = "\x1b]2;PWNED\a", .shown = "\\e]2;PWNED\\a"},
                    PrintableCase{.name = "Newline", .bytes = "a\nb", .shown = "a\\nb"},
                    PrintableCase{.name = "OtherC0", .bytes = "\x01x", .shown = "\\x01x"},
                    PrintableCase{.name = "Utf8C1", .bytes = "\xc2\x9b" "2J", .shown = "\\u009b2J"},
                    PrintableCase{.name = "InvalidUtf8", .bytes = "\xff\xfe", .shown = "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    PrintableCase{.name = "Overlong", .bytes = "\xc0\xaf", .shown = "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    PrintableCase{.name = "BidiOverride", .bytes = "txt\xe2\x80\xae" "exe", .shown = "txt\\u202eexe"},
                    PrintableCase{.name = "WideText", .bytes = "\xe6\x97\xa5\xe6\x9c\xac", .shown = "\xe6\x97\xa5\xe6\x9c\xac"}),
    [](const auto& info) { return info.param.name; });

// --- The output pane -------------------------------------------------------------------------

// What the pane leaves when procscope ends: the command's output as a plain
// terminal would have left it.
struct PaneCase {
    std::string name;
    std::string bytes;
    std::string final_text;

    friend void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.name; }
};

class PaneText : public testing::TestWithParam<PaneCase> {};

TEST_P(PaneText, IsWhatATerminalShows)
{
    procscope::TerminalPane pane({5, 20}, [](std::string_view) {});
    pane.write(GetParam().bytes);
    EXPECT_EQ(pane.final_text(), GetParam().final_text);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, PaneText,
    testing::Values(
        PaneCase{.name = "CarriageReturn", .bytes = "10%\r100%\r\n", .final_text = "100%\n"},
        PaneCase{.name = "Clear", .bytes = "gone\r\n\x1b[H\x1b[2Jkept\r\n", .final_text = "kept\n"},
        PaneCase{.name = "Backspace", .bytes = "abc\b\bX\r\n", .final_text = "aXc\n"},
        PaneCase{.name = "DoubleWidth", .bytes = "\xe6\x97\xa5\xe6\x9c\xac!\r\n", .final_text = "\xe6\x97\xa5\xe6\x9c\xac!\n"},
        // Lines that scrolled off come first, then the screen to its last line of text.
        PaneCase{.name = "ScrolledOff", .bytes = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", .final_text = "1\n2\n3\n4\n5\n6\n7\n"},
        // A full-screen program's screen goes; the normal screen it hid stays.
        PaneCase{.name = "AlternateScreen", .bytes = "before\r\n\x1b[?1049h\x1b[Hvim screen", .final_text = "before\n"},
        PaneCase{.name = "TitleAndClipboardStayInside",
                 .bytes = "\x1b]2;PWNED\a\x1b]52;c;SGk=\ashown\r\n", .final_text = "shown\n"}),
    [](const auto& info) { return info.param.name; });

TEST(PaneText, KeepsLinesBeyondWhatItHoldsInMemory)
{
    procscope::TerminalPane pane({3, 10}, [](std::string_view) {});
    std::string bytes;
    std::string expected;
    for (std::size_t i = 0; i < procscope::TerminalPane::kept_lines + 100; ++i) {
        bytes += std::to_string(i) + "\r\n";
        expected += std::to_string(i) + "\n";
    }
    pane.write(bytes);
    EXPECT_EQ(pane.scrollback().size(), procscope::TerminalPane::kept_lines);
    EXPECT_EQ(pane.final_text(), expected);
}

TEST(PaneText, AnswersTheCommandsQueriesToTheCommand)
{
    // A cursor position report is the terminal's answer to the program that
    // asked: it goes back to the command, never to the user's terminal.
    std::string answered;
    procscope::TerminalPane pane({5, 20}, [&](std::string_view bytes) { answered += bytes; });
    pane.write("ab\x1b[6n");
    EXPECT_EQ(answered, "\x1b[1;3R");
}

// A cell's colour on a terminal of 8 or 256 colours: the command is told its
// terminal has 256 (the pane's), and a terminal of 8 shows each of those as the
// nearest of its own (colour 196, red, once showed as 196 % 8, blue).
TEST(PaneColours, AreTheNearestTheTerminalHas)
{
    const auto indexed = [](int index) {
        VTermColor colour{};
        vterm_color_indexed(&colour, static_cast<std::uint8_t>(index));
        return colour;
    };
    const auto rgb = [](int red, int green, int blue) {
        VTermColor colour{};
        vterm_color_rgb(&colour, static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                        static_cast<std::uint8_t>(blue));
        return colour;
    };
    // The eight in the terminal's order (curses's COLOR_BLACK to COLOR_WHITE).
    enum { black, red, green, yellow, blue, magenta, cyan, white };
    const struct {
        VTermColor colour;
        int on_8, on_256;
    } cases[] = {
        {indexed(1), red, 1},       {indexed(9), red, 9},          {indexed(12), blue, 12},
        {indexed(196), red, 196},   {indexed(46), green, 46},      {indexed(21), blue, 21},
        {indexed(226), yellow, 226}, {indexed(201), magenta, 201}, {indexed(51), cyan, 51},
        {indexed(16), black, 16},   {indexed(231), white, 231},    {indexed(232), black, 232},
        {indexed(255), white, 255}, {rgb(255, 0, 0), red, 196},    {rgb(0, 0, 0), black, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(procscope::terminal_colour(c.colour, true, 8), c.on_8) << "index or red " << int(c.colour.rgb.red);
        EXPECT_EQ(procscope::terminal_colour(c.colour, true, 256), c.on_256) << "index or red " << int(c.colour.rgb.red);
    }
    VTermColor standing{};
    vterm_color_indexed(&standing, 0);
    standing.type |= VTERM_COLOR_DEFAULT_FG;
    EXPECT_EQ(procscope::terminal_colour(standing, true, 8), -1);
}

TEST(PaneText, EncodesKeysForTheCommandsModes)
{
    std::string typed;
    procscope::TerminalPane pane({5, 20}, [&](std::string_view bytes) { typed += bytes; });
    pane.type_key(VTERM_KEY_UP);
    pane.write("\x1b[?1h"); // cursor keys in application mode, as vim and less ask
    pane.type_key(VTERM_KEY_UP);
    pane.type_character(3); // Ctrl-C
    EXPECT_EQ(typed, "\x1b[A\x1bOA\x03");
}

// --- The tracker's books, on canned events --------------------------------------------------

constexpr pid_t self = 1000; // procscope
constexpr pid_t root = 1001; // the command

// Events of the canned runs are timed from t0, so that a zombie's time is known.
const Clock::time_point t0 = Clock::now();

Event created(pid_t pid, pid_t parent) { return {Clock::now(), procscope::ProcessCreated{pid, parent}}; }
Event thread_created(pid_t tid, pid_t process) { return {Clock::now(), procscope::ThreadCreated{tid, process}}; }
Event thread_ended(pid_t tid, pid_t process) { return {Clock::now(), procscope::ThreadEnded{tid, process}}; }
Event ran(pid_t pid, std::string name, std::optional<std::string> cmdline = std::nullopt)
{
    return {Clock::now(), procscope::ProgramRun{pid, std::move(name), std::move(cmdline)}};
}
// Timed at t0 + at where at is given, else now.
Clock::time_point when(std::optional<Clock::duration> at) { return at ? t0 + *at : Clock::now(); }
Event exited(pid_t pid, int code, pid_t parent, std::optional<Clock::duration> at = std::nullopt)
{
    return {when(at), procscope::ProcessExited{pid, code << 8, parent}};
}
Event reaped(pid_t pid, pid_t by, int code, std::optional<Clock::duration> at = std::nullopt)
{
    return {when(at), procscope::ProcessReaped{pid, by, code << 8}};
}
// A reaping a pidfd told: with no reaper and no status, read at at, and after the
// last read that found nothing more, at not_before (at itself where not given).
Event hung_up(pid_t pid, Clock::duration at, std::optional<Clock::duration> not_before = std::nullopt)
{
    return {t0 + at, procscope::ProcessReaped{pid, 0, std::nullopt, t0 + not_before.value_or(at)}};
}
// An end whose report came late: seen ended at at, found running at not_before.
Event ended_late(pid_t pid, Clock::duration at, Clock::duration not_before)
{
    return {t0 + at, procscope::ProcessExited{.pid = pid, .status = 0, .parent = root, .not_before = t0 + not_before}};
}
Event created_at_t0(pid_t pid) { return {t0, procscope::ProcessCreated{pid, root}}; }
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
    // The tree's rows as the log writes them, folded where asked.
    std::vector<std::string> rows(bool fold = false) const
    {
        std::vector<std::string> lines;
        for (const auto& row : procscope::tree_rows(tracker, fold))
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
        // A shell reaps its child a fraction of a millisecond after its end: no zombie.
        BooksCase{.name = "ReapedAtOnceIsNoZombie",
                  .events = {created(1002, root), exited(1002, 0, root, 0ms), reaped(1002, root, 0, 200us)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 0 (its parent is 1001)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 at once (within 0.2 ms of its end)"}},
        BooksCase{.name = "ReapedHalfASecondLaterWasAZombie",
                  .events = {created(1002, root), exited(1002, 0, root, 0ms), hung_up(1002, 500ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 0 (its parent is 1001)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 after 500 ms as a zombie"}},
        // The sampler finds an end by a look (here at 100 ms): the process ended
        // at the latest then, so its time as a zombie is known from below only.
        BooksCase{.name = "AnEndFoundByALookBoundsTheZombieFromBelow",
                  .events = {created(1002, root), {t0 + 100ms, procscope::ProcessExited{1002, 0, root, true}},
                             hung_up(1002, 500ms, 495ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0 (its parent is 1001), by this at the latest (a look at /proc "
                            "found it ended)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 after at least 395 ms as a "
                            "zombie (its end was found by a look at /proc)"}},
        BooksCase{.name = "AReapingSoonAfterALookFoundTheEndIsNoKnownZombieTime",
                  .events = {created(1002, root), {t0 + 100ms, procscope::ProcessExited{1002, 0, root, true}},
                             hung_up(1002, 103ms, 101ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0 (its parent is 1001), by this at the latest (a look at /proc "
                            "found it ended)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 within 3.0 ms of a look at "
                            "/proc that found it ended (how long it was a zombie is not known)"}},
        // The kernel's report of the end, after a look found the zombie: its time holds.
        BooksCase{.name = "AReportAfterALookGivesTheEndItsTime",
                  .events = {created(1002, root), {t0 + 100ms, procscope::ProcessExited{1002, 0, root, true}},
                             exited(1002, 0, root, 0ms), hung_up(1002, 500ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0 (its parent is 1001), by this at the latest (a look at /proc "
                            "found it ended)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 after 500 ms as a zombie"}},
        // A busy procscope reads the hang-up 20 ms after the end, its read before
        // that at 2 ms: the reaping came in between, maybe at once. No zombie is
        // claimed, and the words say what is known.
        BooksCase{.name = "ReapingReadLateIsNoZombieClaimed",
                  .events = {created(1002, root), exited(1002, 0, root, 0ms), hung_up(1002, 20ms, 2ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 0 (its parent is 1001)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 within 20 ms of its end "
                            "(whether it stayed a zombie is not known: its reaping could not be timed more closely)"}},
        // Read late, but the read before came 15 ms after the end: a zombie for sure,
        // for 15 to 28 ms.
        BooksCase{.name = "ReapingReadLateAfterAQuietReadIsABoundedZombie",
                  .events = {created(1002, root), exited(1002, 0, root, 0ms), hung_up(1002, 28ms, 15ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 0 (its parent is 1001)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 after 15 ms to 28 ms as a "
                            "zombie"}},
        // The kernel's report of an end stamped late: procscope saw the process
        // ended at 20 ms, its read before that found it running at 2 ms. A
        // reaping read at 22 ms may have come 20 ms after the end: not "at once".
        BooksCase{.name = "AnEndReportedLateIsNoReapingAtOnce",
                  .events = {created_at_t0(1002), ended_late(1002, 20ms, 2ms), hung_up(1002, 22ms, 21ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0 (its parent is 1001), within 18 ms before this (the kernel "
                            "reported its end late)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 within 20 ms of its end "
                            "(whether it stayed a zombie is not known: the kernel reported its end late, so its end "
                            "could not be timed more closely)"}},
        BooksCase{.name = "AnEndReportedLateWidensTheZombieTime",
                  .events = {created_at_t0(1002), ended_late(1002, 20ms, 2ms), hung_up(1002, 522ms, 520ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2, .zombies_seen = 1},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 demo: ended with status 0 (its parent is 1001), within 18 ms before this (the kernel "
                            "reported its end late)",
                            "1002 demo: ended with status 0, reaped by its parent 1001 after 500 ms to 520 ms as a "
                            "zombie"}},
        BooksCase{.name = "ZombieStaysUntilItsParentReapsIt",
                  .events = {created(1002, root), exited(1002, 3, root)},
                  .tally = {.created = 2, .alive = 1, .zombies = 1, .most_alive = 2},
                  .rows = {"1001 demo  running", "  1002 demo  zombie: ended, not yet reaped by its parent"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 3 (its parent is 1001)"}},
        BooksCase{.name = "OrphanAdoptedThenReapedByProcscope",
                  .events = {created(1002, root), reaped(root, self, 0), reparented(1002, self),
                             reaped(1002, self, 0)},
                  .tally = {.created = 2, .ended = 2, .adopted = 1, .most_alive = 2},
                  .rows = {},
                  .words = {"1002 demo: created by 1001", "1001 demo: ended with status 0, reaped by procscope",
                            "1002 demo: adopted by procscope (its parent 1001 ended)",
                            "1002 demo: ended with status 0, reaped by procscope"}},
        // A parent that leaves its child a zombie for a second and ends: the child
        // was a zombie under the run, whoever reaps it after.
        BooksCase{.name = "ZombieLeftByAParentThatEndedIsAZombieSeen",
                  .events = {created(1002, root), exited(1002, 5, root, 0ms), exited(root, 0, self, 1000ms),
                             {t0 + 1001ms, procscope::ParentChanged{1002, self}}, reaped(1002, self, 5, 1002ms)},
                  .tally = {.created = 2, .alive = 0, .zombies = 1, .ended = 1, .adopted = 1, .most_alive = 2,
                            .zombies_seen = 1},
                  .rows = {"1001 demo  zombie: ended, not yet reaped by its parent"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 5 (its parent is 1001)",
                            "1001 demo: ended with status 0 (its parent is procscope)",
                            "1002 demo: adopted by procscope (its parent 1001 ended)",
                            "1002 demo: ended with status 5, reaped by procscope after 1.0 s as a zombie"}},
        // Its parent ended 2 ms after it: what procscope's reaping took after that
        // is procscope's, not the run's, and no zombie is counted.
        BooksCase{.name = "ZombieTakenOverAtOnceIsNoZombieSeen",
                  .events = {created(1002, root), exited(1002, 5, root, 998ms), exited(root, 0, self, 1000ms),
                             {t0 + 1001ms, procscope::ParentChanged{1002, self}}, reaped(1002, self, 5, 1050ms)},
                  .tally = {.created = 2, .alive = 0, .zombies = 1, .ended = 1, .adopted = 1, .most_alive = 2},
                  .rows = {"1001 demo  zombie: ended, not yet reaped by its parent"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 5 (its parent is 1001)",
                            "1001 demo: ended with status 0 (its parent is procscope)",
                            "1002 demo: adopted by procscope (its parent 1001 ended)",
                            "1002 demo: ended with status 5, reaped by procscope after 52 ms as a zombie"}},
        BooksCase{.name = "OrphanReapedByProcscopeWithoutAReportOfItsAdoption",
                  .events = {created(1002, root), reaped(1002, self, 0)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .adopted = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: adopted by procscope (its parent 1001 ended)",
                            "1002 demo: ended with status 0, reaped by procscope"}},
        BooksCase{.name = "ChangeOfParentToAnotherReaperIsShown",
                  .events = {created(1002, root), created(1003, 1002), created(1004, 1003), exited(1003, 0, 1002, 0ms),
                             reaped(1003, 1002, 0, 20ms), seen(1004, 1002, "demo", Activity::Sleeping)},
                  .tally = {.created = 4, .alive = 3, .ended = 1, .most_alive = 4, .zombies_seen = 1},
                  .rows = {"1001 demo  running", "  1002 demo  running",
                           "    1004 demo  sleeping  (taken over by 1002)"},
                  .words = {"1002 demo: created by 1001", "1003 demo: created by 1002", "1004 demo: created by 1003",
                            "1003 demo: ended with status 0 (its parent is 1002)",
                            "1003 demo: ended with status 0, reaped by its parent 1002 after 20 ms as a zombie",
                            "1004 demo: taken over by 1002 (its parent 1003 ended)"}},
        BooksCase{.name = "ThreadCreatedAndEndedIsNoProcess",
                  .events = {thread_created(1005, root), thread_ended(1005, root)},
                  .tally = {.created = 1, .alive = 1, .most_alive = 1, .threads_created = 1},
                  .rows = {"1001 demo  running"},
                  .words = {}},
        // The exec tells the program with its arguments; the reaping a look found is
        // timed at the latest, and said so.
        BooksCase{.name = "ExecTellsTheProgramRun",
                  .events = {created(1002, root), ran(1002, "true", std::string("/bin/true\0--help", 16)),
                             exited(1002, 0, root), vanished(1002)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 true: ran /bin/true --help",
                            "1002 true: ended with status 0 (its parent is 1001)",
                            "1002 true: ended with status 0, found reaped by its parent 1001 (when is not known: at "
                            "the latest now)"}},
        // A process found running (with -p, or by a rescan) is named after its own
        // program, not after its parent's, and said found, not made, by its parent;
        // a fork runs its parent's program until it execs.
        BooksCase{.name = "FoundRunningHasItsOwnNameAForkItsParents",
                  .events = {{Clock::now(), procscope::ProcessCreated{1002, root, "vim", std::string("vim\0x.txt", 9)}},
                             created(1003, 1002)},
                  .tally = {.created = 3, .alive = 3, .most_alive = 3},
                  .rows = {"1001 demo  running", "  1002 vim  running", "    1003 vim  running"},
                  .words = {"1002 vim: found by a look at /proc, a child of 1001", "1003 vim: created by 1002"}},
        // A reaping a look found may have come at once: it makes no zombie.
        BooksCase{.name = "ReapingFoundLaterIsNoZombieSeen",
                  .events = {created(1002, root), exited(1002, 0, root, 0ms),
                             {t0 + 100ms, procscope::ProcessVanished{1002}}},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 demo: ended with status 0 (its parent is 1001)",
                            "1002 demo: ended with status 0, found reaped by its parent 1001 (when is not known: at "
                            "the latest now)"}},
        // A program that ended before its command line could be read is named, and
        // its name is not passed off as its command line.
        BooksCase{.name = "ExecOfAProgramGoneBeforeItsCommandLineWasRead",
                  .events = {created(1002, root), ran(1002, "true"), exited(1002, 0, root, 0ms), hung_up(1002, 1ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001", "1002 true: ran true (its command line was not read)",
                            "1002 true: ended with status 0 (its parent is 1001)",
                            "1002 true: ended with status 0, reaped by its parent 1001 at once (within 1.0 ms of its end)"}},
        // A program that ended before its name could be read is not called by its
        // parent's name.
        BooksCase{.name = "ExecOfAProgramGoneBeforeItsNameWasRead",
                  .events = {created(1002, root), ran(1002, ""), exited(1002, 0, root, 0ms), hung_up(1002, 1ms)},
                  .tally = {.created = 2, .alive = 1, .ended = 1, .most_alive = 2},
                  .rows = {"1001 demo  running"},
                  .words = {"1002 demo: created by 1001",
                            "1002 ?: ran a new program, and ended before procscope could read which",
                            "1002 ?: ended with status 0 (its parent is 1001)",
                            "1002 ?: ended with status 0, reaped by its parent 1001 at once (within 1.0 ms of its end)"}},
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

// The command's exec report can be read before its new command line is in place:
// the one procscope gave it stands, and its children copy it at their forks (a
// recording under load had 115 of cleavetree's 676 with none). A later program's
// report without one says the command line is not known.
TEST(TrackerBooks, TheCommandsStartReportedWithoutItsCommandLineKeepsTheOneItWasGiven)
{
    Tracker tracker(self);
    std::vector<Change> changes;
    const std::string given("demo\0--x\0", 9);
    tracker.started(root, "demo", Clock::now(), changes, std::nullopt, given);
    tracker.apply({Clock::now(), procscope::ProgramRun{root, "demo", std::nullopt}}, changes);
    tracker.apply({Clock::now(), procscope::ProcessCreated{1002, root}}, changes);
    ASSERT_NE(tracker.find(root), nullptr);
    ASSERT_NE(tracker.find(1002), nullptr);
    EXPECT_EQ(tracker.find(root)->cmdline, given);
    EXPECT_EQ(tracker.find(1002)->cmdline, given);
    EXPECT_EQ(tracker.find(1002)->name, "demo");

    tracker.apply({Clock::now(), procscope::ProgramRun{1002, "other", std::nullopt}}, changes);
    EXPECT_EQ(tracker.find(1002)->name, "other");
    EXPECT_EQ(tracker.find(1002)->cmdline, "");
}

TEST(TrackerBooks, AnEndReportReadAfterAnAdoptionWasSeenDoesNotUndoIt)
{
    // The kernel timed the end while the parent lived, but a look read before the
    // report already showed the zombie taken over by procscope.
    Books books;
    const auto t0 = Clock::now();
    books.feed({{t0, procscope::ProcessCreated{1002, root}},
                {t0 + 1ms, procscope::ProcessCreated{1003, 1002}},
                {t0 + 9ms, procscope::ProcessSeen{.pid = 1003, .parent = self, .name = "demo",
                                                  .activity = Activity::Zombie}},
                {t0 + 5ms, procscope::ProcessExited{1003, 0, 1002}},
                {t0 + 12ms, procscope::ProcessReaped{1003, self, 0}}});
    EXPECT_EQ(books.tracker.tally().adopted, 1u);
    EXPECT_EQ(std::count(books.words.begin(), books.words.end(),
                         "1003 demo: adopted by procscope (its parent 1002 ended)"),
              1)
        << testing::PrintToString(books.words);
    EXPECT_THAT(books.words, Not(Contains(HasSubstr("taken over by 1002"))));
}

// A zombie is due for a look 10, 20, 40 and 80 ms after its end (plus the
// margin asked for), so a short one's reaping is timed closely; none is due for
// one reaped, for the rest of a reused pid's first zombie, or after the last.
TEST(TrackerBooks, AYoungZombieIsDueForLooksAtDoublingAges)
{
    Books books;
    constexpr auto margin = 5ms;
    const auto base = t0 + 1000ms; // clear of the creations' own times
    books.feed({created(1002, root), created(1003, root), exited(1002, 0, root, 1000ms),
                exited(1003, 0, root, 1003ms)});
    auto& tracker = books.tracker;
    EXPECT_EQ(tracker.next_zombie_threshold(base, margin), base + 15ms);
    // Past 1002's first look, 1003's comes first, then 1002's second.
    EXPECT_EQ(tracker.next_zombie_threshold(base + 15ms, margin), base + 18ms);
    EXPECT_EQ(tracker.next_zombie_threshold(base + 18ms, margin), base + 25ms);
    // Reaped, 1003 is due for no more.
    books.feed({hung_up(1003, 1020ms)});
    EXPECT_EQ(tracker.next_zombie_threshold(base + 25ms, margin), base + 45ms);
    EXPECT_EQ(tracker.next_zombie_threshold(base + 45ms, margin), base + 85ms);
    EXPECT_EQ(tracker.next_zombie_threshold(base + 85ms, margin), std::nullopt);
    // A pid reused by another zombie keeps only the new one's looks.
    books.feed({hung_up(1002, 1090ms), created(1002, root), exited(1002, 0, root, 1100ms)});
    EXPECT_EQ(tracker.next_zombie_threshold(base + 100ms, margin), base + 115ms);
}

// A zombie's parent reaped, and its pid given to a new process before the
// zombie's adoption is told: the new one, seen alive long after, is not taken
// for the parent it had (which ended 5 ms after it), and no zombie is counted.
TEST(TrackerBooks, AZombieOfAParentWhosePidCameRoundAgainIsNotCounted)
{
    Books books;
    books.feed({created(1003, root), created(1004, 1003), exited(1004, 0, 1003, 1000ms), exited(1003, 0, root, 1005ms),
                reaped(1003, root, 0, 1006ms), created(1003, root),
                {t0 + 1900ms, procscope::ProcessSeen{.pid = 1003, .parent = root, .name = "demo",
                                                     .activity = Activity::Sleeping}},
                {t0 + 2000ms, procscope::ParentChanged{1004, self}}, reaped(1004, self, 0, 2001ms)});
    EXPECT_EQ(books.tracker.tally().adopted, 1u);
    EXPECT_EQ(books.tracker.tally().zombies_seen, 0u);
}

// The log and the split screen draw the tree again only when the tracker's
// version has moved since they last drew it. A display that does just that shows,
// after every event, what a display drawn anew would: the header's words, the
// tally and every row (a change the version missed would stay undrawn, in the
// log until some later change).
TEST(TrackerBooks, ADisplayThatRedrawsOnVersionChangesShowsEveryChange)
{
    const procscope::SourceFacts source{.name = "connector"};
    const auto picture = [&](const Tracker& tracker) {
        std::string text = procscope::left_behind_in_words(tracker, false).value_or("") + " | " +
                           (procscope::run_is_stopped(tracker) ? "the run is stopped" : "") + " | " +
                           procscope::source_in_words(source, tracker.tally()) + "\n" +
                           procscope::tally_line(tracker.tally()) + "\n";
        for (const auto& row : procscope::tree_rows(tracker, false)) {
            const auto parts = procscope::row_parts(row, false);
            text += procscope::indentation(row.depth) + parts.label + "  " + parts.state + parts.details + "  " +
                    parts.command + "\n";
        }
        return text;
    };
    const auto with_threads = [](pid_t pid, std::map<Activity, long> threads) {
        return Event{Clock::now(), procscope::ProcessSeen{.pid = pid, .parent = root, .name = "demo",
                                                          .activity = Activity::Sleeping, .threads = std::move(threads)}};
    };
    const std::vector<std::pair<std::string, Event>> steps{
        {"a fork", created(1002, root)},
        {"a first look", seen(1002, root, "demo", Activity::Sleeping)},
        {"threads seen", with_threads(1002, {{Activity::Sleeping, 2}, {Activity::Paused, 1}})},
        {"an exec", ran(1002, "worker", std::string("worker\0--fast", 13))},
        {"a stop", {Clock::now(), procscope::JobControlStop{1002, true}}},
        {"another job in the foreground", {Clock::now(), procscope::TerminalForeground{4242}}},
        {"a continue", {Clock::now(), procscope::JobControlStop{1002, false}}},
        {"a grandchild", created(1003, 1002)},
        {"a great-grandchild", created(1004, 1003)},
        {"an end", exited(1003, 0, 1002)},
        {"its reaping", reaped(1003, 1002, 0)},
        {"a change of parent", reparented(1004, 1002)},
        {"reports lost", {Clock::now(), procscope::EventsLost{3}}},
        {"an adoption", reparented(1004, self)},
        {"the command's end", reaped(root, self, 0)},
        {"a reaping found by a look", vanished(1004)},
        {"an orphan's end", exited(1002, 1, self)},
        {"the last reaping", reaped(1002, self, 1)},
    };
    Books books;
    std::string shown = picture(books.tracker);
    auto drawn_at = books.tracker.version();
    for (const auto& [what, event] : steps) {
        books.feed({event});
        if (books.tracker.version() != drawn_at) {
            shown = picture(books.tracker);
            drawn_at = books.tracker.version();
        }
        EXPECT_EQ(shown, picture(books.tracker)) << "still shown after " << what;
    }
    EXPECT_THAT(books.rows(), IsEmpty());
}

// --- Words of the rows -------------------------------------------------------------------

struct StateWordsCase {
    std::string name;
    Activity activity;
    long call;
    std::string words;

    friend void PrintTo(const StateWordsCase& c, std::ostream* os) { *os << c.name; }
};

class StateWords : public testing::TestWithParam<StateWordsCase> {};

TEST_P(StateWords, NameTheWait)
{
    EXPECT_EQ(procscope::state_in_words(GetParam().activity, GetParam().call), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, StateWords,
    testing::Values(StateWordsCase{.name = "Paused", .activity = Activity::Paused, .call = SYS_read, .words = "paused, reading input"},
                    StateWordsCase{.name = "Futex", .activity = Activity::Locked, .call = SYS_futex, .words = "waiting on a lock or a thread join"},
                    StateWordsCase{.name = "Pselect", .activity = Activity::Polling, .call = SYS_pselect6, .words = "waiting for input or events"},
                    StateWordsCase{.name = "Accept", .activity = Activity::Blocked, .call = SYS_accept4, .words = "blocked in accept4"},
                    StateWordsCase{.name = "UnknownCall", .activity = Activity::Blocked, .call = -1, .words = "blocked"},
                    // Asleep in a call that could not be read: not said to be blocked.
                    StateWordsCase{.name = "UnreadableCall", .activity = Activity::Unknown, .call = -1, .words = "unknown"}),
    [](const auto& info) { return info.param.name; });

// A row's age is the whole seconds a process has lived, the clock's fraction of a
// second counted (a process 22.4 s old once showed 21s), and longer ones in
// minutes and hours.
TEST(RowAges, AreWholeSecondsLived)
{
    const long hz = sysconf(_SC_CLK_TCK);
    ASSERT_GT(hz, 0);
    const auto ticks = [&](double seconds) { return static_cast<std::uint64_t>(seconds * static_cast<double>(hz)); };
    const timespec now{.tv_sec = 1000, .tv_nsec = 900'000'000};
    EXPECT_EQ(procscope::age_in_words(ticks(978.5), now), "22s");
    EXPECT_EQ(procscope::age_in_words(ticks(1000.5), now), "0s");
    EXPECT_EQ(procscope::age_in_words(ticks(1000.9 - 125.2), now), "2m05s");
    EXPECT_EQ(procscope::age_in_words(ticks(0.0), timespec{.tv_sec = 7300, .tv_nsec = 0}), "2h01m");
    EXPECT_EQ(procscope::age_in_words(std::nullopt, now), "");
}

struct PidListCase {
    std::string name;
    std::vector<pid_t> pids;
    std::size_t width;
    std::string text;

    friend void PrintTo(const PidListCase& c, std::ostream* os) { *os << c.name; }
};

class PidLists : public testing::TestWithParam<PidListCase> {};

TEST_P(PidLists, FitTheirWidth)
{
    EXPECT_EQ(procscope::pid_list(GetParam().pids, GetParam().width), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, PidLists,
    testing::Values(PidListCase{.name = "Run", .pids = {4303, 4300, 4301, 4302}, .width = 40, .text = "4300-4303"},
                    PidListCase{.name = "RunsAndSingles", .pids = {7, 4300, 4301, 12}, .width = 40, .text = "7, 12, 4300-4301"},
                    PidListCase{.name = "CutWithACount", .pids = {1, 3, 5, 7, 9, 11}, .width = 18, .text = "1, 3, 5 and 3 more"},
                    // What is cut is counted in pids: 7-9 and 11 are four.
                    PidListCase{.name = "CutRangesCountTheirPids", .pids = {1, 2, 3, 5, 7, 8, 9, 11}, .width = 18,
                                .text = "1-3, 5 and 4 more"}),
    [](const auto& info) { return info.param.name; });

struct QuotingCase {
    std::string name;
    std::vector<std::string> words;
    std::string quoted;

    friend void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }
};

class Quoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(Quoting, ShowsEachWordAsAShellWouldTakeIt)
{
    EXPECT_EQ(procscope::quoted_command(GetParam().words), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, Quoting,
    testing::Values(QuotingCase{.name = "Plain", .words = {"ls", "-l", "/tmp"}, .quoted = "ls -l /tmp"},
                    QuotingCase{.name = "Spaces", .words = {"bash", "-c", "for i in $(seq 200); do echo; done"},
                                .quoted = "bash -c 'for i in $(seq 200); do echo; done'"},
                    QuotingCase{.name = "Quote", .words = {"echo", "it's"}, .quoted = "echo 'it'\\''s'"},
                    QuotingCase{.name = "Empty", .words = {"printf", ""}, .quoted = "printf ''"},
                    QuotingCase{.name = "Control", .words = {"a\x1b[2Jb"}, .quoted = "'a\\e[2Jb'"}),
    [](const auto& info) { return info.param.name; });

// --- The tree ------------------------------------------------------------------------------

class TreeRows : public testing::Test {
protected:
    void add(pid_t pid, pid_t parent, Activity activity = Activity::Paused) { books_.feed({created(pid, parent), seen(pid, parent, "demo", activity)}); }
    std::vector<std::string> rendered(bool fold) const { return books_.rows(fold); }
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

TEST_F(TreeRows, SiblingsThatDifferOnlyInBeingAdoptedDoNotFold)
{
    // The command and two orphans procscope took over stand side by side, all
    // alike but for the orphans' mark: the orphans fold together, not with it.
    books_.feed({seen(root, self, "demo", Activity::Paused)});
    add(1102, root);
    add(1103, root);
    books_.feed({reparented(1102, self), reparented(1103, self)});
    EXPECT_THAT(rendered(true), ElementsAre("1001 demo  paused, reading input",
                                            "2*[demo]  paused, reading input  (adopted)"));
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

// --- The recording ------------------------------------------------------------------------------

// The recorder writes its events as text, as nlohmann::json would write the
// same objects (readers of recordings parse them with it, and the recordings
// of earlier versions were written by it): each string alike, however odd.
class EventTextStrings : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(EventTextStrings, AreWrittenAsNlohmannJsonWritesThem)
{
    const std::string& text = GetParam().second;
    std::string written;
    procscope::EventText().add("name", text).write_to(written);
    const nlohmann::json same{{"name", text}};
    EXPECT_EQ(written, same.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventTextStrings,
    testing::Values(std::pair<std::string, std::string>{"Plain", "cleavetree"},
                    std::pair<std::string, std::string>{"QuotesAndBackslashes", "a \"b\" \\c\\"},
                    std::pair<std::string, std::string>{"Controls", std::string("\b\f\n\r\t\x01\x1f\x7f\0x", 10)},
                    std::pair<std::string, std::string>{"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
                    std::pair<std::string, std::string>{"InvalidBytes", "a\xff b\xc3 c\xe2\x82 d\xed\xa0\x80 e\xc0\xaf"},
                    std::pair<std::string, std::string>{"Empty", ""}),
    [](const auto& info) { return info.param.first; });

TEST(EventText, WritesKeysInOrderAndNumbersAsNlohmannJsonDoes)
{
    procscope::EventText args;
    args.add("tid", 42).add("name", "thread");
    procscope::EventText e;
    e.add("ts", 1234.0).add("dur", 0.5).add("pid", -1).add("order", std::uint64_t{1} << 40).add("big", 1e20);
    e.add("exact", true).add("signal", false).add_null("code").add("args", args).add("zero", 0.0).add("minus", -3.0);
    std::string written;
    e.write_to(written);
    const nlohmann::json same{{"ts", 1234.0},  {"dur", 0.5},    {"pid", -1},     {"order", std::uint64_t{1} << 40},
                              {"big", 1e20},   {"exact", true}, {"signal", false}, {"code", nullptr},
                              {"args", {{"tid", 42}, {"name", "thread"}}}, {"zero", 0.0}, {"minus", -3.0}};
    EXPECT_EQ(written, same.dump());
}

// The state slices of a recording of a canned run (root's start at t0, then the
// events at times from t0), by pid: each slice's state and start in µs.
std::map<pid_t, std::vector<std::pair<std::string, double>>> recorded_states(
    const std::vector<std::pair<Clock::duration, procscope::EventData>>& events)
{
    const harness::ScratchDir dir;
    const auto path = dir.file("recorded.json");
    const auto t0 = Clock::now();
    {
        Tracker tracker(self);
        procscope::Recorder recorder(path, t0);
        recorder.started({.command = {"demo"}, .root = root, .source = {}, .start = t0, .started_at = t0});
        std::vector<Change> changes;
        tracker.started(root, "demo", t0, changes);
        for (const auto& [at, what] : events)
            tracker.apply({t0 + at, what}, changes);
        for (const auto& change : changes)
            recorder.changed(change);
        recorder.finish(tracker, {});
    }
    std::ifstream file(path);
    const auto document = nlohmann::json::parse(file);
    std::map<pid_t, std::vector<std::pair<std::string, double>>> slices;
    for (const auto& event : document.at("traceEvents")) {
        if (event.value("cat", "") == "state")
            slices[event.at("pid").get<pid_t>()].emplace_back(event.at("args").at("state"), event.at("ts").get<double>());
    }
    return slices;
}

// A process's states are recorded from the first look that saw them: before it,
// what it did is not known, and no slice claims it.
TEST(RecordedStates, BeginWhenAProcessIsFirstSeen)
{
    auto slices = recorded_states(
        {{1ms, procscope::ProcessCreated{1002, root}},
         {2ms, procscope::ProcessExited{1002, 0, root}},
         {100ms, procscope::ProcessSeen{.pid = root, .parent = self, .group = root, .name = "demo", .activity = Activity::Running}},
         {150ms, procscope::ProcessReaped{1002, root, 0}},
         {200ms, procscope::ProcessReaped{root, self, 0}}});
    // The child ended before any look: it was only ever seen as a zombie.
    ASSERT_EQ(slices[1002].size(), 1u);
    EXPECT_EQ(slices[1002][0].first, "zombie");
    // The command was first seen, running, 100 ms in.
    ASSERT_EQ(slices[root].size(), 1u);
    EXPECT_EQ(slices[root][0].first, "running");
    EXPECT_NEAR(slices[root][0].second, 100e3, 1e3);
}

// A lock or a join and a wait for events are states of their own in the file, as
// on the screen: the picture draws each in its own colour.
TEST(RecordedStates, LockAndPollAreNamedAsOnTheScreen)
{
    auto slices = recorded_states(
        {{1ms, procscope::ProcessCreated{1002, root}},
         {10ms, procscope::ProcessSeen{.pid = root, .parent = self, .group = root, .name = "demo", .activity = Activity::Locked}},
         {10ms, procscope::ProcessSeen{.pid = 1002, .parent = root, .group = root, .name = "demo", .activity = Activity::Polling}},
         {50ms, procscope::ProcessReaped{1002, root, 0}},
         {60ms, procscope::ProcessReaped{root, self, 0}}});
    ASSERT_EQ(slices[root].size(), 1u);
    EXPECT_EQ(slices[root][0].first, "locked");
    ASSERT_EQ(slices[1002].size(), 1u);
    EXPECT_EQ(slices[1002][0].first, "polling");
}

// A sleep whose call could not be read is recorded as not known, as the screen
// and the log say it, not as blocked.
TEST(RecordedStates, AnUnreadableCallIsNamedUnknownAsOnTheScreen)
{
    auto slices = recorded_states(
        {{10ms, procscope::ProcessSeen{.pid = root, .parent = self, .group = root, .name = "demo", .activity = Activity::Unknown}},
         {60ms, procscope::ProcessReaped{root, self, 0}}});
    ASSERT_EQ(slices[root].size(), 1u);
    EXPECT_EQ(slices[root][0].first, "unknown");
}

// After an end, a reaping found only later by a look (the process gone from
// /proc) may have come at any moment since: the recording does not draw the
// process a zombie till then, but its state not known. One the kernel told when
// it happened leaves the zombie as it was.
TEST(RecordedStates, AReapingFoundLaterLeavesTheStateAfterTheEndNotKnown)
{
    const auto sleeping_then_ended = [](procscope::EventData reaping) {
        return recorded_states(
            {{1ms, procscope::ProcessCreated{1002, root}},
             {2ms, procscope::ProcessSeen{.pid = 1002, .parent = root, .group = root, .name = "demo", .activity = Activity::Sleeping}},
             {5ms, procscope::ProcessExited{1002, 0, root}},
             {40ms, std::move(reaping)},
             {60ms, procscope::ProcessReaped{root, self, 0}}})[1002];
    };
    const auto found = sleeping_then_ended(procscope::ProcessVanished{1002});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, "sleeping");
    EXPECT_EQ(found[1].first, "unknown");
    EXPECT_NEAR(found[1].second, 5e3, 1e3) << "from its end, the earliest the reaping can have been";
    const auto told = sleeping_then_ended(procscope::ProcessReaped{1002, root, 0});
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].first, "zombie");
}

// --- The probe --------------------------------------------------------------------------------

// A child of the test that sleeps, in as many threads as asked; killed and reaped
// however the test ends. One that is not dumpable has its /proc files owned by
// root, which keeps its system calls from other users' eyes.
class SleepingChild {
public:
    explicit SleepingChild(int threads = 1, bool dumpable = true) : pid_(fork())
    {
        if (pid_ == 0) {
            if (!dumpable)
                prctl(PR_SET_DUMPABLE, 0);
            const timespec long_sleep{.tv_sec = 60, .tv_nsec = 0};
            for (int i = 1; i < threads; ++i)
                std::thread([long_sleep] { nanosleep(&long_sleep, nullptr); }).detach();
            nanosleep(&long_sleep, nullptr);
            _exit(0);
        }
    }
    ~SleepingChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    pid_t pid() const { return pid_; }

    // Polls /proc until the child's state letter is state.
    bool reaches(char state) const
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (const auto stat = procfs::read_stat(pid_); stat && stat->state == state)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Polls /proc until the child has threads threads, each of them asleep.
    bool all_asleep(int threads) const
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto tids = procfs::list_threads(pid_);
            const bool asleep = std::ssize(tids) == threads && std::all_of(tids.begin(), tids.end(), [&](pid_t tid) {
                const auto stat = procfs::read_thread_stat(pid_, tid);
                return stat && stat->state == 'S';
            });
            if (asleep)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

private:
    pid_t pid_;
};

std::optional<Activity> looked_at(procscope::Probe& probe, pid_t pid)
{
    std::vector<Event> events;
    const pid_t pids[] = {pid};
    probe.look(pids, false, events);
    for (const auto& event : events) {
        if (const auto* seen = std::get_if<procscope::ProcessSeen>(&event.what))
            return seen->activity;
    }
    return std::nullopt;
}

// What the first look at pid that tells anything says it does, looking again
// until one does (for at most 10 s). A stop or a continue is seen in /proc a
// moment before the sleeper's CPU clock shows that it ran for it (in about one
// of twenty stops here), and a look that finds the clock unchanged tells nothing.
std::optional<Activity> first_told(procscope::Probe& probe, pid_t pid)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (const auto activity = looked_at(probe, pid))
            return activity;
        std::this_thread::yield();
    }
    return std::nullopt;
}

// Stopped, then continued: its sleep resumes as restart_syscall, and it sleeps
// again, not stopped.
TEST(Probe, AContinuedSleeperSleepsAgain)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    procscope::Probe probe(64, true);
    ASSERT_TRUE(child.reaches('S'));
    EXPECT_EQ(looked_at(probe, child.pid()), Activity::Sleeping);
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    ASSERT_TRUE(child.reaches('T'));
    EXPECT_EQ(first_told(probe, child.pid()), Activity::Stopped);
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    ASSERT_TRUE(child.reaches('S'));
    EXPECT_EQ(first_told(probe, child.pid()), Activity::Sleeping);
}

// What one probe's look at pid says it does, and what its threads do, in words;
// looked at from a child of the test that has dropped root's privileges, if the
// test has them, so that the child's /proc/PID/syscall is as closed to it as
// another user's process is. "readable" when that file opens all the same.
std::vector<std::string> looked_at_unprivileged(pid_t pid)
{
    int ends[2];
    if (pipe(ends) != 0)
        return {"pipe: " + std::string(std::strerror(errno))};
    posix::UniqueFd from_child(ends[0]);
    posix::UniqueFd to_parent(ends[1]);
    const pid_t looker = fork();
    if (looker < 0)
        return {"fork: " + std::string(std::strerror(errno))};
    if (looker == 0) {
        from_child.reset();
        const uid_t nobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                               setresuid(nobody, nobody, nobody) != 0))
            _exit(1);
        std::string words;
        if (procfs::read_syscall(pid)) {
            words = "readable\n";
        } else {
            procscope::Probe probe(64, false);
            std::vector<Event> events;
            const pid_t pids[] = {pid};
            probe.look(pids, false, events);
            for (const auto& event : events) {
                if (const auto* seen = std::get_if<procscope::ProcessSeen>(&event.what)) {
                    words += (seen->activity ? procscope::state_in_words(*seen->activity) : "not known") + "\n";
                    for (const auto& [activity, count] : seen->threads)
                        words += std::to_string(count) + " " + procscope::state_in_words(activity) + "\n";
                }
            }
        }
        _exit(posix::write_all(to_parent.get(), words) == 0 ? 0 : 1);
    }
    to_parent.reset();
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(from_child.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(looker, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"the looking child failed"};
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A sleeper whose system call cannot be read (another user's process, or a
// kernel without /proc/PID/syscall) is not said to be blocked: what it waits for
// is not known, and the words say so, for the process and for each thread.
struct UnreadableCallCase {
    std::string name;
    int threads = 1;
    std::vector<std::string> words; // the process's, then its threads' where it has more than one

    friend void PrintTo(const UnreadableCallCase& c, std::ostream* os) { *os << c.name; }
};

class UnreadableCall : public testing::TestWithParam<UnreadableCallCase> {};

TEST_P(UnreadableCall, IsNotKnownRatherThanBlocked)
{
    SleepingChild child(GetParam().threads, false);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.all_asleep(GetParam().threads));
    const auto words = looked_at_unprivileged(child.pid());
    if (words == std::vector<std::string>{"readable"})
        GTEST_SKIP() << "another user's /proc/PID/syscall opens here: nothing hides what a process waits in";
    EXPECT_EQ(words, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Procscope, UnreadableCall,
                         testing::Values(UnreadableCallCase{.name = "OneThread", .threads = 1, .words = {"unknown"}},
                                         UnreadableCallCase{.name = "ThreeThreads", .threads = 3,
                                                            .words = {"unknown", "3 unknown"}}),
                         [](const auto& info) { return info.param.name; });

// --- The sampler ------------------------------------------------------------------------------

// A command of the test's own for a sampler to follow: it makes `living`
// children that wait for the test, then `ended` children that end at once, the
// i-th with status i % 4, and waits for the test too, reaping none of them, so
// that each ended one stays a zombie. Once let go (or at the end of the test)
// its living children end, it reaps all and ends, and the test reaps it.
class Family {
public:
    Family(int living, int ended)
    {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0)
            return;
        ready_from_.reset(ready[0]);
        posix::UniqueFd ready_to(ready[1]);
        if (pipe(go) != 0)
            return;
        posix::UniqueFd go_from(go[0]);
        go_to_.reset(go[1]);
        pid_ = fork();
        if (pid_ != 0)
            return;
        ready_from_.reset();
        go_to_.reset();
        // Each waits until the test closes its end of go: end of file.
        const auto wait_for_the_test = [&] {
            char byte = 0;
            while (read(go_from.get(), &byte, 1) < 0 && errno == EINTR) {
            }
        };
        std::vector<pid_t> children;
        for (int i = 0; i < living + ended; ++i) {
            const pid_t child = fork();
            if (child < 0)
                break;
            if (child == 0) {
                if (i < living)
                    wait_for_the_test();
                _exit(i < living ? 0 : (i - living) % 4);
            }
            children.push_back(child);
        }
        // Sure to be zombies, none reaped yet.
        for (std::size_t i = static_cast<std::size_t>(living); i < children.size(); ++i) {
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(children[i]), &info, WEXITED | WNOWAIT);
        }
        const bool all_made = std::ssize(children) == living + ended;
        if (all_made)
            posix::write_all(ready_to.get(), "r");
        wait_for_the_test();
        for (const pid_t child : children)
            waitpid(child, nullptr, 0);
        _exit(all_made ? 0 : 1);
    }
    ~Family() { let_go(); }
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    pid_t pid() const { return pid_; }
    // Whether every child has been made and every ended one is a zombie.
    bool ready()
    {
        char byte = 0;
        ssize_t got = 0;
        while ((got = read(ready_from_.get(), &byte, 1)) < 0 && errno == EINTR) {
        }
        return got == 1;
    }
    // Ends the family and reaps it.
    void let_go()
    {
        go_to_.reset();
        if (pid_ > 0)
            waitpid(std::exchange(pid_, 0), nullptr, 0);
    }

private:
    posix::UniqueFd ready_from_;
    posix::UniqueFd go_to_;
    pid_t pid_ = -1;
};

struct FoundEndedCase {
    std::string name;
    int living = 0;
    int ended = 0;
    // The command and its living children; where no living child is new at the
    // look, the tracker counts each zombie as alive for the instant between the
    // creation and the end it is told in one go.
    std::size_t most_alive = 0;

    friend void PrintTo(const FoundEndedCase& c, std::ostream* os) { *os << c.name; }
};

class SamplerFindsEnded : public testing::TestWithParam<FoundEndedCase> {};

// Processes first seen already zombies are created and ended, with the status
// their zombies hold: none of them counts as alive beside the others.
TEST_P(SamplerFindsEnded, CountsThemCreatedAndEndedNotAlive)
{
    const auto& param = GetParam();
    Family family(param.living, param.ended);
    ASSERT_GT(family.pid(), 0);
    ASSERT_TRUE(family.ready());
    Tracker tracker(getpid());
    procscope::Sampler sampler(getpid(), family.pid(), 256);
    std::vector<Change> changes;
    tracker.started(family.pid(), "family", Clock::now(), changes);
    const auto sample = [&] {
        std::vector<Event> events;
        sampler.sample(tracker.pids(), events);
        for (const auto& event : events)
            tracker.apply(event, changes);
    };
    sample();
    const std::size_t made = 1 + static_cast<std::size_t>(param.living + param.ended);
    EXPECT_EQ(tracker.tally().created, made);
    EXPECT_EQ(tracker.tally().alive, 1u + static_cast<std::size_t>(param.living));
    EXPECT_EQ(tracker.tally().zombies, static_cast<std::size_t>(param.ended));
    EXPECT_EQ(tracker.tally().most_alive, param.most_alive);
    std::map<std::optional<int>, int> zombie_statuses;
    for (const auto& [pid, process] : tracker.processes()) {
        if (process.exited)
            ++zombie_statuses[process.exit_status];
    }
    std::map<std::optional<int>, int> expected;
    for (int i = 0; i < param.ended; ++i)
        ++expected[(i % 4) << 8];
    EXPECT_EQ(zombie_statuses, expected);

    // Reaped by their parent, which the test then reaps: all found gone.
    family.let_go();
    sample();
    EXPECT_EQ(tracker.tally().ended, made);
    EXPECT_EQ(tracker.tally().alive, 0u);
    EXPECT_EQ(tracker.tally().zombies, 0u);
    EXPECT_EQ(tracker.tally().most_alive, param.most_alive);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, SamplerFindsEnded,
    testing::Values(FoundEndedCase{.name = "OnlyZombies", .living = 0, .ended = 20, .most_alive = 2},
                    FoundEndedCase{.name = "ZombiesBesideLivingChildren", .living = 3, .ended = 22, .most_alive = 4}),
    [](const auto& info) { return info.param.name; });

} // namespace

namespace {

// A child blocked in a read of a pipe until the test writes to it: 's' makes it
// sleep (nanosleep) from then on, 'x' makes it end (a zombie until reaped).
// Made by fork, or, given a pid, by clone3 with that pid (which takes
// CAP_CHECKPOINT_RESTORE): pid() is -1 when that was refused, with errno.
class ReadingChild {
public:
    explicit ReadingChild(pid_t wanted = 0)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        posix::UniqueFd from_test(ends[0]);
        to_child_.reset(ends[1]);
        pid_ = wanted == 0 ? fork() : clone_with(wanted);
        if (pid_ == 0) {
            to_child_.reset();
            char what = 0;
            if (read(from_test.get(), &what, 1) == 1 && what == 's') {
                const timespec long_sleep{.tv_sec = 60, .tv_nsec = 0};
                nanosleep(&long_sleep, nullptr);
            }
            _exit(0);
        }
    }
    ~ReadingChild() { reap(); }
    ReadingChild(const ReadingChild&) = delete;
    ReadingChild& operator=(const ReadingChild&) = delete;

    pid_t pid() const { return pid_; }
    bool tell(char what) { return write(to_child_.get(), &what, 1) == 1; }
    // Kills the child (if it still runs) and reaps it: its pid is free then.
    void reap()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    static pid_t clone_with(pid_t pid)
    {
        clone_args args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
        args.set_tid_size = 1;
        return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
    }

    pid_t pid_ = -1;
    posix::UniqueFd to_child_;
};

// Polls /proc until the process's state letter is state and, for a sleep, its
// call is call.
bool reaches(pid_t pid, char state, long call = -1)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const auto stat = procfs::read_stat(pid);
        const auto syscall = call >= 0 ? procfs::read_syscall(pid) : std::nullopt;
        if (stat && stat->state == state && (call < 0 || (syscall && !syscall->running && syscall->number == call)))
            return true;
        std::this_thread::yield();
    }
    return false;
}

// What one look at pid found, in words: a state, "gone", or "nothing".
std::string look_in_words(procscope::Probe& probe, pid_t pid)
{
    std::vector<Event> events;
    const pid_t pids[] = {pid};
    probe.look(pids, false, events);
    std::string words;
    for (const auto& event : events) {
        if (const auto* seen = std::get_if<procscope::ProcessSeen>(&event.what))
            words += seen->activity ? std::string(procfs::to_string(*seen->activity)) : "not known";
        else if (std::get_if<procscope::ProcessVanished>(&event.what))
            words += "gone";
    }
    return words.empty() ? "nothing" : words;
}

} // namespace

// A process that has not run since the last look is not read again, but one
// that changed between two looks is shown as it is at the next look that tells
// anything (the next look for one that ran or ended; a stop may show in /proc a
// moment before the CPU clock it runs on moves), with its pidfd held or (past
// the descriptor budget) without; a look before it says nothing, never what the
// process did before.
struct ChangeBetweenLooksCase {
    std::string name;
    std::size_t fd_budget;
    char told;      // what the child is told after the first looks
    char state;     // the state letter it then reaches
    long call;      // and the call it sleeps in, -1 for none
    std::string seen; // what the first look that tells anything says

    friend void PrintTo(const ChangeBetweenLooksCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeChangeBetweenLooks : public testing::TestWithParam<ChangeBetweenLooksCase> {};

// Looks at the child, blocked in its read, twice (the second finds nothing new:
// it has not run since), then makes the change the case asks for and waits
// until /proc shows it.
void look_then_change(procscope::Probe& probe, ReadingChild& child, const ChangeBetweenLooksCase& c)
{
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(reaches(child.pid(), 'S', SYS_read));
    EXPECT_EQ(look_in_words(probe, child.pid()), "blocked");
    EXPECT_EQ(look_in_words(probe, child.pid()), "nothing");
    if (c.told == 'T')
        ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    else
        ASSERT_TRUE(child.tell(c.told));
    ASSERT_TRUE(reaches(child.pid(), c.state, c.call));
}

TEST_P(ProbeChangeBetweenLooks, IsShownAtTheNextLook)
{
    const auto& c = GetParam();
    ReadingChild child;
    procscope::Probe probe(c.fd_budget, false);
    ASSERT_NO_FATAL_FAILURE(look_then_change(probe, child, c));
    std::string told = "nothing";
    int looks = 0;
    for (const auto deadline = Clock::now() + 10s; told == "nothing" && Clock::now() < deadline; ++looks)
        told = look_in_words(probe, child.pid());
    EXPECT_EQ(told, c.seen) << "after " << looks << " looks";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeChangeBetweenLooks,
    testing::Values(ChangeBetweenLooksCase{"SleepsHeld", 64, 's', 'S', SYS_clock_nanosleep, "sleeping"},
                    ChangeBetweenLooksCase{"SleepsUnheld", 0, 's', 'S', SYS_clock_nanosleep, "sleeping"},
                    ChangeBetweenLooksCase{"StoppedHeld", 64, 'T', 'T', -1, "stopped"},
                    ChangeBetweenLooksCase{"StoppedUnheld", 0, 'T', 'T', -1, "stopped"},
                    ChangeBetweenLooksCase{"EndedHeld", 64, 'x', 'Z', -1, "zombie"},
                    ChangeBetweenLooksCase{"EndedUnheld", 0, 'x', 'Z', -1, "zombie"}),
    [](const auto& info) { return info.param.name; });

// The kernel can stop a process and leave its CPU clock where it was: the run
// that handled the signal too short to count (on this kind of machine about one
// SIGSTOP in a hundred, and then in one case in two the clock stayed still for
// good). An idle process's stat is still read every sixteenth look, so a stop
// or an end its clock does not show is told within sixteen looks, never left
// unseen. Here the clock never moves.
class ProbeStillClock : public testing::TestWithParam<ChangeBetweenLooksCase> {};

TEST_P(ProbeStillClock, ToldWithinSixteenLooks)
{
    const auto& c = GetParam();
    const auto still_clock = [](pid_t) -> std::optional<std::uint64_t> { return 1'000'000; };
    ReadingChild child;
    procscope::Probe probe(c.fd_budget, false, still_clock);
    ASSERT_NO_FATAL_FAILURE(look_then_change(probe, child, c));
    std::string told = "nothing";
    int looks = 0;
    while (told == "nothing" && looks < 16) {
        told = look_in_words(probe, child.pid());
        ++looks;
    }
    EXPECT_EQ(told, c.seen) << looks << " looks after the change";
    // Read again and found as it was, it is told nothing of.
    for (int look = 0; look < 32; ++look)
        EXPECT_EQ(look_in_words(probe, child.pid()), "nothing") << "look " << look << " after the change was told";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeStillClock,
    testing::Values(ChangeBetweenLooksCase{"Stopped", 64, 'T', 'T', -1, "stopped"},
                    ChangeBetweenLooksCase{"StoppedUnheld", 0, 'T', 'T', -1, "stopped"},
                    ChangeBetweenLooksCase{"Ended", 64, 'x', 'Z', -1, "zombie"}),
    [](const auto& info) { return info.param.name; });

// A look tells a process's CPU use since the look before: a full read with its
// resident memory, and a look that finds it not run since (no file read) in the
// look's one event of idle processes, once: after that, nothing until it runs.
// (No pidfd is held, so no look leaves the idle process out.)
TEST(ProbeCpuUse, IsToldFromLookToLookAndAnIdleProcessOnce)
{
    ReadingChild child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(reaches(child.pid(), 'S', SYS_read));
    procscope::Probe probe(0, false);
    struct Look {
        bool full = false;
        std::optional<procscope::CpuUse> use;
        std::optional<std::uint64_t> bytes;
        Clock::time_point before, after;
    };
    const auto look = [&] {
        std::vector<Event> events;
        const pid_t pids[] = {child.pid()};
        Look found;
        found.before = Clock::now();
        probe.look(pids, false, events);
        found.after = Clock::now();
        for (const auto& event : events) {
            if (const auto* seen = std::get_if<procscope::ProcessSeen>(&event.what)) {
                found.full = true;
                found.use = seen->cpu;
                found.bytes = seen->resident_bytes;
            } else if (const auto* unchanged = std::get_if<procscope::ProcessesUnchanged>(&event.what)) {
                for (const auto& [pid, use] : unchanged->idle)
                    if (pid == child.pid())
                        found.use = use;
            }
        }
        return found;
    };
    const Look first = look();
    EXPECT_TRUE(first.full);
    EXPECT_FALSE(first.use) << "one look gives no use";
    ASSERT_TRUE(first.bytes) << "its resident memory";
    EXPECT_GT(*first.bytes, 0u);
    const Look second = look();
    EXPECT_FALSE(second.full) << "not run since: no full read";
    ASSERT_TRUE(second.use) << "its use since the first look: none";
    EXPECT_EQ(second.use->to.used_ns, second.use->from.used_ns);
    EXPECT_GE(second.use->from.at, first.before);
    EXPECT_LE(second.use->from.at, first.after);
    EXPECT_GE(second.use->to.at, second.before);
    EXPECT_LE(second.use->to.at, second.after);
    const Look third = look();
    EXPECT_FALSE(third.full);
    EXPECT_FALSE(third.use) << "idle again: already told";
    ASSERT_TRUE(child.tell('s'));
    ASSERT_TRUE(reaches(child.pid(), 'S', SYS_clock_nanosleep));
    const Look fourth = look();
    EXPECT_TRUE(fourth.full);
    ASSERT_TRUE(fourth.use);
    EXPECT_GT(fourth.use->to.used_ns, fourth.use->from.used_ns) << "it ran to read the key and start its sleep";
    EXPECT_GE(fourth.use->from.at, third.before) << "since the look before, not the last one told";
    EXPECT_LE(fourth.use->from.at, third.after);
}

// Where no source reports ends, an idle process whose pidfd is held is left
// out of some looks (its CPU clock not read), but its pidfd is polled at every
// look: the look right after its end tells it, and its CPU use then spans the
// looks it was left out of.
TEST(ProbeLeftOut, AnIdleProcessIsLeftOutButNotItsEnd)
{
    ReadingChild child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(reaches(child.pid(), 'S', SYS_read));
    procscope::Probe probe(64, false);
    EXPECT_EQ(look_in_words(probe, child.pid()), "blocked");
    EXPECT_EQ(look_in_words(probe, child.pid()), "nothing"); // not run since
    EXPECT_EQ(look_in_words(probe, child.pid()), "nothing"); // left out
    ASSERT_TRUE(child.tell('x'));
    ASSERT_TRUE(reaches(child.pid(), 'Z'));
    EXPECT_EQ(look_in_words(probe, child.pid()), "zombie") << "the look right after its end";
    child.reap();
    EXPECT_EQ(look_in_words(probe, child.pid()), "gone");
}

// A process of two threads, one spinning and its main thread blocked in read:
// the look after the first names the spinning thread as the busiest, with the
// share it had between the two looks at its threads; the first look names none.
TEST(ProbeBusiestThread, IsTheThreadThatUsedMostCpuBetweenTwoLooks)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
    posix::UniqueFd from_test(ends[0]), to_child(ends[1]);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        to_child.reset();
        pthread_t spinner;
        const auto spin = [](void*) -> void* {
            volatile unsigned long n = 0;
            for (;;)
                n = n + 1;
        };
        if (pthread_create(&spinner, nullptr, spin, nullptr) != 0)
            _exit(2);
        char byte;
        (void)!read(from_test.get(), &byte, 1); // until the test closes its end
        _exit(0);
    }
    from_test.reset();
    // However the test ends, the child is killed and reaped.
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    // The spinner's clock ticks, once it is there.
    const auto spinner_ticks = [&]() -> std::optional<std::pair<pid_t, std::uint64_t>> {
        for (const pid_t tid : procfs::list_threads(child))
            if (tid != child)
                if (const auto stat = procfs::read_thread_stat(child, tid))
                    return std::pair(tid, stat->cpu_ticks);
        return std::nullopt;
    };
    const auto ticks_reach = [&](std::uint64_t ticks) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (const auto now = spinner_ticks(); now && now->second >= ticks)
                return true;
            std::this_thread::yield();
        }
        return false;
    };
    ASSERT_TRUE(ticks_reach(1)) << "the spinner did not run";
    procscope::Probe probe(64, false);
    const auto busiest = [&] {
        std::vector<Event> events;
        const pid_t pids[] = {child};
        probe.look(pids, false, events);
        std::optional<procscope::BusiestThread> found;
        for (const auto& event : events)
            if (const auto* seen = std::get_if<procscope::ProcessSeen>(&event.what))
                found = seen->busiest_thread;
        return found;
    };
    EXPECT_FALSE(busiest()) << "a first look at the threads has nothing to measure from";
    const auto before = spinner_ticks();
    ASSERT_TRUE(before && ticks_reach(before->second + 3)) << "the spinner stopped";
    const auto second = busiest();
    ASSERT_TRUE(second) << "no busiest thread at the second look";
    EXPECT_EQ(second->tid, before->first);
    EXPECT_GT(second->share, 0.0);
    EXPECT_LE(second->share, 1.5) << "one thread on one CPU";
    EXPECT_GT(second->interval, Clock::duration::zero());
}

// A process that ends and is reaped, and whose pid is given to a new process
// before the next look, is told gone at that look, not taken for the new one;
// the look after that is the new one's first. With its pidfd held, the pidfd
// says so; without one, its start time does (the new one is made a clock tick
// later at least).
class ProbePidReused : public testing::TestWithParam<std::size_t> {};

TEST_P(ProbePidReused, TheOldProcessIsGoneAndTheNewOneSeenAfresh)
{
    procscope::Probe probe(GetParam(), false);
    ReadingChild old_one;
    ASSERT_GT(old_one.pid(), 0);
    const pid_t pid = old_one.pid();
    ASSERT_TRUE(reaches(pid, 'S', SYS_read));
    EXPECT_EQ(look_in_words(probe, pid), "blocked");
    const auto old_start = procfs::read_stat(pid);
    ASSERT_TRUE(old_start);
    old_one.reap();
    // A clock tick after the old one's start, so that the start times differ.
    const auto ticks_now = [] {
        timespec boot{};
        clock_gettime(CLOCK_BOOTTIME, &boot);
        return (boot.tv_sec * 1'000'000'000LL + boot.tv_nsec) / (1'000'000'000LL / sysconf(_SC_CLK_TCK));
    };
    const auto deadline = Clock::now() + 10s;
    while (ticks_now() <= static_cast<long long>(old_start->start_time) + 1 && Clock::now() < deadline)
        std::this_thread::yield();
    ReadingChild new_one(pid);
    if (new_one.pid() < 0 && (errno == EPERM || errno == ENOSYS))
        GTEST_SKIP() << "clone3 with a chosen pid is refused here: " << std::strerror(errno);
    ASSERT_EQ(new_one.pid(), pid) << std::strerror(errno);
    ASSERT_TRUE(reaches(pid, 'S', SYS_read));
    EXPECT_EQ(look_in_words(probe, pid), "gone");
    EXPECT_EQ(look_in_words(probe, pid), "blocked");
}

INSTANTIATE_TEST_SUITE_P(Budgets, ProbePidReused, testing::Values(std::size_t{64}, std::size_t{0}),
                         [](const auto& info) { return info.param == 0 ? "Unheld" : "Held"; });

// A grandchild of the test, blocked reading a pipe, whose parent ends when the
// test says so: the test is the child subreaper meanwhile, so the grandchild is
// then the test's own, as an orphan of a run is procscope's. Every process it
// made is ended and reaped when it goes.
class Orphan {
public:
    Orphan()
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int told[2];
        int hold[2];
        int parent_go[2];
        if (pipe(told) != 0 || pipe(hold) != 0 || pipe(parent_go) != 0)
            return;
        posix::UniqueFd told_from(told[0]);
        posix::UniqueFd told_to(told[1]);
        posix::UniqueFd hold_from(hold[0]);
        hold_.reset(hold[1]);
        posix::UniqueFd go_from(parent_go[0]);
        parent_go_.reset(parent_go[1]);
        parent_ = fork();
        if (parent_ != 0) {
            told_ = std::move(told_from);
            return;
        }
        hold_.reset();
        parent_go_.reset();
        const pid_t child = fork();
        if (child == 0) {
            char byte = 0;
            while (read(hold_from.get(), &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(3);
        }
        const bool told_it = child > 0 && write(told_to.get(), &child, sizeof child) == sizeof child;
        char byte = 0;
        while (read(go_from.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(told_it ? 0 : 1);
    }
    ~Orphan()
    {
        end_parent();
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;

    // The grandchild, once its parent has told it: -1 if it was not made.
    pid_t child()
    {
        if (child_ == 0 && parent_ > 0) {
            child_ = -1;
            pid_t pid = 0;
            for (ssize_t got; (got = read(told_.get(), &pid, sizeof pid)) != 0;) {
                if (got == static_cast<ssize_t>(sizeof pid)) {
                    child_ = pid;
                    break;
                }
                if (got < 0 && errno != EINTR)
                    break;
            }
        }
        return child_;
    }
    // The grandchild's parent ends and is reaped: the grandchild is the test's.
    void end_parent()
    {
        parent_go_.reset();
        if (parent_ > 0)
            waitpid(std::exchange(parent_, 0), nullptr, 0);
    }
    // The grandchild's parent ends, and the test waits (10 s at most) until /proc
    // shows the grandchild taken over by the test.
    bool hand_child_over()
    {
        end_parent();
        const auto adopted = [&] {
            const auto stat = procfs::read_stat(child_);
            return stat && stat->ppid == getpid();
        };
        const auto deadline = Clock::now() + 10s;
        while (!adopted() && Clock::now() < deadline)
            std::this_thread::yield();
        return adopted();
    }
    // The grandchild ends (with status 3) and stays a zombie until reaped.
    bool end_child()
    {
        hold_.reset();
        siginfo_t info{};
        return child_ > 0 && waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT) == 0;
    }
    bool reap_child() { return child_ > 0 && waitpid(std::exchange(child_, 0), nullptr, 0) > 0; }

private:
    posix::UniqueFd told_;
    posix::UniqueFd hold_;
    posix::UniqueFd parent_go_;
    pid_t parent_ = -1;
    pid_t child_ = 0;
};

// The look at the children of a process that ended reads where each stands now,
// even one idle so long that the samples leave it out; a zombie's CPU time is
// read through the probe's own file, and none is given for a process that lives
// or is gone.
TEST(ProbeParents, AnIdleOrphansNewParentIsReadAndItsEndSeen)
{
    Orphan family;
    const pid_t child = family.child();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(reaches(child, 'S', SYS_read));
    procscope::Probe probe(64, true);
    EXPECT_EQ(looked_at(probe, child), Activity::Blocked);
    // Idle since: this look tells nothing new, and the next one leaves it out.
    EXPECT_EQ(looked_at(probe, child), std::nullopt);
    ASSERT_TRUE(family.hand_child_over());

    const pid_t pids[] = {child};
    std::vector<Event> events;
    probe.look_at_parents(pids, events);
    ASSERT_EQ(events.size(), 1u);
    const auto* moved = std::get_if<procscope::ParentChanged>(&events[0].what);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->pid, child);
    EXPECT_EQ(moved->parent, getpid());
    EXPECT_EQ(probe.cpu_at_end(child), std::nullopt) << "it lives";

    ASSERT_TRUE(family.end_child());
    const auto zombie = procfs::read_stat(child);
    ASSERT_TRUE(zombie && zombie->state == 'Z');
    EXPECT_EQ(probe.cpu_at_end(child), zombie->cpu_ticks);
    ASSERT_TRUE(family.reap_child());
    EXPECT_EQ(probe.cpu_at_end(child), std::nullopt) << "it is gone";
    events.clear();
    probe.look_at_parents(pids, events);
    ASSERT_EQ(events.size(), 1u);
    const auto* gone = std::get_if<procscope::ProcessVanished>(&events[0].what);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->pid, child);
}

// A child of the test that ends when told (its pipe closed), reaped by the test.
// One left behind by a failed assertion is killed and reaped, and is a failure.
class HeldChild {
public:
    HeldChild()
    {
        int hold[2];
        if (pipe(hold) != 0)
            return;
        posix::UniqueFd from(hold[0]);
        hold_.reset(hold[1]);
        pid_ = fork();
        if (pid_ == 0) {
            hold_.reset();
            char byte = 0;
            while (read(from.get(), &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
    }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    ~HeldChild()
    {
        if (pid_ <= 0 || reaped_)
            return;
        ADD_FAILURE() << "child " << pid_ << " was left to the test's end";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Ends it, and waits until it is a zombie.
    bool end()
    {
        hold_.reset();
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
    }
    bool reap()
    {
        reaped_ = waitpid(pid_, nullptr, 0) == pid_;
        return reaped_;
    }
    // Whether another wait of this process's reaped it (it is no child of ours now).
    bool reaped_elsewhere()
    {
        siginfo_t info{};
        reaped_ = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
        return reaped_;
    }

private:
    pid_t pid_ = -1;
    posix::UniqueFd hold_;
    bool reaped_ = false;
};

std::vector<pid_t> reaped_pids(const std::vector<Event>& events)
{
    std::vector<pid_t> pids;
    for (const auto& event : events) {
        if (const auto* reaped = std::get_if<procscope::ProcessReaped>(&event.what))
            pids.push_back(reaped->pid);
    }
    return pids;
}

// A watch asked to time ends, and a child of the test for it to watch.
class ReapWatchEnds : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        watch_ = procscope::ReapWatch::open(64, why);
        if (!watch_)
            GTEST_SKIP() << why;
        watch_->time_ends();
        ASSERT_GT(child_.pid(), 0) << std::strerror(errno);
    }

    // Reaps the child, and checks that the watch's quiet reads say a reaping
    // waits (however often they are made, the wait before them is no quiet
    // moment) and that the next read tells it.
    void expect_reaping_told(const char* what)
    {
        ASSERT_TRUE(child_.reap());
        EXPECT_FALSE(watch_->note_quiet()) << what;
        EXPECT_FALSE(watch_->note_quiet()) << what << ": a second quiet read before it is told";
        std::vector<Event> out;
        watch_->read(out);
        EXPECT_EQ(reaped_pids(out), std::vector<pid_t>{child_.pid()}) << what;
        EXPECT_TRUE(watch_->note_quiet()) << what << ": told, nothing waits";
    }

    std::unique_ptr<procscope::ReapWatch> watch_;
    HeldChild child_;
};

// The watch notes when it first saw a process ended, and the last quiet read
// before that: the end lies between the two. The quiet reads the observer makes
// before it waits take the end from the kernel (it is told once) and must keep
// it, and the reaping after it, for the source that asks.
TEST_F(ReapWatchEnds, LieBetweenTheLastQuietReadAndTheirSight)
{
    auto& watch = watch_;
    auto& child = child_;
    watch->watch(child.pid());
    watch->note_quiet();
    const auto before_end = Clock::now();
    ASSERT_TRUE(child.end()) << std::strerror(errno);
    const auto ended_by = Clock::now();
    watch->note_quiet(); // takes the end, as the observer's wait would
    std::vector<Event> out;
    watch->read(out);
    EXPECT_TRUE(out.empty()) << "it is a zombie, not reaped";
    const auto seen = watch->take_end_seen(child.pid());
    ASSERT_TRUE(seen.has_value()) << "the end was lost";
    EXPECT_LE(seen->not_before, before_end);
    EXPECT_GT(seen->not_before, before_end - 1s) << "the quiet read before the end is known";
    EXPECT_GE(seen->at, ended_by);
    EXPECT_EQ(watch->take_end_seen(child.pid()), std::nullopt) << "taken once";
    expect_reaping_told("the reaping after the end is told");
}

// The source asked for an end the watch had not seen yet (its report came
// first): the watch keeps no later sight of it, which would be taken for the end
// of another process given the pid, and still tells the reaping.
TEST_F(ReapWatchEnds, AskedForBeforeTheirSightAreNotKeptForLater)
{
    auto& watch = watch_;
    auto& child = child_;
    watch->watch(child.pid());
    watch->note_quiet();
    ASSERT_TRUE(child.end()) << std::strerror(errno);
    EXPECT_EQ(watch->take_end_seen(child.pid()), std::nullopt) << "asked before the watch read it";
    std::vector<Event> out;
    watch->note_quiet();
    watch->read(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(watch->take_end_seen(child.pid()), std::nullopt) << "no sight kept after it was asked for";
    expect_reaping_told("the reaping is still told");
}

// A process already ended when the watch took it: no read found it running,
// so the watch knows nothing of when it ended; and a watch not asked to time
// ends tells reapings alone.
TEST_F(ReapWatchEnds, AreNotBoundedFromBelowWhenSeenAtTheFirstRead)
{
    auto& timed = watch_;
    auto& child = child_;
    std::string why;
    const auto plain = procscope::ReapWatch::open(64, why);
    ASSERT_TRUE(plain) << why;
    timed->note_quiet();
    ASSERT_TRUE(child.end()) << std::strerror(errno);
    timed->watch(child.pid());
    plain->watch(child.pid());
    std::vector<Event> out;
    timed->read(out);
    plain->read(out);
    EXPECT_TRUE(out.empty());
    const auto seen = timed->take_end_seen(child.pid());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->not_before, Clock::time_point{});
    EXPECT_EQ(plain->take_end_seen(child.pid()), std::nullopt);
    ASSERT_TRUE(child.reap());
    timed->read(out);
    plain->read(out);
    EXPECT_EQ(reaped_pids(out), (std::vector<pid_t>{child.pid(), child.pid()}));
}

// The watch reads a watched process's parent through its pidfd, as /proc shows
// it: before and after its parent ends (a reaper takes it over), and while it
// is a zombie; nothing for a process reaped since, or not watched.
TEST(ReapWatchParents, AreReadAsProcShowsThem)
{
    std::string why;
    const auto watch = procscope::ReapWatch::open(64, why);
    if (!watch)
        GTEST_SKIP() << why;
    Orphan family;
    const pid_t child = family.child();
    ASSERT_GT(child, 0);
    const auto first = procfs::read_stat(child);
    ASSERT_TRUE(first.has_value());
    watch->watch(child);
    ASSERT_TRUE(watch->watching(child));
    const auto by_pidfd = watch->parent_of(child);
    if (!by_pidfd)
        GTEST_SKIP() << "this kernel tells no parent through a pidfd (PIDFD_GET_INFO is Linux 6.13)";
    EXPECT_EQ(*by_pidfd, first->ppid);
    EXPECT_NE(*by_pidfd, getpid());

    ASSERT_TRUE(family.hand_child_over());
    EXPECT_EQ(watch->parent_of(child), std::optional<pid_t>(getpid())) << "taken over by the test";

    ASSERT_TRUE(family.end_child());
    EXPECT_EQ(watch->parent_of(child), std::optional<pid_t>(getpid())) << "a zombie";
    ASSERT_TRUE(family.reap_child());
    EXPECT_EQ(watch->parent_of(child), std::nullopt) << "reaped";
    EXPECT_EQ(watch->parent_of(getpid()), std::nullopt) << "not watched";
}

// A report of an end, as the kernel's connector sends it, stamped at.
std::vector<char> end_report(pid_t pid, int status, pid_t parent, Clock::time_point at)
{
    proc_event event{};
    event.what = proc_event::PROC_EVENT_EXIT;
    event.timestamp_ns = static_cast<__u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    event.event_data.exit.process_pid = pid;
    event.event_data.exit.process_tgid = pid;
    event.event_data.exit.exit_code = static_cast<__u32>(status);
    event.event_data.exit.parent_pid = parent;
    event.event_data.exit.parent_tgid = parent;
    std::vector<char> bytes(NLMSG_SPACE(sizeof(cn_msg) + sizeof event));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(sizeof(cn_msg) + sizeof event));
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof event;
    std::memcpy(message->data, &event, sizeof event);
    return bytes;
}

struct LateReportCase {
    std::string name;
    Clock::duration stamp_after_sight{}; // when the report is stamped, from the watch's sight of the end

    friend void PrintTo(const LateReportCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectorEndReports : public testing::TestWithParam<LateReportCase> {};

// The kernel stamps its report of an end after the process became a zombie: a
// task held off the processor between the two gets a report stamped later than
// the watch saw the end. Such an end is timed by the watch, between its last
// quiet read and its sight of the end; one stamped before that sight keeps its
// stamp. The reports are written to the source's socket here, for a real child
// the watch sees end.
TEST_P(ConnectorEndReports, AreTimedNoLaterThanTheWatchSawTheEnd)
{
    std::string why;
    const auto watch = procscope::ReapWatch::open(64, why);
    if (!watch)
        GTEST_SKIP() << why;
    watch->time_ends();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    posix::UniqueFd to_source(pair[1]);
    // procscope's pid is another's here, so the source takes the child for no child of its own.
    procscope::ConnectorSource source(getppid(), 64, posix::UniqueFd(pair[0]));
    source.watch_reapings(watch.get());
    HeldChild child;
    ASSERT_GT(child.pid(), 0) << std::strerror(errno);
    const pid_t run[] = {child.pid()};
    source.follow(run);
    watch->note_quiet();
    const auto before_end = Clock::now();
    ASSERT_TRUE(child.end()) << std::strerror(errno);
    std::vector<Event> out;
    watch->read(out); // the observer's read of the watch, before the report comes
    ASSERT_TRUE(out.empty());
    const auto sight = Clock::now();

    const auto stamp = sight + GetParam().stamp_after_sight;
    const auto report = end_report(child.pid(), 3 << 8, getpid(), stamp);
    ASSERT_EQ(send(to_source.get(), report.data(), report.size(), 0), static_cast<ssize_t>(report.size()));
    source.look_at({}, out);
    ASSERT_EQ(out.size(), 1u);
    const auto* exited = std::get_if<procscope::ProcessExited>(&out[0].what);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->pid, child.pid());
    EXPECT_EQ(exited->status, 3 << 8);
    if (stamp > sight) {
        EXPECT_LE(out[0].at, sight) << "a late report's stamp is kept";
        ASSERT_TRUE(exited->not_before.has_value());
        EXPECT_LE(*exited->not_before, before_end);
    } else {
        EXPECT_EQ(out[0].at, stamp);
        EXPECT_EQ(exited->not_before, std::nullopt);
    }
    EXPECT_TRUE(child.reap());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectorEndReports,
                         testing::Values(LateReportCase{"StampedLate", 3ms}, LateReportCase{"StampedBeforeTheSight", -1ms}),
                         [](const auto& info) { return info.param.name; });

// The kernel signals a parent before it reports its child's end, so the read
// or sample that takes the report of an end of procscope's own child reaps it: it
// does not wait for the observer to take the SIGCHLD (on a loaded machine that
// came tens of milliseconds later, and the command was shown a zombie of
// procscope's meanwhile). Its end is told with the CPU time its zombie shows,
// read before that reaping, though no look at it came before (no file of it was
// kept open to read it by). Here the test is procscope, and the child its command.
struct OwnEndTaking {
    std::string name;
    void (*take)(procscope::ConnectorSource&, std::vector<Event>&);

    friend void PrintTo(const OwnEndTaking& c, std::ostream* os) { *os << c.name; }
};

class ConnectorOwnChildren : public testing::TestWithParam<OwnEndTaking> {};

TEST_P(ConnectorOwnChildren, AreReapedWhereTheirEndIsTaken)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    posix::UniqueFd to_source(pair[1]);
    procscope::ConnectorSource source(getpid(), 64, posix::UniqueFd(pair[0]));
    HeldChild child;
    ASSERT_GT(child.pid(), 0) << std::strerror(errno);
    const pid_t run[] = {child.pid()};
    source.follow(run);
    std::vector<Event> out;
    source.read(out, 64); // the first read waits for children, as after a SIGCHLD
    ASSERT_TRUE(out.empty());

    ASSERT_TRUE(child.end()) << std::strerror(errno);
    const auto zombie = procfs::read_stat(child.pid());
    ASSERT_TRUE(zombie && zombie->state == 'Z');
    const auto report = end_report(child.pid(), 0, getpid(), Clock::now());
    ASSERT_EQ(send(to_source.get(), report.data(), report.size(), 0), static_cast<ssize_t>(report.size()));
    GetParam().take(source, out);
    ASSERT_EQ(out.size(), 2u);
    const auto* exited = std::get_if<procscope::ProcessExited>(&out[0].what);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->cpu_ticks, std::optional<std::uint64_t>(zombie->cpu_ticks));
    const auto* reaped = std::get_if<procscope::ProcessReaped>(&out[1].what);
    ASSERT_NE(reaped, nullptr) << "the end was read, and the child left a zombie";
    EXPECT_EQ(reaped->pid, child.pid());
    EXPECT_TRUE(child.reaped_elsewhere());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ConnectorOwnChildren,
    testing::Values(OwnEndTaking{"Read", [](auto& source, auto& out) { source.read(out, 64); }},
                    OwnEndTaking{"Sample", [](auto& source, auto& out) { source.sample({}, out); }}),
    [](const auto& info) { return info.param.name; });

// Whether a tracer's wait that took a tracee's end reaped it is told by what
// the tracer's reaped children used: a wait that hands a traced grandchild on
// to its parent adds nothing, one that reaps the tracer's own child adds. (Its
// parent may reap it and end the moment the wait hands it over, and then looks
// like a parent that ended before and left it to the tracer.)
TEST(PtraceReapings, OnlyAWaitThatReapsAddsToWhatReapedChildrenUsed)
{
    int go[2];
    ASSERT_EQ(pipe(go), 0) << std::strerror(errno);
    posix::UniqueFd go_from(go[0]);
    posix::UniqueFd go_to(go[1]);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0) << std::strerror(errno);
    if (parent == 0) {
        go_to.reset();
        char byte = 0;
        while (read(go_from.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        _exit(child > 0 && waitpid(child, nullptr, 0) == child ? 0 : 1);
    }
    go_from.reset();
    const bool seized = ptrace(PTRACE_SEIZE, parent, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEFORK)) == 0;
    const int seize_error = errno;
    ASSERT_EQ(write(go_to.get(), "g", 1), 1);
    if (!seized) {
        EXPECT_EQ(waitpid(parent, nullptr, 0), parent);
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(seize_error);
    }
    pid_t grandchild = 0;
    std::optional<bool> handing_on_added;
    std::optional<bool> reaping_added;
    std::optional<int> parent_status;
    const auto deadline = Clock::now() + 20s;
    while (!parent_status && Clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOWAIT | WNOHANG | __WALL) != 0 || info.si_pid == 0) {
            std::this_thread::yield(); // nothing reported yet
            continue;
        }
        const pid_t pid = info.si_pid;
        const auto before = procscope::ptrace_tasks::reaped_children_usage();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, __WALL), pid) << std::strerror(errno);
        const bool added = procscope::ptrace_tasks::reaped_children_usage() != before;
        if (WIFSTOPPED(status)) {
            if (status >> 16 == PTRACE_EVENT_FORK) {
                unsigned long made = 0;
                ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &made);
                grandchild = static_cast<pid_t>(made);
            }
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else if (pid == grandchild) {
            handing_on_added = added;
        } else if (pid == parent) {
            reaping_added = added;
            parent_status = status;
        }
    }
    if (!parent_status) {
        kill(parent, SIGKILL);
        while (waitpid(-1, nullptr, __WALL) > 0) {
        }
        FAIL() << "the traced parent did not end within 20 s";
    }
    EXPECT_TRUE(WIFEXITED(*parent_status) && WEXITSTATUS(*parent_status) == 0) << "it reaped its child itself";
    EXPECT_EQ(handing_on_added, false) << "the wait that took the grandchild's end handed it on";
    EXPECT_EQ(reaping_added, true) << "the wait that took the parent's end reaped it";
}

struct ReapCase {
    std::string name;
    int children = 0;
    bool one_reported = false; // the last child is named as reported ended
    bool stranger = false;     // a process that is not the test's child is named too

    friend void PrintTo(const ReapCase& c, std::ostream* os) { *os << c.name; }
};

class ReapChildren : public testing::TestWithParam<ReapCase> {};

// The children named as ended are reaped first, by their pids; every other one
// that has ended is reaped after them, and the test is then said to have none
// left. A named process that is not its child changes nothing.
TEST_P(ReapChildren, TakesThoseNamedFirstThenEveryOther)
{
    const auto& c = GetParam();
    std::vector<pid_t> made;
    for (int i = 0; i < c.children; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0)
            _exit(10 + i);
        made.push_back(pid);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << std::strerror(errno);
    }
    std::vector<pid_t> named;
    if (c.stranger)
        named.push_back(getppid());
    if (c.one_reported)
        named.push_back(made.back());
    std::vector<Event> out;
    EXPECT_EQ(procscope::reap_children(getpid(), out, 64, named), procscope::Pending::NoChildren);
    std::vector<std::pair<pid_t, int>> reaped;
    for (const auto& event : out) {
        const auto* one = std::get_if<procscope::ProcessReaped>(&event.what);
        EXPECT_NE(one, nullptr);
        if (one == nullptr)
            continue;
        EXPECT_EQ(one->reaper, getpid());
        reaped.emplace_back(one->pid, one->status ? WEXITSTATUS(*one->status) : -1);
    }
    // Whatever the reaping left is reaped here, and is a failure.
    int left = 0;
    while (waitpid(-1, nullptr, 0) > 0)
        ++left;
    EXPECT_EQ(left, 0) << "children left unreaped";
    ASSERT_EQ(reaped.size(), made.size());
    if (c.one_reported) {
        EXPECT_EQ(reaped.front().first, made.back());
    }
    std::sort(reaped.begin(), reaped.end());
    for (int i = 0; i < c.children; ++i)
        EXPECT_EQ(reaped[static_cast<std::size_t>(i)], std::make_pair(made[static_cast<std::size_t>(i)], 10 + i));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReapChildren,
                         testing::Values(ReapCase{"NoneNamed", 3, false, false}, ReapCase{"OneNamed", 3, true, false},
                                         ReapCase{"AStrangerNamed", 3, false, true},
                                         ReapCase{"OneAndAStrangerNamed", 3, true, true}),
                         [](const auto& info) { return info.param.name; });

// --- Keys as the terminal sends them ---------------------------------------------------------

// What follows the Esc of a key's sequence, read as xterm sends keys: the key
// and its modifiers (1 + Shift 1 + Alt 2 + Ctrl 4 in the modifier parameter),
// or nothing for a sequence that is no key the pane can encode.
struct SequenceCase {
    std::string name;
    std::u32string rest; // after the Esc
    std::optional<procscope::CommandKey> key;
};

class KeySequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(KeySequence, IsReadAsXtermSendsIt)
{
    const auto read = procscope::key_of_sequence(GetParam().rest);
    ASSERT_EQ(read.has_value(), GetParam().key.has_value());
    if (read) {
        EXPECT_EQ(read->key, GetParam().key->key);
        EXPECT_EQ(read->modifier, GetParam().key->modifier);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeySequence,
    testing::Values(
        SequenceCase{"CtrlLeft", U"[1;5D", procscope::CommandKey{VTERM_KEY_LEFT, VTERM_MOD_CTRL}},
        SequenceCase{"ShiftUp", U"[1;2A", procscope::CommandKey{VTERM_KEY_UP, VTERM_MOD_SHIFT}},
        SequenceCase{"CtrlShiftRight", U"[1;6C",
                     procscope::CommandKey{VTERM_KEY_RIGHT,
                                           static_cast<VTermModifier>(VTERM_MOD_CTRL | VTERM_MOD_SHIFT)}},
        SequenceCase{"AltHome", U"[1;3H", procscope::CommandKey{VTERM_KEY_HOME, VTERM_MOD_ALT}},
        SequenceCase{"ShiftF5", U"[15;2~", procscope::CommandKey{static_cast<VTermKey>(VTERM_KEY_FUNCTION(5)), VTERM_MOD_SHIFT}},
        SequenceCase{"F1", U"OP", procscope::CommandKey{static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)), VTERM_MOD_NONE}},
        SequenceCase{"HomeAsTmuxSendsIt", U"[1~", procscope::CommandKey{VTERM_KEY_HOME, VTERM_MOD_NONE}},
        SequenceCase{"ShiftTab", U"[Z", procscope::CommandKey{VTERM_KEY_TAB, VTERM_MOD_SHIFT}},
        // Meta (modifier parameter above 8) has no VTermModifier: passed on as it came.
        SequenceCase{"MetaLeft", U"[1;9D", std::nullopt},
        SequenceCase{"NotAKey", U"[?25h", std::nullopt},
        SequenceCase{"Nothing", U"", std::nullopt}),
    [](const auto& info) { return info.param.name; });
