// SPDX-License-Identifier: MIT
// The log writers (text and JSON Lines) against a fixed tracker state: a canned
// run fed to one as the observer feeds a display, its text read back and parsed
// as a reader of the log would; and the displays' drain at the end of a run,
// against a reader the test plays.
#include "display/displays.h"
#include "display/json_log_writer.h"
#include "display/log_writer.h"
#include "posix/out_queue.h"
#include "posix/unique_fd.h"
#include "sanitize.h"
#include "tracker.h"

#include "procscope_log.h"
#include "scratch.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procscope::Change;
using procscope::Clock;
using procscope::Event;
using procscope::Tracker;
using procfs::Activity;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr pid_t self = 1000; // procscope
constexpr pid_t root = 1001; // the command

// A log written to a file of the test's own, fed by a tracker of a run of "demo"
// (or, watched, of the process root found running with its child 1002).
template <class Writer>
class Fed {
public:
    explicit Fed(procscope::SourceFacts source = {.name = "ptrace"}, bool watched = false)
        : fd_(::open(dir_.file("run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
          log_(fd_, t0_, dir_.file("run.log"))
    {
        std::vector<Change> changes;
        if (watched) {
            // As a watch with -p books what it finds: all at the moment it starts.
            tracker_.started(root, "demo", t0_, changes, 1, std::string("demo\0", 5));
            tracker_.apply({t0_, procscope::ProcessCreated{1002, root, "demo", std::nullopt}}, changes);
        } else {
            tracker_.started(root, "demo", t0_, changes, std::nullopt, std::string("demo\0--x\0", 9));
        }
        log_.started({.command = watched ? std::vector<std::string>{} : std::vector<std::string>{"demo", "--x"},
                      .root = root,
                      .source = source,
                      .start = t0_,
                      .started_at = t0_});
        for (const auto& change : changes)
            log_.changed(change);
    }
    ~Fed() { ::close(fd_); }

    // Applies the events, each at t0 + its offset, and hands the log every change.
    // A reaping's earliest moment (not_before) is an offset from t0 too.
    void feed(std::vector<std::pair<Clock::duration, procscope::EventData>> events)
    {
        for (auto& [at, what] : events) {
            if (auto* reaped = std::get_if<procscope::ProcessReaped>(&what); reaped && reaped->not_before)
                reaped->not_before = t0_ + reaped->not_before->time_since_epoch();
            std::vector<Change> changes;
            tracker_.apply({t0_ + at, what}, changes);
            for (const auto& change : changes)
                log_.changed(change);
        }
    }
    Writer& log() { return log_; }
    Clock::time_point t0() const { return t0_; }
    const Tracker& tracker() const { return tracker_; }
    std::string text()
    {
        log_.flush();
        std::ifstream in(dir_.file("run.log"));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    const harness::ScratchDir dir_;
    const Clock::time_point t0_ = Clock::now();
    int fd_;
    Tracker tracker_{self};
    Writer log_;
};

using Logged = Fed<procscope::LogWriter>;

procscope::ProcessSeen seen(pid_t pid, pid_t parent, Activity activity)
{
    return {.pid = pid, .parent = parent, .group = root, .name = "demo", .activity = activity};
}

TEST(LogWriter, TellsARunInOrderWithItsTreeAndItsSummary)
{
    Logged run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}},
              {2ms, seen(root, self, Activity::Waiting)},
              {2ms, seen(1002, root, Activity::Paused)}});
    run.log().refresh(run.tracker());
    run.feed({{5ms, procscope::ProcessExited{1002, 3 << 8, root}},
              {6ms, procscope::ProcessReaped{1002, root, 3 << 8}}});
    run.log().finish(run.tracker(), {"processes created: 2", "zombies seen: 0"});
    ASSERT_EQ(run.log().write_error(), 0);
    const std::string text = run.text();
    const auto log = harness::parse_procscope_log(text);
    EXPECT_THAT(text, testing::StartsWith("[   0.000] started demo --x as 1001 (events: ptrace)\n"));
    EXPECT_THAT(log.events, ElementsAre("1002 demo: created by 1001", "1002 demo: ended with status 3 (its parent is 1001)",
                                        "1002 demo: ended with status 3, reaped by its parent 1001 at once (within "
                                        "1.0 ms of its end)"));
    ASSERT_EQ(log.trees.size(), 2u) << text << "the tree when it changed, and at the end";
    EXPECT_THAT(log.trees[0].rows, ElementsAre("1001 demo  waiting for a child", "  1002 demo  paused, reading input"));
    EXPECT_THAT(log.trees[1].rows, ElementsAre("1001 demo  waiting for a child"));
    EXPECT_EQ(log.summary.at("processes created"), "2");
    EXPECT_EQ(log.summary.at("zombies seen"), "0");
    EXPECT_TRUE(log.unknown.empty()) << text;
}

