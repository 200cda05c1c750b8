// SPDX-License-Identifier: MIT
// The run's start as its first facts: a command that cannot be run never becomes
// a process of the run; one that runs is told once, named after what procscope
// ran; and a report that it runs its program, read before its start was known,
// is kept. Each case starts a real command on a pty of its own, followed by the
// sampler (which any user may use), and reaps it.
#include "display/displays.h"
#include "posix/pty.h"
#include "procfs/procfs.h"
#include "run_start.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procscope::Clock;
using procscope::Event;

// A display that keeps what it was told of the run's start.
class Starts final : public procscope::Display {
public:
    explicit Starts(std::vector<procscope::RunInfo>& runs) : runs_(runs) {}
    void started(const procscope::RunInfo& run) override { runs_.push_back(run); }
    void output(std::string_view) override {}
    void changed(const procscope::Change&) override {}
    void refresh(const procscope::Tracker&) override {}
    void finish(const procscope::Tracker&, const std::vector<std::string>&) override {}
    std::string name() const override { return "the starts"; }

private:
    std::vector<procscope::RunInfo>& runs_;
};

class RunStarting : public testing::Test {
protected:
    RunStarting()
    {
        displays_.add(std::make_unique<Starts>(runs_));
        sigprocmask(SIG_SETMASK, nullptr, &inherited_.mask);
        getrlimit(RLIMIT_NOFILE, &inherited_.open_files);
    }
    ~RunStarting() override
    {
        // The command is ended here (a sleep), and every child the test made is
        // reaped: the command, and nothing else.
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        int reaped = 0;
        while (waitpid(-1, nullptr, 0) > 0)
            ++reaped;
        EXPECT_EQ(errno, ECHILD);
        EXPECT_LE(reaped, 1);
    }

    // Starts the command; pid_ is then the test's only child.
    procscope::Following start(const std::vector<std::string>& command)
    {
        auto following = start_.start_command(command, procscope::EventsChoice::Sample, getpid(), pty_.slave.get(),
                                              inherited_);
        const auto children = procfs::children(getpid());
        EXPECT_EQ(children.size(), 1u);
        pid_ = children.empty() ? -1 : children.front();
        return following;
    }
    // Waits for the exec's outcome, then lets the start see it.
    void await_outcome()
    {
        pollfd fd{start_.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&fd, 1, 10'000), 1) << "the exec's outcome did not come";
        start_.note();
    }

    posix::Pty pty_ = posix::open_pty({.nonblocking_master = true});
    procscope::Inheritance inherited_;
    procscope::Tracker tracker_{getpid()};
    procscope::Displays displays_;
    std::vector<procscope::RunInfo> runs_;
    procscope::RunStart start_{tracker_, displays_, Clock::now()};
    pid_t pid_ = -1; // the command
};

TEST_F(RunStarting, ACommandThatCannotBeRunNeverBecomesAProcessOfTheRun)
{
    const auto following = start({"/nonexistent/program"});
    await_outcome();
    EXPECT_EQ(start_.launch_error(), ENOENT);
    std::vector<Event> events{{Clock::now(), procscope::ProcessSeen{.pid = pid_, .parent = getpid(), .name = "x"}}};
    start_.admit(events);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(tracker_.processes().empty());
}

TEST_F(RunStarting, ACommandThatRunsIsToldOnceNamedAfterWhatWasRun)
{
    const auto following = start({"/bin/sleep", "30"});
    await_outcome();
    start_.note();
    ASSERT_EQ(runs_.size(), 1u);
    const pid_t pid = runs_.front().root;
    EXPECT_EQ(pid, pid_);
    EXPECT_EQ(start_.launch_error(), std::nullopt);
    EXPECT_EQ(runs_.front().command, (std::vector<std::string>{"/bin/sleep", "30"}));
    const auto* process = tracker_.find(pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, "sleep");
    EXPECT_EQ(process->cmdline, std::string("/bin/sleep\0" "30\0", 14));
}

TEST_F(RunStarting, AReportThatTheCommandRunsItsProgramIsKeptThoughItCameFirst)
{
    const auto following = start({"/bin/sleep", "30"});
    // Read at once, before the exec's outcome was looked for.
    std::vector<Event> events{{Clock::now(), procscope::ProgramRun{.pid = pid_, .name = "sleep"}}};
    start_.admit(events);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(runs_.size(), 1u);
}

} // namespace
