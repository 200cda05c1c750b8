// SPDX-License-Identifier: MIT
// The kernel's records of ends (taskstats): the parser on bytes laid out as the
// kernel lays them out, the store that tells a process's record from that of an
// earlier process under the same pid, and the tracker's rule for a program whose
// name was not read: it takes the record's name, marked as such, and never a
// command line.
#include "events/exit_records.h"
#include "tracker.h"
#include "view.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using procscope::Change;
using procscope::Clock;
using procscope::Event;
using procscope::ExitMessage;
using procscope::ExitRecord;
using procscope::ExitRecords;
using procscope::LifeBounds;
using procscope::Tracker;
using testing::HasSubstr;

// --- Bytes as the kernel sends them ---------------------------------------------------------

using Bytes = std::vector<unsigned char>;

constexpr std::uint16_t family = 0x1a; // the id a kernel might give TASKSTATS

void put(Bytes& bytes, const void* data, std::size_t size)
{
    const auto* from = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), from, from + size);
}

void pad(Bytes& bytes)
{
    bytes.resize(NLA_ALIGN(bytes.size()), 0);
}

// One attribute: header, value, padding to four bytes.
Bytes attribute(std::uint16_t type, const Bytes& value)
{
    Bytes bytes;
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type};
    put(bytes, &header, sizeof header);
    bytes.insert(bytes.end(), value.begin(), value.end());
    pad(bytes);
    return bytes;
}