TEST(LogWriter, WritesATreeAtMostOnceASecondAndTheLastAtTheEnd)
{
    Logged run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}}, {2ms, seen(1002, root, Activity::Paused)}});
    run.log().refresh(run.tracker());
    run.feed({{3ms, procscope::ProcessCreated{1003, root}}, {4ms, seen(1003, root, Activity::Paused)}});
    run.log().refresh(run.tracker());
    EXPECT_EQ(harness::parse_procscope_log(run.text()).trees.size(), 1u) << run.text();
    run.log().finish(run.tracker(), {"processes created: 3"});
    const auto log = harness::parse_procscope_log(run.text());
    ASSERT_EQ(log.trees.size(), 2u) << run.text();
    EXPECT_THAT(log.trees[1].rows, testing::Contains("  1003 demo  paused, reading input"));
}

// The log's tree gives each row what its process uses, after its state: the
// share of a CPU between its last two looks, and its resident memory.
TEST(LogWriter, TreeRowsEndInWhatEachProcessUses)
{
    Logged run;
    const auto t = Clock::now();
    auto using_half = seen(1002, root, Activity::Running);
    using_half.cpu = procscope::CpuUse{{0, t}, {50'000'000, t + 100ms}};
    using_half.resident_bytes = 3 * 1024 * 1024 / 2;
    auto seen_once = seen(root, self, Activity::Waiting);
    seen_once.resident_bytes = 1024 * 1024;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}}, {2ms, seen_once}, {3ms, using_half}});
    run.log().refresh(run.tracker());
    const auto log = harness::parse_procscope_log(run.text());
    ASSERT_EQ(log.trees.size(), 1u) << run.text();
    EXPECT_THAT(log.trees[0].rows, ElementsAre("1001 demo  waiting for a child", "  1002 demo  running"));
    EXPECT_THAT(log.trees[0].resources, ElementsAre("mem 1.0 MiB", "cpu 50%  mem 1.5 MiB")) << run.text();
}

TEST(LogWriter, NeverStampsAnEntryBeforeTheOneAboveIt)
{
    // The kernel timed the second report earlier than the first was read.
    Logged run;
    run.feed({{30ms, procscope::ProcessCreated{1002, root}}, {10ms, procscope::ProcessCreated{1003, root}}});
    run.log().finish(run.tracker(), {});
    std::vector<std::string> stamps;
    std::istringstream lines(run.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("["))
            stamps.push_back(line.substr(0, line.find(']')));
    }
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << run.text();
}

TEST(LogWriter, WritesTheCommandsOutputAsText)
{
    Logged run;
    run.log().output("plain\r\n\x1b]0;title\x07red \x1b[31mword\x1b[0m\r\n");
    run.log().finish(run.tracker(), {});
    const std::string text = run.text();
    const auto log = harness::parse_procscope_log(text);
    EXPECT_THAT(log.output, testing::Contains("plain"));
    EXPECT_THAT(text, Not(HasSubstr("\x1b"))) << "a terminal's escape went into the log";
    EXPECT_THAT(text, Not(HasSubstr("\x07")));
    EXPECT_THAT(log.output, testing::Contains(HasSubstr("red word")));
}

