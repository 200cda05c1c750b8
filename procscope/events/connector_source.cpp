// SPDX-License-Identifier: MIT
#include "connector_source.h"

#include "posix/netlink.h"
#include "reap_watch.h"
#include "reaper.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

namespace procscope {
namespace {

// What to listen to (kernel 6.6 and later filter the reports for each
// listener; older ones take the bare operation and send everything).
struct ListenRequest {
    enum proc_cn_mcast_op operation;
    std::uint32_t events;
};

bool kernel_filters_events()
{
    utsname name{};
    int major = 0;
    int minor = 0;
    return uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 6));
}

int send_listen(int socket)
{
    alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof(ListenRequest))] = {};
    const bool filtered = kernel_filters_events();
    const std::size_t payload = filtered ? sizeof(ListenRequest) : sizeof(enum proc_cn_mcast_op);
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + payload);
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = static_cast<std::uint16_t>(payload);
    const ListenRequest request{PROC_CN_MCAST_LISTEN, proc_event::PROC_EVENT_FORK | proc_event::PROC_EVENT_EXEC |
                                                      proc_event::PROC_EVENT_EXIT};
    std::memcpy(message->data, &request, payload);
    return ::send(socket, buffer, header->nlmsg_len, 0) < 0 ? errno : 0;
}

// The kernel answers the request with an acknowledgement that carries its errno.
int listen_answer(int socket)
{
    alignas(nlmsghdr) char buffer[8192];
    for (int tries = 0; tries < 50; ++tries) {
        pollfd fd{socket, POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0)
            return 0; // no answer in a second: take it as given
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
            return errno == EAGAIN ? 0 : errno;
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            const auto* event = reinterpret_cast<const proc_event*>(message->data);
            if (event->what == proc_event::PROC_EVENT_NONE)
                return static_cast<int>(event->event_data.ack.err);
        }
    }
    return 0;
}

} // namespace

std::unique_ptr<ConnectorSource> ConnectorSource::open(pid_t self, std::size_t fd_budget, std::size_t receive_buffer,
                                                       std::string& why_not)
{
    const auto refused = [&](const char* what, int error) {
        why_not = std::string("the process-event connector: ") + what + ": " + std::strerror(error) +
                  (error == EPERM ? " (it needs CAP_NET_ADMIN)" : "");
        return std::unique_ptr<ConnectorSource>();
    };
    // A large queue, so that a fork storm read a tick later loses nothing.
    posix::NetlinkFailure failure;
    posix::UniqueFd socket = posix::open_netlink(SOCK_DGRAM, NETLINK_CONNECTOR, CN_IDX_PROC, receive_buffer, failure);
    if (!socket)
        return refused(failure.call, failure.error);
    if (const int error = send_listen(socket.get()); error != 0)
        return refused("subscribe", error);
    // A kernel that filters reports for each listener filters its answer out too;
    // an older one answers every request, with its errno.
    if (!kernel_filters_events()) {
        if (const int error = listen_answer(socket.get()); error != 0)
            return refused("subscribe", error);
    }
    return std::make_unique<ConnectorSource>(self, fd_budget, std::move(socket));
}

ConnectorSource::ConnectorSource(pid_t self, std::size_t fd_budget, posix::UniqueFd socket)
    : self_(self), probe_(fd_budget, true), socket_(std::move(socket))
{
}

void ConnectorSource::follow(std::span<const pid_t> running)
{
    if (running.empty())
        return;
    root_ = running.front();
    for (const pid_t pid : running) {
        process_of_[pid] = pid;
        if (reaps_)
            reaps_->watch(pid);
        for (const pid_t tid : procfs::list_threads(pid)) {
            if (tid != pid && process_of_.emplace(tid, pid).second)
                ++other_threads_[pid];
        }
    }
}

Pending ConnectorSource::read(std::vector<Event>& out, std::size_t limit)
{
    // Reapings the kernel told first: each happened before the reports queued
    // after it, among them a reaper's own end.
    if (reaps_)
        reaps_->read(out);
    // The reports queued before procscope's own reaping, so that an end is never
    // told before what the process did before it.
    drain(out);
    const auto before = out.size();
    if (!reap_due()) // no wait is made: no reaping for reports queued since to go before
        return Pending::None;
    const Pending pending = reap(out, limit);
    // A child can be forked, end and come to procscope between that drain and the
    // reaping: its reports, queued meanwhile, came before its reaping and go first.
    std::vector<Event> meanwhile;
    drain(meanwhile);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(before), std::make_move_iterator(meanwhile.begin()),
               std::make_move_iterator(meanwhile.end()));
    took_reapings(std::span(out).subspan(before + meanwhile.size()));
    return pending;
}

