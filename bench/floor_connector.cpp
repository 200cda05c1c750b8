// SPDX-License-Identifier: MIT
// floor_connector COMMAND [ARG...]: the least a follower of a whole run through the
// kernel's process-event connector can cost. It subscribes to the connector, forks
// COMMAND, and counts the reports about the run (forks, its own of COMMAND
// included, thread creations, execs and exits of the run's processes: the connector reports every process of the
// machine, so each report is sorted by its pids) until the run's whole subtree is
// gone. It is the run's child subreaper, so every orphan comes back to it, and the
// subtree is gone when wait finds no child left. Nothing is read from /proc.
// Ends with COMMAND's status (128 + N when signal N killed it); 125 when it
// cannot subscribe (that needs CAP_NET_ADMIN) or start COMMAND.
//
// On standard error it says how many reports of the run it counted. An exit is
// reported after the parent is told of it, so the last exits may come after the
// run is reaped: the count of exits is a lower bound. A full socket drops
// reports; it then says so, and every count is a lower bound.
#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int receive_buffer_bytes = 8 << 20; // a fork storm's reports, while the floor is busy reaping

struct Counts {
    long forks = 0;   // new processes
    long threads = 0; // new threads of the run's processes
    long execs = 0;
    long exits = 0;   // of whole processes (their last thread)
    bool lost = false;
};

// The pids of the run, one bit each, up to the kernel's pid_max.
struct PidSet {
    unsigned char* bits = nullptr;
    long size = 0;

    bool allocate()
    {
        long pid_max = 4194304; // the kernel's largest, when pid_max cannot be read
        if (FILE* file = fopen("/proc/sys/kernel/pid_max", "r")) {
            if (fscanf(file, "%ld", &pid_max) != 1)
                pid_max = 4194304;
            fclose(file);
        }
        size = pid_max + 1;
        bits = static_cast<unsigned char*>(calloc(static_cast<size_t>(size / 8 + 1), 1));
        return bits != nullptr;
    }
    bool has(long pid) const { return pid > 0 && pid < size && (bits[pid / 8] & (1u << (pid % 8))); }
    void add(long pid)
    {
        if (pid > 0 && pid < size)
            bits[pid / 8] |= static_cast<unsigned char>(1u << (pid % 8));
    }
};

// Sends one control message (listen or ignore) to the process-event connector.
bool send_control(int sock, proc_cn_mcast_op op)
{
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof op)];
    memset(request, 0, sizeof request);
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof op;
    memcpy(message->data, &op, sizeof op);
    return send(sock, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

// A socket subscribed to the connector's process events, or -1 after saying why.
int subscribe()
{
    const int sock = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (sock < 0) {
        perror("floor_connector: socket(NETLINK_CONNECTOR)");
        return -1;
    }
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    sockaddr_nl address;
    memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = static_cast<__u32>(getpid());
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !send_control(sock, PROC_CN_MCAST_LISTEN)) {
        fprintf(stderr, "floor_connector: cannot subscribe to the process-event connector (it needs CAP_NET_ADMIN): %s\n",
                strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// Counts one report if it is about the run, and takes a new process into the run.
void count(const proc_event& event, PidSet& run, Counts& counts)
{
    switch (event.what) {
    case proc_event::PROC_EVENT_FORK: {
        const auto& fork = event.event_data.fork;
        if (!run.has(fork.parent_tgid))
            return;
        if (fork.child_pid == fork.child_tgid) {
            run.add(fork.child_tgid);
            ++counts.forks;
        } else if (run.has(fork.child_tgid)) {
            ++counts.threads;
        }
        return;
    }
    case proc_event::PROC_EVENT_EXEC:
        if (run.has(event.event_data.exec.process_tgid))
            ++counts.execs;
        return;
    case proc_event::PROC_EVENT_EXIT:
        if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid &&
            run.has(event.event_data.exit.process_tgid))
            ++counts.exits;
        return;
    default:
        return;
    }
}

// Reads every report waiting on the socket.
void read_reports(int sock, PidSet& run, Counts& counts)
{
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            counts.lost = true;
            continue;
        }
        if (n <= 0)
            return; // EAGAIN: nothing more for now
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            if (message->id.idx == CN_IDX_PROC && message->id.val == CN_VAL_PROC &&
                message->len >= sizeof(proc_event))
                count(*reinterpret_cast<const proc_event*>(message->data), run, counts);
        }
    }
}

// Reaps every child that has ended. Returns false once no child is left.
bool reap(pid_t command, int& command_status)
{
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == command)
            command_status = status;
        if (pid > 0)
            continue;
        if (pid < 0 && errno == EINTR)
            continue;
        return pid == 0; // ECHILD: the run's subtree is gone
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: floor_connector COMMAND [ARG...]\n");
        return 2;
    }
    PidSet run;
    if (!run.allocate()) {
        perror("floor_connector: the run's pid set");
        return 125;
    }
    sigset_t child_signal;
    sigset_t old_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &old_mask);
    const int signals = signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    const int sock = subscribe();
    if (signals < 0 || sock < 0)
        return 125;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    run.add(getpid()); // a child made with CLONE_PARENT is reported as this process's
    const pid_t command = fork();
    if (command < 0) {
        perror("floor_connector: fork");
        return 125;
    }
    if (command == 0) {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        execvp(argv[1], argv + 1);
        perror("floor_connector: exec");
        _exit(127);
    }
    run.add(command);
    Counts counts;
    int command_status = 0;
    for (bool children_left = true; children_left;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            perror("floor_connector: poll");
            return 125;
        }
        if (fds[0].revents != 0)
            read_reports(sock, run, counts);
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            children_left = reap(command, command_status);
        }
    }
    read_reports(sock, run, counts); // what came before the last reaping
    send_control(sock, PROC_CN_MCAST_IGNORE);
    fprintf(stderr, "floor_connector: %s%ld forks, %ld threads, %ld execs, at least %ld exits reported of the run\n",
            counts.lost ? "reports were lost; at least " : "", counts.forks, counts.threads, counts.execs, counts.exits);
    if (WIFSIGNALED(command_status))
        return 128 + WTERMSIG(command_status);
    return WEXITSTATUS(command_status);
}