// --- The JSON log ------------------------------------------------------------------

using nlohmann::json;
using JsonLogged = Fed<procscope::JsonLogWriter>;

// The keys every object of the JSON log has, whatever its kind.
const std::vector<std::string> fixed_keys = {"time",   "kind",   "pid",         "ppid",   "tid",    "name",
                                             "name_bytes", "argv", "argv_bytes", "status", "signal", "wait_status",
                                             "reaper", "source", "exact",       "earliest"};

// Every line of a JSON log parsed, as a script reads it: each must be one object
// with every fixed key.
std::vector<json> objects_of(const std::string& text)
{
    std::vector<json> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        json object;
        try {
            object = json::parse(line);
        } catch (const json::exception& error) {
            ADD_FAILURE() << "not JSON: " << error.what() << "\n" << line;
            continue;
        }
        if (!object.is_object()) {
            ADD_FAILURE() << "not an object: " << line;
            continue;
        }
        for (const auto& key : fixed_keys)
            EXPECT_TRUE(object.contains(key)) << "no " << key << " in " << line;
        objects.push_back(std::move(object));
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is cut";
    return objects;
}

// The objects of one kind.
std::vector<json> of_kind(const std::vector<json>& objects, const std::string& kind)
{
    std::vector<json> found;
    std::copy_if(objects.begin(), objects.end(), std::back_inserter(found),
                 [&](const json& object) { return object.at("kind") == kind; });
    return found;
}

