// SPDX-License-Identifier: MIT
// The harness itself: how it starts runs and how it accounts for their processes.
#include "run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <system_error>

namespace {

using harness::Input;
using harness::Output;
using harness::DemoRun;

bool session_is_empty(pid_t session)
{
    for (const pid_t pid : procfs::list_pids()) {
        // A process may end between the listing and this read; without a stat it counts as gone.
        const auto stat = procfs::read_stat(pid);
        if (stat && stat->session == session)
            return false;
    }
    return true;
}

TEST(Harness, LeftoverProcessesFailTheTestAndAreKilled)
{
    // Static because EXPECT_NONFATAL_FAILURE runs its statement in a function of its own, which
    // cannot use the test's local variables.
    static pid_t session = 0;
    // The run goes out of scope with its four processes still alive, so its teardown reports the
    // failure inside the macro, where it is expected.
    EXPECT_NONFATAL_FAILURE(
        {
            DemoRun run(harness::demo_path("cleavequad"));
            ASSERT_TRUE(run.wait_settled(4));
            session = run.leader();
        },
        "still there");
    // Still 0 if the run never settled, and then there is no session to look for.
    ASSERT_GT(session, 0);
    EXPECT_TRUE(session_is_empty(session)) << "teardown left processes of session " << session;
}

TEST(Harness, RunThatDoesNotEndIsReportedWithItsProcesses)
{
    static pid_t session = 0;
    // The macro accepts exactly one failure: the 50 ms timeout must be it, and the teardown that
    // follows must not add another.
    EXPECT_NONFATAL_FAILURE(
        {
            DemoRun run(harness::demo_path("cleavepair"));
            ASSERT_TRUE(run.wait_settled(2));
            session = run.leader();
            EXPECT_TRUE(run.ends_within(std::chrono::milliseconds(50)));
        },
        "paused");
    EXPECT_TRUE(session_is_empty(session));
}

TEST(Harness, ProgramThatCannotStartIsAnError)
{
    try {
        DemoRun run("/nonexistent/program");
        FAIL() << "no error for a missing program";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/program"), std::string::npos) << error.what();
    }
}

TEST(Harness, EachRunHasASessionOfItsOwn)
{
    DemoRun run(harness::demo_path("cleavepair"), {.input = Input::Terminal, .output = Output::Pipe});
    const auto settled = run.wait_settled(2);
    ASSERT_TRUE(settled);
    for (const auto& p : *settled) {
        EXPECT_EQ(p.stat.session, run.leader());
        EXPECT_NE(p.stat.session, getsid(0));
    }
    // One newline for each of the two processes, which otherwise stay paused.
    run.type("\n\n");
    ASSERT_TRUE(run.ends_within());
}

} // namespace
