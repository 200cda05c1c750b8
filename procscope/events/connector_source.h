// SPDX-License-Identifier: MIT
// The run followed through the kernel's process-event connector (netlink,
// NETLINK_CONNECTOR, CN_IDX_PROC): a report of every fork, exec, name change and
// end of every task on the machine, with the exit code, read in batches, and no
// task is ever stopped. The run's tasks are told apart by ancestry from the
// started command (or the attached process): a task whose parent is in the run
// is in it, until it ends, since pids are handed out again.
//
// It needs CAP_NET_ADMIN. The receive buffer is made large (SO_RCVBUFFORCE where
// allowed); if the kernel still drops reports (ENOBUFS), the source rescans the
// run from /proc, and the counts are not exact from then on, which it says.
// procscope stays the child subreaper and reaps its own children itself.
#pragma once

#include "posix/netlink.h"
#include "posix/unique_fd.h"
#include "probe.h"
#include "source.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct proc_event; // linux/cn_proc.h

namespace procscope {

class ConnectorSource final : public EventSource {
public:
    // Subscribes to the connector; std::nullopt (with why) where it may not.
    // receive_buffer: bytes asked of the kernel for its queue of reports.
    static std::unique_ptr<ConnectorSource> open(pid_t self, std::size_t fd_budget, std::size_t receive_buffer,
                                                 std::string& why_not);


    void follow(std::span<const pid_t> running) override;
    std::string_view name() const override { return "connector"; }
    bool exact() const override { return lost_ == 0; }
    // Reports are read as soon as they come: a program's name can be read only
    // while it runs, and a short one runs for a millisecond.
    int fd() const override { return socket_.get(); }
    Pending read(std::vector<Event>& out, std::size_t limit) override;
    void note_child_signal() override;
    void sample(std::span<const pid_t> pids, std::vector<Event>& out) override;
    void look_at(std::span<const pid_t> pids, std::vector<Event>& out) override;
    void refresh(pid_t pid) override { probe_.refresh(pid); }
    std::optional<bool> ignores_children(pid_t pid) override { return probe_.ignores_children(pid); }
    // Only the parent of each is read: the reports tell everything else.
    void look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out) override;
    bool follows_every_process() const override { return true; }
    void await_ends(std::span<const pid_t> pids, std::vector<Event>& out) override;

    ConnectorSource(pid_t self, std::size_t fd_budget, posix::UniqueFd socket);

private:
    // Reads every report queued now, in the kernel's time order.
    void drain(std::vector<Event>& out);
    // ends_later: the batch holds the end of the process after this report.
    void on_report(const ::proc_event& event, bool ends_later, std::vector<Event>& out);
    void on_exit(pid_t pid, pid_t tgid, int status, pid_t parent, Clock::time_point at, std::vector<Event>& out);
    // The end of a process, with its CPU time where the probe can read it,
    // timed by its report, stamped at reported, or by the watch.
    Event exited(pid_t pid, int status, pid_t parent, Clock::time_point reported);
    // Reaps procscope's children where an end reported since the last wait may
    // have left one to reap.
    Pending reap(std::vector<Event>& out, std::size_t limit);
    // Whether the next reap waits for procscope's children.
    bool reap_due() const { return reap_due_ || lost_ != 0; }
    // Reaps, by their pids, procscope's children whose end was reported since.
    void reap_reported(std::vector<Event>& out);
    // What follows procscope's reapings: their reports still to come are not told.
    void took_reapings(std::span<const Event> reaped);
    void rescan(std::vector<Event>& out);
    // A process procscope reaped: its end is told by the reaping.
    void forget(pid_t pid);
    // Looks at the processes through the probe; a watched process found gone is
    // told by the watch.
    void look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out);

    pid_t self_;
    Probe probe_;
    posix::UniqueFd socket_;
    posix::DatagramBatch batch_{64, 512}; // the reports of one read of the socket (each under 100 bytes)
    // Every task of the run, and the process it belongs to.
    std::unordered_map<pid_t, pid_t> process_of_;
    // Processes of the run the watch saw reaped, whose report of their end is
    // still to come, each with the moment its reaping was read: every fork and
    // exec such a process did happened before its reaping, so a fork or exec
    // report stamped after that moment with its pid is of another process the
    // kernel has given the pid since (not of the run, unless the run made it).
    std::unordered_map<pid_t, Clock::time_point> reaped_;
    // Whether the report, stamped at, came after the reaping of the process with pid.
    bool after_reaping(pid_t pid, Clock::time_point at) const;
    // Processes whose main thread has ended while other threads went on, with
    // what it left: the process ends with its last thread.
    struct EndedLeader {
        int status = 0;
        pid_t parent = 0;
    };
    std::unordered_map<pid_t, EndedLeader> leader_ended_;
    // How many threads besides the main one each process of the run has.
    std::unordered_map<pid_t, long> other_threads_;
    // procscope's own children whose end was reported, to be reaped by their pids.
    std::vector<pid_t> children_ended_;
    // While a batch of reports is handled: the last end of each process in it.
    std::unordered_map<pid_t, std::size_t> ended_at_;
    bool reap_due_ = true; // SIGCHLD came since the last wait (or none was made yet)
    std::uint64_t lost_ = 0; // times reports were lost
    pid_t root_ = 0;
};

} // namespace procscope