// Bytes from their hex spelling.
std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST(JsonLog, TellsARunAsObjectsOfFactsAndASummaryOfNumbers)
{
    JsonLogged run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}},
              {2ms, procscope::ThreadCreated{1003, 1002}},
              {3ms, procscope::ProgramRun{1002, "worker", std::string("worker\0-n\0003\0", 12)}},
              {4ms, procscope::ThreadEnded{1003, 1002}},
              {5ms, procscope::ProcessExited{1002, 3 << 8, root}},
              {6ms, procscope::ProcessReaped{1002, root, 3 << 8}},
              {7ms, procscope::ProcessCreated{1004, root}},
              {8ms, procscope::ProcessExited{1004, SIGKILL, root}},
              {508ms, procscope::ProcessReaped{1004, root, SIGKILL}},
              {509ms, procscope::ProcessExited{root, 0, self}},
              {509ms, procscope::ProcessReaped{root, self, 0}}});
    run.log().finish(run.tracker(), {"processes created: 3"});
    ASSERT_EQ(run.log().write_error(), 0);
    const std::string text = run.text();
    const auto objects = objects_of(text);
    std::vector<std::string> kinds;
    for (const auto& object : objects)
        kinds.push_back(object.at("kind"));
    EXPECT_THAT(kinds, ElementsAre("start", "created", "created", "thread_created", "exec", "thread_ended", "exited",
                                   "reaped", "created", "exited", "reaped", "exited", "reaped", "history", "time",
                                   "summary"))
        << text;
    ASSERT_EQ(objects.size(), 16u) << text;

    const json& start = objects[0];
    EXPECT_EQ(start.at("version"), procscope::json_log_version);
    EXPECT_EQ(start.at("pid"), root);
    EXPECT_EQ(start.at("argv"), json({"demo", "--x"}));
    EXPECT_EQ(start.at("events"), "ptrace");
    EXPECT_EQ(start.at("watched"), false);
    EXPECT_EQ(objects[1].at("pid"), root) << "the command is created first, by procscope";
    EXPECT_EQ(objects[1].at("order"), 0);

    const json& created = objects[2];
    EXPECT_EQ(created.at("pid"), 1002);
    EXPECT_EQ(created.at("ppid"), root);
    EXPECT_EQ(created.at("name"), "demo") << "a fork runs its parent's program";
    EXPECT_EQ(created.at("argv"), nullptr) << "argv is told on exec";
    EXPECT_EQ(created.at("time"), 0.001);
    EXPECT_EQ(created.at("exact"), true);
    EXPECT_EQ(created.at("source"), "ptrace");
    EXPECT_EQ(objects[3].at("tid"), 1003);
    EXPECT_EQ(objects[3].at("pid"), 1002);

    const json& exec = objects[4];
    EXPECT_EQ(exec.at("name"), "worker");
    EXPECT_EQ(exec.at("argv"), json({"worker", "-n", "3"}));
    EXPECT_EQ(exec.at("argv_bytes"), nullptr) << "the words are the program's own bytes";

    const json& exited = objects[6];
    EXPECT_EQ(exited.at("status"), 3);
    EXPECT_EQ(exited.at("signal"), nullptr);
    EXPECT_EQ(exited.at("wait_status"), 3 << 8);
    EXPECT_EQ(exited.at("ppid"), root);
    const json& reaped = objects[7];
    EXPECT_EQ(reaped.at("reaper"), root);
    EXPECT_EQ(reaped.at("status"), 3);
    EXPECT_EQ(reaped.at("name"), "worker");
    EXPECT_EQ(reaped.at("zombie"), json({{"min", 0.001}, {"max", 0.001}, {"exact", true}}));

    const json& killed = objects[9];
    EXPECT_EQ(killed.at("signal"), SIGKILL);
    EXPECT_EQ(killed.at("status"), nullptr);
    EXPECT_EQ(objects[10].at("zombie").at("max"), 0.5);

    const json& summary = objects.back();
    EXPECT_EQ(summary.at("processes_created"), 3);
    EXPECT_EQ(summary.at("threads_created"), 1);
    EXPECT_EQ(summary.at("most_alive"), 2);
    EXPECT_EQ(summary.at("ended"), 3);
    EXPECT_EQ(summary.at("alive"), 0);
    EXPECT_EQ(summary.at("zombies_seen"), 1) << "1004 was a zombie for 500 ms";
    EXPECT_EQ(summary.at("zombies_exact"), true);
    EXPECT_EQ(summary.at("orphans_adopted"), 0);
    EXPECT_EQ(summary.at("status"), 0) << "the command's";
    EXPECT_EQ(summary.at("exact"), true);
    EXPECT_EQ(summary.at("found_running"), nullptr);
    EXPECT_EQ(summary.at("exit_statuses"),
              json::parse(R"([{"status":0,"signal":null,"wait_status":0,"processes":1},)"
                          R"({"status":null,"signal":9,"wait_status":9,"processes":1},)"
                          R"({"status":3,"signal":null,"wait_status":768,"processes":1}])"));
    EXPECT_TRUE(summary.at("cpu_seconds").is_number());
}

// How each reaping is bounded: what the JSON gives as exact, and what only
// within bounds, as the tracker knows it.
struct ReapingCase {
    std::string name;
    std::vector<std::pair<Clock::duration, procscope::EventData>> events; // about 1002, a child of the command
    bool exact;
    std::string source;
    json earliest; // seconds after the start
    json zombie;   // min, max, exact
};

class JsonLogReapings : public testing::TestWithParam<ReapingCase> {};

