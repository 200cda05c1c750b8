// SPDX-License-Identifier: MIT
// The kernel's record of each task's end (taskstats, over generic netlink): a
// listener registered for every CPU is sent, for every task that exits on the
// machine, its command name (the last program it ran), its CPU time and how long
// it lived. The kernel sends it from the ending task before the task tells its
// parent (do_exit calls taskstats_exit before exit_notify), so it is queued
// before the parent can reap the process and before the connector's report of
// the end: a program too short-lived for its name to be read from /proc at its
// exec is still named by the time its end is handled. Unless the queue
// overflowed (ENOBUFS): then records are lost, which lost() counts, and a
// process without its record stays unnamed.
//
// It needs CAP_NET_ADMIN, as the connector does. The messages are parsed by
// hand, with every length checked against the bytes that hold it: the few
// attributes read here do not need a netlink library.
#pragma once

#include "event.h"
#include "posix/netlink.h"
#include "posix/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace procscope {

// One task's end, as the kernel recorded it.
struct ExitRecord {
    pid_t pid = 0;    // the task (a thread's own id; a process's main thread has the process's)
    pid_t tgid = 0;   // its process, where the record says (0 where the kernel's record is too old to)
    pid_t parent = 0; // its parent then
    std::string name; // ac_comm: the name of the last program it ran
    // Its user and system time, in microseconds; where take gives it, the whole
    // process's (none where the record covers one thread of several).
    std::optional<std::uint64_t> cpu_us;
    std::uint64_t lifetime_us = 0; // from its start to the record, in microseconds
    std::uint32_t exit_code = 0;
};

// What one message of the taskstats family says: the record of the thread that
// ended, and, where its end ended its thread group (the last of two or more
// threads), the group's id.
struct ExitMessage {
    ExitRecord thread;
    std::optional<pid_t> group_ended;
};

// Parses one datagram of the taskstats family (family: its id). Each message is
// appended to out; what could not be read (a length past the bytes, a record
// too short, an error the kernel sent) is said in errors, and the rest is read on.
void parse_exit_messages(std::span<const unsigned char> datagram, std::uint16_t family, std::vector<ExitMessage>& out,
                         std::vector<std::string>& errors);

// What procscope knows of a process's life, to tell its record from that of an
// earlier process under the same pid.
struct LifeBounds {
    Clock::time_point forked;     // its fork report: it started at the latest then
    Clock::time_point alive_at;   // a later moment it surely lived at (its exec report; forked if none)
    Clock::time_point ended_by;   // its end report, or a moment it had surely ended by
};

class ExitRecords {
public:
    // Registers for the records of every possible CPU; nullptr (with why_not)
    // where the kernel refuses. receive_buffer: bytes asked for the queue.
    static std::unique_ptr<ExitRecords> open(std::size_t receive_buffer, std::string& why_not);
    // socket: registered for family's records of cpus (none: a store alone, for tests).
    ExitRecords(posix::UniqueFd socket, std::uint16_t family, std::string cpus);
    ~ExitRecords();
    ExitRecords(const ExitRecords&) = delete;
    ExitRecords& operator=(const ExitRecords&) = delete;

    // Reads every record queued now into the store, and drops those kept past
    // keep_for (nobody asked for them: the machine's other tasks).
    void drain();
    // The record of the end of process pid, whose life life bounds; removed from
    // the store. Its cpu_us is given only where the record covers the whole
    // process (it had one thread, and no record that would say otherwise was lost).
    std::optional<ExitRecord> take(pid_t pid, const LifeBounds& life);
    // The same, left in the store for take.
    std::optional<ExitRecord> find(pid_t pid, const LifeBounds& life) const;
    // Times the kernel said records were lost (a full queue), and records that
    // could not be read: each is a name procscope may lack.
    std::uint64_t lost() const { return lost_; }
    // Records in the store now.
    std::size_t size() const;
    // Keeps a record read at drained_at (drain's, and the tests' way in).
    void keep(const ExitMessage& message, Clock::time_point drained_at);

    // How long a record nobody asked for is kept: a connector's report of an end
    // was seen more than a second after the record on a loaded machine.
    static constexpr auto keep_for = std::chrono::seconds(10);
    // At most this many records are kept; past it the oldest go first.
    static constexpr std::size_t most_kept = 1u << 16;

private:
    struct Kept {
        ExitRecord record;
        Clock::time_point drained_at;
        std::uint64_t lost_before = 0; // lost_ when it was read
        bool group_ended = false;      // its own message ended a group of threads
    };
    // The index in kept_[pid] of the record that fits life, the latest first.
    std::optional<std::size_t> match(pid_t pid, const LifeBounds& life) const;
    void expire(Clock::time_point now);

    posix::UniqueFd socket_;
    // The records of one read of the socket (a group's end, the longest, is about 1.2 KiB).
    posix::DatagramBatch batch_{12, 4096};
    std::uint16_t family_ = 0;
    std::string cpus_; // the mask registered, to deregister it
    // Each pid's records, oldest first, and every record's pid in the order read.
    std::unordered_map<pid_t, std::deque<Kept>> kept_;
    std::deque<std::pair<Clock::time_point, pid_t>> order_;
    // Thread groups whose last thread's end was read: when.
    std::unordered_map<pid_t, Clock::time_point> groups_ended_;
    std::uint64_t lost_ = 0;
    std::vector<ExitMessage> messages_; // scratch, reused between drains
    std::vector<std::string> errors_;
};

} // namespace procscope
