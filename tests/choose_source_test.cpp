// SPDX-License-Identifier: MIT
// Which event source follows a run, for each choice, as root and as an ordinary
// user: the best one allowed, the one asked for, or a refusal that says why.
#include "events/choose_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

using procscope::EventsChoice;
using testing::HasSubstr;

// A child of the test that waits to be followed, as the command waits before its exec.
class Waiting {
public:
    Waiting() : pid_(fork())
    {
        if (pid_ == 0) {
            for (;;)
                pause();
        }
    }
    ~Waiting()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

procscope::SourceNeeds needs(EventsChoice choice)
{
    return {.choice = choice, .self = getpid(), .fd_budget = 64};
}

bool privileged()
{
    return geteuid() == 0;
}

TEST(SourceChoice, TheBestIsTheConnectorWhereAllowedAndElsePtraceSayingWhy)
{
    Waiting command;
    procscope::SourceChooser chooser(needs(EventsChoice::Best));
    const auto chosen = chooser.for_command(command.pid());
    ASSERT_TRUE(chosen.source);
    if (privileged()) {
        EXPECT_EQ(chosen.source->name(), "connector");
        EXPECT_EQ(chosen.why, "");
    } else {
        EXPECT_EQ(chosen.source->name(), "ptrace");
        EXPECT_THAT(chosen.why, HasSubstr("it needs CAP_NET_ADMIN"));
    }
    EXPECT_TRUE(chosen.source->exact());
}

TEST(SourceChoice, SamplingIsGivenWhenAskedFor)
{
    Waiting command;
    procscope::SourceChooser chooser(needs(EventsChoice::Sample));
    const auto chosen = chooser.for_command(command.pid());
    ASSERT_TRUE(chosen.source);
    EXPECT_EQ(chosen.source->name(), "sample");
    EXPECT_FALSE(chosen.source->exact());
    EXPECT_EQ(chosen.why, "");
}

TEST(SourceChoice, TheConnectorAskedForIsRefusedWithWhyWhereItMayNotBeUsed)
{
    Waiting command;
    if (privileged()) {
        procscope::SourceChooser chooser(needs(EventsChoice::Connector));
        EXPECT_EQ(chooser.for_command(command.pid()).source->name(), "connector");
        return;
    }
    procscope::SourceChooser chooser(needs(EventsChoice::Connector));
    try {
        chooser.for_command(command.pid());
        FAIL() << "another source was taken instead of the one asked for";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("cannot follow the run as asked"));
        EXPECT_THAT(error.what(), HasSubstr("CAP_NET_ADMIN"));
    }
}

TEST(SourceChoice, AnAttachedRunIsFoundWholeWithItsChildren)
{
    Waiting parent;
    procscope::SourceChooser chooser(needs(EventsChoice::Sample));
    // The test process itself, with its waiting child under it.
    const auto chosen = chooser.for_attached(getpid());
    ASSERT_FALSE(chosen.tree.empty());
    EXPECT_EQ(chosen.tree.front(), getpid());
    EXPECT_THAT(chosen.tree, testing::Contains(parent.pid()));
}

} // namespace