TEST_P(JsonLogReapings, AreExactOnlyWhereTheyWereToldWhenTheyHappened)
{
    const auto& param = GetParam();
    JsonLogged run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}}});
    run.feed(param.events);
    const auto reaped = of_kind(objects_of(run.text()), "reaped");
    ASSERT_EQ(reaped.size(), 1u) << run.text();
    EXPECT_EQ(reaped[0].at("exact"), param.exact) << reaped[0];
    EXPECT_EQ(reaped[0].at("source"), param.source) << reaped[0];
    EXPECT_EQ(reaped[0].at("earliest"), param.earliest) << reaped[0];
    EXPECT_EQ(reaped[0].at("zombie"), param.zombie) << reaped[0];
    EXPECT_EQ(reaped[0].at("time"), 0.3) << "the latest it can have been";
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, JsonLogReapings,
    testing::Values(
        ReapingCase{.name = "ToldWhenItHappened",
                    .events = {{100ms, procscope::ProcessExited{1002, 0, root}},
                               {300ms, procscope::ProcessReaped{1002, root, 0}}},
                    .exact = true,
                    .source = "ptrace",
                    .earliest = 0.3,
                    .zombie = {{"min", 0.2}, {"max", 0.2}, {"exact", true}}},
        // A pidfd's hang-up (which tells no reaper: its parent) read late:
        // between procscope's last look at it and this one.
        ReapingCase{.name = "ReadLate",
                    .events = {{100ms, procscope::ProcessExited{1002, 0, root}},
                               {300ms, procscope::ProcessReaped{1002, 0, 0, Clock::time_point(250ms)}}},
                    .exact = false,
                    .source = "ptrace",
                    .earliest = 0.25,
                    .zombie = {{"min", 0.15}, {"max", 0.2}, {"exact", false}}},
        // Found gone from /proc: reaped at the latest now, after its end.
        ReapingCase{.name = "FoundByALook",
                    .events = {{100ms, procscope::ProcessExited{1002, 0, root}},
                               {300ms, procscope::ProcessVanished{1002}}},
                    .exact = false,
                    .source = "look",
                    .earliest = 0.1,
                    .zombie = {{"min", 0.0}, {"max", 0.2}, {"exact", false}}},
        // Its end was found by a look: it may have been a zombie long before.
        ReapingCase{.name = "EndFoundByALook",
                    .events = {{100ms, procscope::ProcessExited{1002, 0, root, true}},
                               {300ms, procscope::ProcessReaped{1002, root, 0}}},
                    .exact = true,
                    .source = "ptrace",
                    .earliest = 0.3,
                    .zombie = {{"min", 0.2}, {"max", nullptr}, {"exact", false}}},
        ReapingCase{.name = "EndNotSeen",
                    .events = {{300ms, procscope::ProcessReaped{1002, root, std::nullopt}}},
                    .exact = true,
                    .source = "ptrace",
                    .earliest = 0.3,
                    .zombie = nullptr}),
    [](const auto& info) { return info.param.name; });

// Names a program can choose, each meant to break a reader: the text log's own
// words, quotes and braces, control characters that act on a terminal, and bytes
// that are no UTF-8. Each stays one object on one line, its name shown as every
// display shows it and its bytes kept exactly.
struct HostileNameCase {
    std::string name;
    std::string bytes;
};

class JsonLogHostileNames : public testing::TestWithParam<HostileNameCase> {};