void ConnectorSource::took_reapings(std::span<const Event> reaped)
{
    if (reaps_)
        reaps_->forget_reaped_by(self_, reaped);
    // procscope's wait took the status: a report of the end still to come would
    // tell it a second time.
    for (const auto& event : reaped) {
        if (const auto* own = std::get_if<ProcessReaped>(&event.what))
            forget(own->pid);
    }
}

void ConnectorSource::reap_reported(std::vector<Event>& out)
{
    if (children_ended_.empty())
        return;
    const auto before = out.size();
    const std::vector<pid_t> ended = std::exchange(children_ended_, {});
    // These by their pids; the wait for any child is left to the next read,
    // which the SIGCHLD of each of them has made due (unless one of them was
    // reaped already, when the limit leaves room for one such wait: the ordering
    // stage holds a reaping until its process's reports come).
    reap_children(self_, out, ended.size(), ended);
    took_reapings(std::span(out).subspan(before));
}

Pending ConnectorSource::reap(std::vector<Event>& out, std::size_t limit)
{
    // A child of procscope can be reaped only once the kernel has sent procscope
    // SIGCHLD: at the child's own end, or at the end of a parent that handed its
    // zombie children over. So the wait (which takes the kernel's task list lock,
    // contended on a machine busy forking) is made only after that signal, not
    // at every read, nor at every end of a run whose processes reap their own
    // children. Where reports were lost, it is made at every read.
    if (!reap_due())
        return Pending::None;
    reap_due_ = false;
    // procscope's children whose end was reported are waited for by their pids
    // first; the wait for any child after that finds the rest.
    const auto first = static_cast<std::ptrdiff_t>(std::min(children_ended_.size(), limit));
    const std::vector<pid_t> ended(children_ended_.begin(), children_ended_.begin() + first);
    children_ended_.erase(children_ended_.begin(), children_ended_.begin() + first);
    const Pending pending = reap_children(self_, out, limit, ended);
    reap_due_ = pending == Pending::More;
    return pending;
}

void ConnectorSource::note_child_signal()
{
    reap_due_ = true;
}

void ConnectorSource::forget(pid_t pid)
{
    reaped_.erase(pid);
    if (process_of_.erase(pid) == 0)
        return;
    other_threads_.erase(pid);
    leader_ended_.erase(pid);
}

