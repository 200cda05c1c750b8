// The log writer against a fixed tracker state: a canned run fed to it as the
// observer feeds a display, its text read back and parsed as a reader of the log
// would; and the displays' drain at the end of a run, against a reader the test
// plays.
#include "display/displays.h"
#include "display/log_writer.h"
#include "posix/unique_fd.h"
#include "tracker.h"

#include "procscope_log.h"
#include "scratch.h"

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