TEST_P(JsonLogHostileNames, StayInTheirFieldsWithTheirBytesKept)
{
    const std::string& bytes = GetParam().bytes;
    JsonLogged run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}},
              {2ms, procscope::ProgramRun{1002, bytes, bytes + '\0' + bytes + '\0'}},
              {3ms, procscope::ProcessExited{1002, 0, root}},
              {4ms, procscope::ProcessReaped{1002, root, 0}}});
    run.log().output(bytes + "\r\n");
    run.log().finish(run.tracker(), {"processes created: 2"});
    const std::string text = run.text();
    for (const char c : text)
        ASSERT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
            << "a raw control byte in the log: " << testing::PrintToString(text);
    const auto objects = objects_of(text);
    std::vector<std::string> kinds;
    for (const auto& object : objects) {
        if (object.at("kind") != "output")
            kinds.push_back(object.at("kind"));
    }
    ASSERT_THAT(kinds, ElementsAre("start", "created", "created", "exec", "exited", "reaped", "history", "time", "summary"))
        << text;
    const bool shown_as_is = procscope::printable(bytes) == bytes;
    for (const char* kind : {"exec", "exited", "reaped"}) {
        const auto found = of_kind(objects, kind);
        ASSERT_EQ(found.size(), 1u) << kind;
        EXPECT_EQ(found[0].at("name"), procscope::printable(bytes)) << found[0];
        if (shown_as_is) {
            EXPECT_EQ(found[0].at("name_bytes"), nullptr) << found[0];
        } else {
            EXPECT_EQ(from_hex(found[0].at("name_bytes")), bytes) << found[0];
        }
    }
    const json exec = of_kind(objects, "exec").at(0);
    EXPECT_EQ(exec.at("argv"), json({procscope::printable(bytes), procscope::printable(bytes)}));
    if (!shown_as_is) {
        EXPECT_EQ(from_hex(exec.at("argv_bytes").at(1)), bytes) << exec;
    }
    std::string output;
    for (const auto& line : of_kind(objects, "output"))
        output += line.at("text").get<std::string>();
    if (shown_as_is) {
        EXPECT_EQ(output, bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, JsonLogHostileNames,
    testing::Values(HostileNameCase{"TheTextLogsOwnWords", "x: ended with"},
                    HostileNameCase{"QuotesAndBraces", "a\"}{\\\"b"},
                    HostileNameCase{"TerminalControls", "\x1b]0;pwned\x07\x1b[31m\n"},
                    HostileNameCase{"InvalidUtf8", "\xff\xfe\xc3("},
                    HostileNameCase{"C1AsUtf8AndABidiOverride", "\xc2\x9b" "2J\u202e"}),
    [](const auto& info) { return info.param.name; });

// A process watched with -p: what was found running was created before the
// watch, when is not known; what is created after is told as it happens.
TEST(JsonLog, TellsWhatAWatchFoundRunningAsNotExact)
{
    JsonLogged run({.name = "connector"}, true);
    run.feed({{5ms, procscope::ProcessCreated{1003, 1002}}});
    run.log().finish(run.tracker(), {"processes created: 3"});
    const auto objects = objects_of(run.text());
    const auto created = of_kind(objects, "created");
    ASSERT_EQ(created.size(), 3u) << run.text();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(created[i].at("found_running"), true) << created[i];
        EXPECT_EQ(created[i].at("exact"), false) << created[i];
        EXPECT_EQ(created[i].at("earliest"), nullptr) << created[i];
        EXPECT_EQ(created[i].at("source"), "look") << created[i];
    }
    EXPECT_EQ(created[2].at("found_running"), false);
    EXPECT_EQ(created[2].at("exact"), true);
    EXPECT_EQ(created[2].at("source"), "connector");
    EXPECT_EQ(objects.front().at("watched"), true);
    EXPECT_EQ(objects.front().at("argv"), nullptr);
    EXPECT_EQ(objects.back().at("found_running"), 2);
    EXPECT_EQ(objects.back().at("processes_created"), 3);
    EXPECT_EQ(objects.back().at("status"), nullptr) << "no command of procscope's";
}

// A run watched by samples: nothing is timed when it happened, and the counts are
// not exact.
TEST(JsonLog, ASampledRunIsNotExact)
{
    JsonLogged run({.name = "sample", .exact = false});
    run.feed({{100ms, procscope::ProcessCreated{1002, root, "demo", std::nullopt}},
              {200ms, procscope::ProcessExited{1002, 0, root, true}}});
    run.log().finish(run.tracker(), {"processes created: 2"});
    const auto objects = objects_of(run.text());
    for (const char* kind : {"created", "exited"}) {
        for (const auto& object : of_kind(objects, kind)) {
            EXPECT_EQ(object.at("exact"), false) << object;
            EXPECT_EQ(object.at("earliest"), nullptr) << object;
        }
    }
    EXPECT_EQ(objects.back().at("exact"), false);
    EXPECT_EQ(objects.back().at("zombies_exact"), false);
}