Bytes u32(std::uint32_t value)
{
    Bytes bytes;
    put(bytes, &value, sizeof value);
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes bytes;
    for (const auto& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

struct Stats {
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::string comm{};
    std::uint64_t utime = 0, stime = 0, etime = 0;
};

// A struct taskstats of size bytes (the kernel's own may be longer or shorter).
Bytes stats(const Stats& s, std::size_t size = sizeof(taskstats))
{
    taskstats t{};
    t.version = TASKSTATS_VERSION;
    t.ac_pid = s.pid;
    t.ac_tgid = s.tgid;
    t.ac_ppid = 1;
    std::strncpy(t.ac_comm, s.comm.c_str(), sizeof t.ac_comm - 1);
    t.ac_utime = s.utime;
    t.ac_stime = s.stime;
    t.ac_etime = s.etime;
    Bytes bytes(size, 0);
    std::memcpy(bytes.data(), &t, std::min(size, sizeof t));
    return bytes;
}

// TASKSTATS_TYPE_AGGR_PID (or _TGID): the id, the padding the kernel puts so
// that the record starts on eight bytes, then the record.
Bytes aggregate(std::uint16_t aggregate_type, std::uint16_t id_type, std::uint32_t id, const Bytes& record)
{
    return attribute(aggregate_type,
                     joined({attribute(id_type, u32(id)), attribute(TASKSTATS_TYPE_NULL, {}),
                             attribute(TASKSTATS_TYPE_STATS, record)}));
}

Bytes message(std::uint16_t type, const Bytes& payload, std::uint8_t command = TASKSTATS_CMD_NEW)
{
    Bytes bytes;
    const genlmsghdr generic{command, TASKSTATS_GENL_VERSION, 0};
    Bytes body;
    put(body, &generic, sizeof generic);
    body.insert(body.end(), payload.begin(), payload.end());
    const nlmsghdr header{static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()), type, 0, 0, 0};
    put(bytes, &header, sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.resize(NLMSG_ALIGN(bytes.size()), 0);
    return bytes;
}

Bytes thread_end(const Stats& s, std::size_t size = sizeof(taskstats))
{
    return aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, s.pid, stats(s, size));
}

Bytes error_message(int error)
{
    Bytes payload;
    nlmsgerr answer{};
    answer.error = -error;
    put(payload, &answer, sizeof answer);
    Bytes bytes;
    const nlmsghdr header{static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size()), NLMSG_ERROR, 0, 0, 0};
    put(bytes, &header, sizeof header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

const Stats true_ends{.pid = 4242, .tgid = 4242, .comm = "true", .utime = 300, .stime = 200, .etime = 1500};
const Stats worker_ends{.pid = 4243, .tgid = 4242, .comm = "worker", .utime = 7, .stime = 3, .etime = 900};

struct Expected {
    pid_t pid = 0;
    pid_t tgid = 0;
    std::string name{};
    std::uint64_t cpu_us = 0;
    std::uint64_t lifetime_us = 0;
    std::optional<pid_t> group_ended{};
};

struct ParseCase {
    std::string name;
    Bytes datagram;
    std::vector<Expected> messages{};
    std::vector<std::string> errors{}; // a part of each error said, in order

    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

Bytes cut(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

// A nested attribute whose length runs past the attribute that holds it.
Bytes overlong_nested()
{
    Bytes inner = attribute(TASKSTATS_TYPE_PID, u32(4242));
    nlattr lie{};
    std::memcpy(&lie, inner.data(), sizeof lie);
    lie.nla_len = 200;
    std::memcpy(inner.data(), &lie, sizeof lie);
    return message(family, attribute(TASKSTATS_TYPE_AGGR_PID, inner));
}

class ExitRecordParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(ExitRecordParsing, ReadsEachRecordAndSaysWhatItCannotRead)
{
    std::vector<ExitMessage> messages;
    std::vector<std::string> errors;
    procscope::parse_exit_messages(GetParam().datagram, family, messages, errors);
    ASSERT_EQ(messages.size(), GetParam().messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& got = messages[i];
        const auto& want = GetParam().messages[i];
        EXPECT_EQ(got.thread.pid, want.pid);
        EXPECT_EQ(got.thread.tgid, want.tgid);
        EXPECT_EQ(got.thread.name, want.name);
        EXPECT_EQ(got.thread.cpu_us, want.cpu_us);
        EXPECT_EQ(got.thread.lifetime_us, want.lifetime_us);
        EXPECT_EQ(got.group_ended, want.group_ended);
    }
    ASSERT_EQ(errors.size(), GetParam().errors.size()) << testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_THAT(errors[i], HasSubstr(GetParam().errors[i]));
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ExitRecordParsing,
    testing::Values(
        ParseCase{.name = "AProcessOfOneThread",
                  .datagram = message(family, thread_end(true_ends)),
                  .messages = {{4242, 4242, "true", 500, 1500, std::nullopt}}},
        // The last thread of a group: its own record, then the group's.
        ParseCase{.name = "TheLastThreadOfAGroup",
                  .datagram = message(family, joined({thread_end(worker_ends),
                                                      aggregate(TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, 4242,
                                                                stats({.pid = 4242, .tgid = 4242}))})),
                  .messages = {{4243, 4242, "worker", 10, 900, 4242}}},
        ParseCase{.name = "TwoMessagesInOneDatagram",
                  .datagram = joined({message(family, thread_end(worker_ends)), message(family, thread_end(true_ends))}),
                  .messages = {{4243, 4242, "worker", 10, 900, std::nullopt}, {4242, 4242, "true", 500, 1500, std::nullopt}}},
        // A later kernel's record is longer: what this one knows of it is read.
        ParseCase{.name = "ALongerRecord",
                  .datagram = message(family, thread_end(true_ends, sizeof(taskstats) + 64)),
                  .messages = {{4242, 4242, "true", 500, 1500, std::nullopt}}},
        // An older kernel's record ends before ac_tgid: the process is not known.
        ParseCase{.name = "ARecordWithoutItsProcess",
                  .datagram = message(family, thread_end(true_ends, offsetof(taskstats, ac_tgid))),
                  .messages = {{4242, 0, "true", 500, 1500, std::nullopt}}},
        ParseCase{.name = "ARecordShorterThanItsFields",
                  .datagram = message(family, thread_end(true_ends, offsetof(taskstats, ac_utime))),
                  .errors = {"shorter than the"}},
        ParseCase{.name = "ATruncatedMessage",
                  .datagram = cut(message(family, thread_end(true_ends)), 100),
                  .errors = {"past the 100 bytes read"}},
        ParseCase{.name = "ANestedLengthPastItsAttribute", .datagram = overlong_nested(), .errors = {"past the"}},
        ParseCase{.name = "ABareHeader", .datagram = cut(message(family, {}), 10), .errors = {"shorter than its header"}},
        ParseCase{.name = "AnErrorMessage", .datagram = error_message(EPERM), .errors = {"Operation not permitted"}},
        // The answer to a request of procscope's own, and another family's message: no record.
        ParseCase{.name = "AnotherCommand", .datagram = message(family, thread_end(true_ends), TASKSTATS_CMD_GET)},
        ParseCase{.name = "AnotherFamily", .datagram = message(family + 1, thread_end(true_ends))}),
    [](const auto& info) { return info.param.name; });

// --- The store: whose record it is -----------------------------------------------------------

const Clock::time_point t0 = Clock::now();

ExitMessage ended(pid_t pid, std::uint64_t lifetime_us, std::optional<pid_t> group = std::nullopt, pid_t tgid = 0)
{
    ExitMessage message;
    message.thread = {.pid = pid, .tgid = tgid != 0 ? tgid : pid, .parent = 1, .name = "true", .cpu_us = 500,
                      .lifetime_us = lifetime_us};
    message.group_ended = group;
    return message;
}

struct MatchCase {
    std::string name;
    Clock::duration drained;           // when the record was read, after t0
    std::uint64_t lifetime_us = 0;     // what it says
    Clock::duration forked, alive, ends; // the process's reports, after t0
    bool taken = false;

    friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class ExitRecordMatching : public testing::TestWithParam<MatchCase> {};

TEST_P(ExitRecordMatching, TakesOnlyARecordWhoseLifeFitsTheProcesss)
{
    const auto& c = GetParam();
    ExitRecords records(posix::UniqueFd(), family, "");
    records.keep(ended(500, c.lifetime_us), t0 + c.drained);
    const LifeBounds life{.forked = t0 + c.forked, .alive_at = t0 + c.alive, .ended_by = t0 + c.ends};
    EXPECT_EQ(records.find(500, life).has_value(), c.taken);
    EXPECT_EQ(records.take(500, life).has_value(), c.taken);
    // Taken once: a second process under the pid does not get it too.
    EXPECT_FALSE(records.take(500, life).has_value());
    EXPECT_EQ(records.size(), c.taken ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ExitRecordMatching,
    testing::Values(
        MatchCase{.name = "ItsOwn", .drained = 12ms, .lifetime_us = 1'500, .forked = 10ms, .alive = 11ms, .ends = 12ms,
                  .taken = true},
        // Its fork was reported a little after its start.
        MatchCase{.name = "ItsOwnForkReportedLate", .drained = 12ms, .lifetime_us = 40'000, .forked = 10ms,
                  .alive = 11ms, .ends = 12ms, .taken = true},
        // Read before this process's fork was reported: an earlier one's.
        MatchCase{.name = "ReadBeforeItsFork", .drained = 9ms, .lifetime_us = 1'500, .forked = 10ms, .alive = 11ms,
                  .ends = 12ms},
        // Lived longer than this process can have: an earlier one's, read late.
        MatchCase{.name = "LongerThanItsLife", .drained = 12ms, .lifetime_us = 900'000, .forked = 10ms, .alive = 11ms,
                  .ends = 12ms},
        // Shorter than from its fork to its exec, which it lived through.
        MatchCase{.name = "ShorterThanToItsExec", .drained = 40ms, .lifetime_us = 5'000, .forked = 10ms,
                  .alive = 30ms, .ends = 40ms}),
    [](const auto& info) { return info.param.name; });

TEST(ExitRecordStore, GivesTheCpuOnlyOfAProcessOfOneThread)
{
    ExitRecords records(posix::UniqueFd(), family, "");
    const LifeBounds life{.forked = t0, .alive_at = t0, .ended_by = t0 + 5ms};
    // One thread: the main thread's record is the process's.
    records.keep(ended(600, 1'000), t0 + 5ms);
    EXPECT_EQ(records.take(600, life)->cpu_us, 500u);
    // Its end ended a group of threads: the record is the main thread's only.
    records.keep(ended(601, 1'000, 601), t0 + 5ms);
    const auto grouped = records.take(601, life);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->name, "true");
    EXPECT_FALSE(grouped->cpu_us);
    // The main thread ended first; the group's end came with its last thread's.
    records.keep(ended(602, 1'000), t0 + 4ms);
    records.keep(ended(603, 1'000, 602, 602), t0 + 5ms);
    const auto first = records.take(602, life);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->cpu_us);
    // Another thread's record is never one a process's end asks for.
    EXPECT_FALSE(records.take(603, life));
}

TEST(ExitRecordStore, IsBoundedInTimeAndSize)
{
    ExitRecords records(posix::UniqueFd(), family, "");
    records.keep(ended(700, 1'000), t0);
    records.keep(ended(701, 1'000), t0 + ExitRecords::keep_for - 1ms);
    EXPECT_EQ(records.size(), 2u);
    records.keep(ended(702, 1'000), t0 + ExitRecords::keep_for + 1ms);
    EXPECT_EQ(records.size(), 2u) << "a record nobody asked for is dropped after keep_for";
    EXPECT_FALSE(records.find(700, {.forked = t0 - 1ms, .alive_at = t0 - 1ms, .ended_by = t0}));

    ExitRecords full(posix::UniqueFd(), family, "");
    for (std::size_t i = 0; i < ExitRecords::most_kept + 10; ++i)
        full.keep(ended(static_cast<pid_t>(1 + i % 30000), 1'000), t0);
    EXPECT_EQ(full.size(), ExitRecords::most_kept);
}

// --- The tracker's rule ----------------------------------------------------------------------

constexpr pid_t self = 1000;
constexpr pid_t root = 1001;

Event created(pid_t pid, pid_t parent) { return {Clock::now(), procscope::ProcessCreated{pid, parent}}; }
Event ran(pid_t pid, std::string name, std::optional<std::string> cmdline = std::nullopt, bool at_end = false)
{
    return {Clock::now(), procscope::ProgramRun{.pid = pid, .name = std::move(name), .cmdline = std::move(cmdline),
                                                .named_at_end = at_end}};
}
Event exited(pid_t pid, pid_t parent, std::optional<std::string> record_name)
{
    return {Clock::now(), procscope::ProcessExited{.pid = pid, .status = 0, .parent = parent,
                                                   .name_at_end = std::move(record_name)}};
}

struct RuleCase {
    std::string name;
    std::vector<Event> events;
    std::string process_name; // of 1002 at the end
    bool named_at_end = false;
    std::string cmdline{};
    std::vector<std::string> words{}; // what the log says of 1002

    friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

class ExitRecordNames : public testing::TestWithParam<RuleCase> {};

TEST_P(ExitRecordNames, NameOnlyWhatWasNotReadAndNeverInventACommandLine)
{
    Tracker tracker(self);
    std::vector<Change> changes;
    tracker.started(root, "sh", Clock::now(), changes, std::nullopt, std::string("sh\0-c\0", 6));
    for (const auto& event : GetParam().events)
        tracker.apply(event, changes);
    std::vector<std::string> words;
    const Change* last = nullptr;
    for (const auto& change : changes) {
        if (change.process.pid != 1002)
            continue;
        last = &change;
        if (const auto text = procscope::change_in_words(change, self))
            words.push_back(*text);
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->process.name, GetParam().process_name);
    EXPECT_EQ(last->process.named_at_end, GetParam().named_at_end);
    EXPECT_EQ(last->process.cmdline, GetParam().cmdline);
    EXPECT_EQ(words, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, ExitRecordNames,
    testing::Values(
        // The exec could not be read; its end's record names it.
        RuleCase{.name = "NotReadAtItsExec",
                 .events = {created(1002, root), ran(1002, ""), exited(1002, root, "true")},
                 .process_name = "true",
                 .named_at_end = true,
                 .words = {"1002 sh: created by 1001", "1002 ?: ran a new program, and ended before procscope could read which",
                           "1002 true: ended with status 0 (its parent is 1001)"}},
        // Its record was there when the exec was handled.
        RuleCase{.name = "NamedAtItsExec",
                 .events = {created(1002, root), ran(1002, "true", std::nullopt, true), exited(1002, root, "true")},
                 .process_name = "true",
                 .named_at_end = true,
                 .words = {"1002 sh: created by 1001",
                           "1002 true: ran a new program, and ended running true (named at its end by the kernel; its "
                           "command line was not read)",
                           "1002 true: ended with status 0 (its parent is 1001)"}},
        // What was read stays, whatever the record says (a program may rename itself).
        RuleCase{.name = "ReadAtItsExec",
                 .events = {created(1002, root), ran(1002, "sleep", std::string("sleep\0001\0", 8)),
                            exited(1002, root, "renamed")},
                 .process_name = "sleep",
                 .cmdline = std::string("sleep\0001\0", 8),
                 .words = {"1002 sh: created by 1001", "1002 sleep: ran sleep 1",
                           "1002 sleep: ended with status 0 (its parent is 1001)"}},
        // A fork that ran no program of its own has its parent's, which is known.
        RuleCase{.name = "NoProgramOfItsOwn",
                 .events = {created(1002, root), exited(1002, root, "sh")},
                 .process_name = "sh",
                 .cmdline = std::string("sh\0-c\0", 6),
                 .words = {"1002 sh: created by 1001", "1002 sh: ended with status 0 (its parent is 1001)"}},
        // A process first told by its end, of a parent not known: named by its
        // record, its command line not known.
        RuleCase{.name = "ToldFirstByItsEnd",
                 .events = {exited(1002, 3000, "true")},
                 .process_name = "true",
                 .named_at_end = true,
                 .words = {"1002 true: created by 3000", "1002 true: ended with status 0 (its parent is 3000)"}},
        // No record (lost, or not the connector's run): not known, as before.
        RuleCase{.name = "NoRecord",
                 .events = {created(1002, root), ran(1002, ""), exited(1002, root, std::nullopt)},
                 .process_name = "?",
                 .words = {"1002 sh: created by 1001", "1002 ?: ran a new program, and ended before procscope could read which",
                           "1002 ?: ended with status 0 (its parent is 1001)"}}),
    [](const auto& info) { return info.param.name; });

} // namespace