void ConnectorSource::await_ends(std::span<const pid_t> pids, std::vector<Event>& out)
{
    // The kernel sends a report of an end from the ending task, after its parent
    // could reap it, so the report of a process reaped just before the run's end
    // may still be on its way (its task not yet scheduled again; on a loaded
    // machine that was seen to take over a second). It is waited for, unless
    // reports were lost: then it may be among them, and is waited for only a
    // moment (a run whose children's ends were lost as they ended was seen to
    // keep procscope 5 s past its end).
    const auto wait = lost_ == 0 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(250);
    const auto deadline = Clock::now() + wait;
    const auto lost_before = lost_;
    const auto all_reported = [&] {
        return std::none_of(pids.begin(), pids.end(), [&](pid_t pid) { return process_of_.count(pid) > 0; });
    };
    for (;;) {
        drain(out);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (all_reported() || left <= 0 || lost_ != lost_before)
            return;
        pollfd fd{socket_.get(), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
}

void ConnectorSource::sample(std::span<const pid_t> pids, std::vector<Event>& out)
{
    // The processes the reports just told of are looked at in this sample too.
    const auto before = out.size();
    drain(out);
    std::vector<pid_t> all(pids.begin(), pids.end());
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(before); it != out.end(); ++it) {
        if (const auto* created = std::get_if<ProcessCreated>(&it->what))
            all.push_back(created->pid);
    }
    look(all, true, out);
    // An end of procscope's own child this sample took is followed by its
    // reaping, as in a read.
    reap_reported(out);
}

void ConnectorSource::look(std::span<const pid_t> pids, bool sweep, std::vector<Event>& out)
{
    const auto before = out.size();
    probe_.look(pids, sweep, out);
    if (reaps_)
        reaps_->replace_vanishings(out, before);
}

void ConnectorSource::look_at(std::span<const pid_t> pids, std::vector<Event>& out)
{
    // What the kernel reported before the look goes first: /proc may already
    // show an end whose report is still queued.
    drain(out);
    look(pids, false, out);
}

void ConnectorSource::look_at_parents(std::span<const pid_t> pids, std::vector<Event>& out)
{
    drain(out); // as look_at: what the kernel reported before the look goes first
    const auto before = out.size();
    // A watched process's pidfd tells its parent with no /proc file; the rest,
    // and those it cannot tell (reaped by now, say), are read from /proc.
    std::vector<pid_t> unanswered;
    for (const pid_t pid : pids) {
        if (const auto parent = reaps_ ? reaps_->parent_of(pid) : std::nullopt)
            out.push_back({Clock::now(), ParentChanged{pid, *parent}});
        else
            unanswered.push_back(pid);
    }
    probe_.look_at_parents(unanswered, out);
    if (reaps_)
        reaps_->replace_vanishings(out, before);
}

void ConnectorSource::drain(std::vector<Event>& out)
{
    if (reaps_) {
        for (const auto& [pid, read_at] : reaps_->take_told())
            if (process_of_.count(pid))
                reaped_.insert_or_assign(pid, read_at); // reaped, and the report of its end is still to come
    }
    std::vector<proc_event> reports;
    bool cut = false;
    const int overflows = batch_.drain(socket_.get(), [&](std::span<const char> datagram, bool was_cut) {
        cut = cut || was_cut; // a report cut short is one lost
        auto length = static_cast<unsigned>(datagram.size());
        for (auto* header = reinterpret_cast<const nlmsghdr*>(datagram.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            const auto* report = static_cast<const cn_msg*>(NLMSG_DATA(header));
            if (report->id.idx == CN_IDX_PROC && report->id.val == CN_VAL_PROC)
                reports.push_back(*reinterpret_cast<const proc_event*>(report->data));
        }
    });
    const bool lost = overflows > 0 || cut; // the queue overflowed: some reports are gone
    // Reports from different processors can be queued a little out of order.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const proc_event& a, const proc_event& b) { return a.timestamp_ns < b.timestamp_ns; });
    // Where the batch holds a process's end after its exec, the process has
    // ended by now: its memory, and so its command line, is gone (the kernel
    // lets go of it before it reports the end), and only its name is left to read.
    ended_at_.clear();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (reports[i].what == proc_event::PROC_EVENT_EXIT)
            ended_at_[reports[i].event_data.exit.process_pid] = i;
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
        bool ends_later = false;
        if (reports[i].what == proc_event::PROC_EVENT_EXEC) {
            const auto end = ended_at_.find(reports[i].event_data.exec.process_tgid);
            ends_later = end != ended_at_.end() && end->second > i;
        }
        on_report(reports[i], ends_later, out);
    }
    if (lost) {
        ++lost_;
        out.push_back({Clock::now(), EventsLost{}});
        rescan(out);
    }
}

bool ConnectorSource::after_reaping(pid_t pid, Clock::time_point at) const
{
    const auto reaped = reaped_.find(pid);
    return reaped != reaped_.end() && at > reaped->second;
}

void ConnectorSource::on_report(const ::proc_event& event, bool ends_later, std::vector<Event>& out)
{
    // The kernel stamps each report with CLOCK_MONOTONIC, procscope's clock: the
    // time it happened, not the time it was read.
    const auto at = Clock::time_point(std::chrono::nanoseconds(event.timestamp_ns));
    const auto now = std::min(Clock::now(), Clock::time_point(std::chrono::nanoseconds(event.timestamp_ns)));
    switch (event.what) {
    case proc_event::PROC_EVENT_FORK: {
        // The report names the new task's parent, which for a thread is its
        // process's parent: a thread is of the run when its process is.
        const auto& fork = event.event_data.fork;
        if (after_reaping(fork.parent_tgid, at) || (fork.child_pid != fork.child_tgid && after_reaping(fork.child_tgid, at)))
            return; // a process that took a reaped process's pid: not of the run
        if (fork.child_pid != fork.child_tgid) {
            if (!process_of_.count(fork.child_tgid))
                return;
            process_of_[fork.child_pid] = fork.child_tgid;
            ++other_threads_[fork.child_tgid];
            out.push_back({now, ThreadCreated{fork.child_pid, fork.child_tgid}});
            return;
        }
        // procscope's own children are of the run too (a clone with CLONE_PARENT
        // from the command or an orphan makes one).
        if (!process_of_.count(fork.parent_tgid) && fork.parent_tgid != self_)
            return;
        process_of_[fork.child_pid] = fork.child_tgid;
        reaped_.erase(fork.child_tgid); // the pid is of the run again, for a new process
        if (reaps_)
            reaps_->watch(fork.child_tgid);
        out.push_back({now, ProcessCreated{fork.child_tgid, fork.parent_tgid}});
        break;
    }
    case proc_event::PROC_EVENT_EXEC: {
        const auto& exec = event.event_data.exec;
        if (!process_of_.count(exec.process_pid) || after_reaping(exec.process_tgid, at))
            return;
        // The thread that ran the program takes over the process's id.
        if (exec.process_pid != exec.process_tgid)
            process_of_.erase(exec.process_pid);
        // The report names no program: it is read now, while the process runs it
        // (or, where it has ended already, its name while it is a zombie).
        out.push_back({now, read_program(exec.process_tgid, !ends_later)});
        break;
    }
    case proc_event::PROC_EVENT_EXIT:
        on_exit(event.event_data.exit.process_pid, event.event_data.exit.process_tgid,
                static_cast<int>(event.event_data.exit.exit_code), event.event_data.exit.parent_tgid, now, out);
        if (!process_of_.count(event.event_data.exit.process_tgid))
            reaped_.erase(event.event_data.exit.process_tgid); // its end came: the pid is no longer the run's
        break;
    default:
        break;
    }
}

void ConnectorSource::on_exit(pid_t pid, pid_t tgid, int status, pid_t parent, Clock::time_point now,
                              std::vector<Event>& out)
{
    const auto known = process_of_.find(pid);
    if (known == process_of_.end())
        return;
    if (pid != tgid) {
        process_of_.erase(known);
        const long left = --other_threads_[tgid];
        out.push_back({now, ThreadEnded{pid, tgid}});
        // The last thread of a process whose main thread ended first: the process
        // ends. Its status is the group's where the group was made to exit
        // (exit_group, a fatal signal: every thread ends with that code), else
        // what the main thread left; a group exit of 0 after a main thread that
        // left another code is the one case this cannot tell apart.
        if (const auto leader = leader_ended_.find(tgid); leader != leader_ended_.end() && left <= 0) {
            const int process_status = status != 0 ? status : leader->second.status;
            out.push_back(exited(tgid, process_status, leader->second.parent, now));
            leader_ended_.erase(leader);
            process_of_.erase(tgid);
            other_threads_.erase(tgid);
        }
        return;
    }
    if (other_threads_[tgid] > 0) {
        // The main thread ended (pthread_exit) while others go on: the process
        // lives, under its id, until its last thread ends.
        leader_ended_[tgid] = {status, parent};
        return;
    }
    process_of_.erase(known);
    other_threads_.erase(tgid);
    out.push_back(exited(tgid, status, parent, now));
}

Event ConnectorSource::exited(pid_t pid, int status, pid_t parent, Clock::time_point reported)
{
    // The kernel signals a parent before it sends the report of its child's end,
    // so a child of procscope's whose end is reported can be reaped now, in this
    // read, without waiting for the observer to take the SIGCHLD: on a loaded
    // machine that turn came tens of milliseconds later, and procscope was seen
    // to leave its own command a zombie for 107 ms.
    if (parent == self_) {
        children_ended_.push_back(pid);
        reap_due_ = true;
    }
    // Its CPU time is final now, while it is a zombie: read through the stat file
    // the probe keeps open for it, where it has one (one pread, and surely this
    // process's). A child of procscope's, reaped in this read, is read from /proc
    // now (no one else can reap it, so the pid is surely its own); else the
    // observer reads it from /proc.
    auto cpu_ticks = probe_.cpu_at_end(pid);
    if (!cpu_ticks && parent == self_) {
        if (const auto zombie = procfs::read_zombie_stat(pid))
            cpu_ticks = zombie->cpu_ticks;
    }
    Event event{reported, ProcessExited{.pid = pid, .status = status, .parent = parent, .cpu_ticks = cpu_ticks}};
    // The kernel stamps the report after the process has become a zombie, and
    // its parent may already have reaped it: a task held off the processor
    // between the two (by a preemption, or its virtual processor paused by the
    // host) gets a report stamped late. Where the watch saw the end before the
    // stamp, the report is late, and the end is known only between the watch's
    // last read that found the process running and that sight of it ended.
    if (reaps_) {
        if (const auto seen = reaps_->take_end_seen(pid); seen && seen->at < reported) {
            event.at = seen->at;
            std::get<ProcessExited>(event.what).not_before = seen->not_before;
        }
    }
    return event;
}

void ConnectorSource::rescan(std::vector<Event>& out)
{
    // What is left of the run, from /proc: the command (or the attached process)
    // and procscope's children, with all their descendants and threads.
    std::unordered_map<pid_t, pid_t> found;
    std::deque<pid_t> queue;
    if (root_ != 0)
        queue.push_back(root_);
    for (const pid_t child : procfs::children(self_))
        queue.push_back(child);
    while (!queue.empty()) {
        const pid_t pid = queue.front();
        queue.pop_front();
        if (found.count(pid) || !procfs::read_stat(pid))
            continue;
        for (const pid_t tid : procfs::list_threads(pid))
            found[tid] = pid;
        found[pid] = pid;
        for (const pid_t child : procfs::children(pid))
            queue.push_back(child);
    }
    for (const auto& [tid, process] : found) {
        if (tid == process && !process_of_.count(tid)) {
            if (const auto stat = procfs::read_stat(tid)) {
                if (reaps_)
                    reaps_->watch(tid);
                out.push_back({Clock::now(), found_running(tid, stat->ppid)});
            }
        }
    }
    other_threads_.clear();
    for (const auto& [tid, process] : found) {
        if (tid != process)
            ++other_threads_[process];
    }
    process_of_ = std::move(found);
}

} // namespace procscope