// Once the command has ended while processes of the run live on, once.
TEST(JsonLog, TellsOnceWhatTheCommandLeftBehind)
{
    JsonLogged run;
    run.feed({{1ms, procscope::ProcessCreated{1002, root}},
              {2ms, procscope::ProcessExited{root, 7 << 8, self}},
              {3ms, procscope::ProcessReaped{root, self, 7 << 8}}});
    run.log().refresh(run.tracker());
    run.log().refresh(run.tracker());
    const auto left = of_kind(objects_of(run.text()), "left_behind");
    ASSERT_EQ(left.size(), 1u) << run.text();
    EXPECT_EQ(left[0].at("status"), 7);
    EXPECT_EQ(left[0].at("alive"), 1);
}

TEST(JsonLog, WritesTheCommandsOutputLinesAsText)
{
    JsonLogged run;
    run.log().output("plain\r\n\x1b]0;title\x07red \x1b[31mword\x1b[0m\r\nno newline");
    run.log().finish(run.tracker(), {});
    std::vector<std::string> lines;
    for (const auto& object : of_kind(objects_of(run.text()), "output"))
        lines.push_back(object.at("text"));
    EXPECT_THAT(lines, ElementsAre("plain", "red word", "no newline"));
}

} // namespace

// The displays' drain at the end of a run: a log on a pipe whose reader the test
// plays, with far more written than the pipe holds.
class Draining : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
        reader_.reset(fds[0]);
        writer_.reset(fds[1]);
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
        wake_.reset(fds[0]);
        wake_writer_.reset(fds[1]);
        auto log = std::make_unique<procscope::LogWriter>(writer_.get(), Clock::now());
        log_ = log.get();
        displays_.add(std::move(log));
        log_->output(std::string(written, 'x') + "\n"); // the pipe takes 64 KiB of it
        ASSERT_GT(log_->waiting(), 0u);
    }

    // Runs the drain beside the test; if it has not returned by the deadline the
    // test reads the pipe dry so that it can, and fails.
    std::optional<procscope::Displays::Failure> drain(bool ending, std::function<bool()> stopping,
                                                      const std::function<void()>& meanwhile = [] {})
    {
        auto done = std::async(std::launch::async, [&] { return displays_.drain(200ms, ending, wake_.get(), stopping); });
        meanwhile();
        if (done.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the drain did not return";
            while (done.wait_for(10ms) != std::future_status::ready)
                read_some();
        }
        return done.get();
    }
    // What the reader takes now.
    std::size_t read_some()
    {
        char buffer[65536];
        const ssize_t got = ::read(reader_.get(), buffer, sizeof buffer);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

    static constexpr std::size_t written = 1 << 20;
    posix::UniqueFd reader_, writer_, wake_, wake_writer_;
    procscope::Displays displays_;
    procscope::LogWriter* log_ = nullptr;
};

TEST_F(Draining, WaitsForASlowReaderToTakeEverything)
{
    std::string taken;
    const auto failure = drain(false, [] { return false; }, [&] {
        // A reader that takes a little at a time, as a pager does, up to the
        // line's end.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!taken.ends_with("x\n") && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{reader_.get(), POLLIN, 0};
            char buffer[4096];
            if (::poll(&fd, 1, 100) > 0)
                taken.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reader_.get(), buffer, sizeof buffer))));
        }
    });
    EXPECT_FALSE(failure.has_value());
    EXPECT_EQ(log_->waiting(), 0u);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 'x'), static_cast<std::ptrdiff_t>(written));
}

TEST_F(Draining, AReaderThatTakesNothingIsGivenUpAfterTheGraceOnceTheRunIsEnding)
{
    const auto failure = drain(true, [] { return true; });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error, ETIMEDOUT);
    EXPECT_EQ(failure->unwritten, log_->waiting());
    EXPECT_GT(failure->unwritten, 0u);
}

