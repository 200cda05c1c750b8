// SPDX-License-Identifier: MIT
// The /proc parsers, on fixed texts in the kernel's formats.
#include "procfs/procfs.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using procfs::Activity;

// Feeds literal stat and syscall lines to the parsers and compares the results with values that
// can be counted off the text by position, so a field read one place off shows as a wrong number.
// Two tests ask the reading functions about the test process itself and compare with what system
// calls report. The parameterized test at the end parses no text: it fills a SyscallState by hand
// and checks the Activity it maps to.
TEST(ParseStat, ReadsTheFieldsAfterTheLastParenthesis)
{
    // A command name may hold spaces and parentheses of its own.
    const auto stat = procfs::parse_stat(
        "4242 (odd) name (x)) S 17 4242 4242 34816 4242 4194560 120 0 0 0 7 3 0 0 20 0 11 0 987654 "
        "2539520 260 18446744073709551615 1 1 0 0 0 0 0 65536 0 0 0 0 17 3 0 0 0 0 0\n");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->pid, 4242);
    EXPECT_EQ(stat->name, "odd) name (x)");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->ppid, 17);
    EXPECT_EQ(stat->pgrp, 4242);
    EXPECT_EQ(stat->session, 4242);
    EXPECT_EQ(stat->terminal, 34816u);
    EXPECT_EQ(stat->terminal_group, 4242);
    EXPECT_EQ(stat->threads, 11);
    EXPECT_EQ(stat->start_time, 987654u);
    EXPECT_EQ(stat->resident_pages, 260u) << "field 24, after the virtual size in bytes";
    // The text stops at field 44, short of field 52, where the kernel puts the exit status.
    EXPECT_FALSE(stat->exit_status) << "a live process has no exit status";
    // Signal n is bit n - 1 of the mask: SIGCHLD is 17 and 65536 is 1 << 16. The two checks after
    // this one catch a shift that is off by one.
    EXPECT_TRUE(stat->ignores(SIGCHLD)) << "field 33, bit 16";
    EXPECT_FALSE(stat->ignores(SIGCHLD - 1));
    EXPECT_FALSE(stat->ignores(SIGCHLD + 1));
}

TEST(ParseStat, ReadsTheExitStatusOfAZombie)
{
    const auto stat = procfs::parse_stat(
        "77 (cleavechain) Z 76 70 70 0 -1 4228108 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0 18446744073709551615 "
        "0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 256\n");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'Z');
    ASSERT_TRUE(stat->exit_status);
    // The last number is field 52. A wait status holds the exit code in its second byte, so 1 << 8
    // gives 256.
    EXPECT_EQ(*stat->exit_status, 256) << "exit(1) as a wait status";
}

TEST(ParseStat, RejectsTruncatedOrMalformedText)
{
    EXPECT_FALSE(procfs::parse_stat(""));
    // The name is never closed, so there is no last parenthesis to count fields from.
    EXPECT_FALSE(procfs::parse_stat("12 (name"));
    EXPECT_FALSE(procfs::parse_stat("12 (name) S 1 12"));
    EXPECT_FALSE(procfs::parse_stat("x (name) S 1 12 12 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 5"));
}

TEST(ParseStat, ReadsThisProcess)
{
    const auto stat = procfs::read_stat(getpid());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->pid, getpid());
    EXPECT_EQ(stat->ppid, getppid());
    EXPECT_EQ(stat->session, getsid(0));
    // The process is on a CPU reading its own stat file, so it can't appear as sleeping.
    EXPECT_EQ(stat->state, 'R');
    EXPECT_GE(stat->threads, 1);
}

TEST(ParseSyscall, ReadsRunningBlockedAndCalls)
{
    const auto running = procfs::parse_syscall("running\n");
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->running);

    // Blocked outside a system call: after -1 come only the stack pointer and program counter,
    // with no arguments.
    const auto no_call = procfs::parse_syscall("-1 0x7ffd3c1e4a30 0x7f1a2b3c4d5e\n");
    ASSERT_TRUE(no_call);
    EXPECT_FALSE(no_call->running);
    EXPECT_EQ(no_call->number, -1);

    const auto read = procfs::parse_syscall("0 0x0 0x55d1c0a2b2a0 0x400 0x0 0x0 0x0 0x7ffd 0x7f12\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->number, 0);
    EXPECT_EQ(read->args[0], 0u);
    EXPECT_EQ(read->args[2], 0x400u);

    EXPECT_FALSE(procfs::parse_syscall("0 0x0 zz"));
    EXPECT_FALSE(procfs::parse_syscall(""));
}

TEST(ReadThreadGroup, NamesTheProcessOfEachThread)
{
    EXPECT_EQ(procfs::read_thread_group(getpid()), getpid());
    std::promise<pid_t> tid;
    std::promise<void> done;
    // The thread waits on done so that its /proc entry still exists when the test reads it.
    std::thread thread([&] {
        tid.set_value(gettid());
        done.get_future().wait();
    });
    const pid_t other = tid.get_future().get();
    EXPECT_NE(other, getpid());
    EXPECT_EQ(procfs::read_thread_group(other), getpid());
    // This must come before the join, which would otherwise wait for ever on a thread still
    // waiting for done.
    done.set_value();
    thread.join();
    EXPECT_FALSE(procfs::read_thread_group(-5));
}

struct CallCase {
    // Becomes the suffix of the test's name, so it must be unique and hold no spaces or dashes.
    const char* name;
    long number;
    std::uint64_t first_arg;
    Activity expected;
};

class ActivityOfSyscall : public testing::TestWithParam<CallCase> {};

TEST_P(ActivityOfSyscall, NamesWhatTheDemosBlockIn)
{
    procfs::SyscallState call;
    call.number = GetParam().number;
    call.args[0] = GetParam().first_arg;
    EXPECT_EQ(procfs::activity_of_syscall(call), GetParam().expected);
}

// The two reads differ only in descriptor: 0 gives Paused, 5 gives Blocked. Wait4's first argument
// is -1 as an unsigned 64-bit value, meaning any child.
INSTANTIATE_TEST_SUITE_P(Calls, ActivityOfSyscall,
                         testing::Values(CallCase{"ReadStandardInput", SYS_read, 0, Activity::Paused},
                                         CallCase{"ReadOtherFile", SYS_read, 5, Activity::Blocked},
                                         CallCase{"Wait4", SYS_wait4, 0xffffffffffffffff, Activity::Waiting},
                                         CallCase{"ClockNanosleep", SYS_clock_nanosleep, 0, Activity::Sleeping},
                                         CallCase{"Nanosleep", SYS_nanosleep, 0, Activity::Sleeping},
                                         CallCase{"Futex", SYS_futex, 0, Activity::Locked},
                                         CallCase{"Ppoll", SYS_ppoll, 0, Activity::Polling},
                                         CallCase{"Pselect6", SYS_pselect6, 0, Activity::Polling},
                                         CallCase{"EpollPwait", SYS_epoll_pwait, 0, Activity::Polling},
                                         CallCase{"Accept", SYS_accept4, 0, Activity::Blocked},
                                         CallCase{"NoCall", -1, 0, Activity::Blocked}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
