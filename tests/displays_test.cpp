// The log writer against a fixed tracker state: a canned run fed to it as the
// observer feeds a display, its text read back and parsed as a reader of the log
// would.
#include "display/log_writer.h"
#include "tracker.h"

#include "procscope_log.h"
#include "scratch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// A log written to a file of the test's own, fed by a tracker of a run of "demo".
class Logged {
public:
    Logged()
        : fd_(::open(dir_.file("run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
          log_(fd_, t0_, dir_.file("run.log"))
    {
        std::vector<Change> changes;
        tracker_.started(root, "demo", t0_, changes, std::nullopt, std::string("demo\0--x\0", 9));
        log_.started({.command = {"demo", "--x"},
                      .root = root,
                      .source = {.name = "ptrace"},
                      .start = t0_,
                      .started_at = t0_});
    }
    ~Logged() { ::close(fd_); }

    // Applies the events, each at t0 + its offset, and hands the log every change.
    void feed(const std::vector<std::pair<Clock::duration, procscope::EventData>>& events)
    {
        for (const auto& [at, what] : events) {
            std::vector<Change> changes;
            tracker_.apply({t0_ + at, what}, changes);
            for (const auto& change : changes)
                log_.changed(change);
        }
    }
    procscope::LogWriter& log() { return log_; }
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
    procscope::LogWriter log_;
};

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

} // namespace