TEST_F(Draining, ARequestToStopWhileItWaitsBeginsTheGrace)
{
    int asked = 0;
    const auto failure = drain(false, [&] {
        ++asked;
        char byte;
        while (::read(wake_.get(), &byte, 1) == 1) {
        }
        return true;
    }, [&] { ASSERT_EQ(::write(wake_writer_.get(), "!", 1), 1); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error, ETIMEDOUT);
    EXPECT_EQ(asked, 1);
}

TEST_F(Draining, AReaderThatWentAwayEndsItAtOnce)
{
    // As in procscope, a write to a pipe without a reader fails with EPIPE
    // rather than killing the writer.
    struct sigaction ignore {}, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    reader_.reset();
    const auto failure = drain(false, [] { return false; });
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error, EPIPE);
    EXPECT_EQ(failure->name, "the log");
}

// --- The queue of bytes for a slow reader ---------------------------------------------------

// A reader that takes a little at a time gets every byte once, in the order sent,
// however the sends and its reads fall (the queue drops taken bytes from its front
// only now and then, which a slip in the count would show as bytes lost, doubled
// or out of order).
TEST(OutQueue, AReaderTakingALittleAtATimeGetsEveryByteInOrder)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    posix::UniqueFd reader(fds[0]), writer(fds[1]);
    posix::OutQueue queue(writer.get());
    std::string sent, taken;
    const auto take = [&](std::size_t most) {
        char buffer[65536];
        const ssize_t got = ::read(reader.get(), buffer, std::min(most, sizeof buffer));
        if (got > 0)
            taken.append(buffer, static_cast<std::size_t>(got));
    };
    for (int piece = 0; piece < 3000; ++piece) {
        std::string bytes = std::to_string(piece) + ":" + std::string(static_cast<std::size_t>(piece % 700), 'a' + piece % 26) + "\n";
        sent += bytes;
        queue.send(bytes);
        if (piece % 5 == 0) {
            take(static_cast<std::size_t>(1 + piece * 37 % 900));
            queue.flush();
        }
    }
    ASSERT_GT(queue.waiting(), std::size_t{1} << 16) << "the reader kept up: nothing was kept for it";
    while (queue.waiting() > 0 || taken.size() < sent.size()) {
        const auto before = taken.size();
        take(4096);
        queue.flush();
        ASSERT_TRUE(taken.size() > before || queue.waiting() == 0) << "the queue stopped giving bytes";
    }
    EXPECT_EQ(queue.error(), 0);
    EXPECT_TRUE(taken == sent) << "taken " << taken.size() << " bytes of " << sent.size() << ", not the same";
}

// Held pieces (the log lines of one turn of the observer) reach the reader at
// the next flush, in one write; a chunk's worth held is written at once.
TEST(OutQueue, HeldBytesWaitForTheFlushUpToAChunk)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    posix::UniqueFd reader(fds[0]), writer(fds[1]);
    posix::OutQueue queue(writer.get());
    char buffer[1 << 17];
    for (int line = 0; line < 10; ++line)
        queue.hold("line " + std::to_string(line) + "\n");
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), -1) << "a held line was written before the flush";
    EXPECT_EQ(queue.waiting(), 70u);
    queue.flush();
    ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 70);
    EXPECT_EQ(std::string_view(buffer, 14), "line 0\nline 1\n");
    EXPECT_EQ(queue.waiting(), 0u);

    const std::string chunk(std::size_t{1} << 15, 'x');
    queue.hold(chunk);
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), -1);
    queue.hold(chunk);
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), static_cast<ssize_t>(2 * chunk.size()))
        << "a chunk held waited for the flush";
}

TEST(OutQueue, AReaderThatWentAwayEndsItAndDropsWhatWasQueued)
{
    struct sigaction ignore {}, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    posix::UniqueFd reader(fds[0]), writer(fds[1]);
    posix::OutQueue queue(writer.get());
    queue.send(std::string(1 << 20, 'x')); // the pipe takes 64 KiB of it
    EXPECT_GT(queue.waiting(), 0u);
    reader.reset();
    queue.flush();
    queue.send("more");
    ::sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(queue.error(), EPIPE);
    EXPECT_EQ(queue.waiting(), 0u);
}

