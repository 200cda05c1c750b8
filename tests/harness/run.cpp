// SPDX-License-Identifier: MIT
#include "run.h"

#include "fds.h"
#include "pids_cgroup.h"
#include "posix/argv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef DEMO_DIR
#error "DEMO_DIR must name the folder that holds the demo programs"
#endif

extern char** environ;

namespace harness {
namespace {

using procfs::Activity;

bool is_settled(Activity activity)
{
    switch (activity) {
    case Activity::Paused:
    case Activity::Waiting:
    case Activity::Sleeping:
    case Activity::Stopped:
    case Activity::Zombie:
        return true;
    default:
        return false;
    }
}

// The test's environment with extra NAME=VALUE entries, which replace any entry of
// the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries(extra);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const std::string& e) { return e.starts_with(name); });
        if (!replaced)
            entries.emplace_back(text);
    }
    return entries;
}

// Reports errno to the harness through the error pipe and ends the child. Only
// async-signal-safe calls are allowed between fork and exec in a threaded program.
[[noreturn]] void fail_in_child(int error_fd)
{
    const int error = errno;
    if (::write(error_fd, &error, sizeof error) < 0) {
        // The harness sees an empty pipe and a status of 127.
    }
    _exit(127);
}

void sleep_between_polls(Clock::duration& pause)
{
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, 10ms);
}

} // namespace

std::string to_string(Input input)
{
    switch (input) {
    case Input::Terminal: return "Terminal";
    case Input::EndOfFile: return "EndOfFile";
    case Input::Pipe: return "Pipe";
    case Input::Closed: return "Closed";
    }
    return "Unknown";
}

std::string to_string(Output output)
{
    return output == Output::Terminal ? "Terminal" : "Pipe";
}

std::string demo_path(const std::string& name)
{
    return std::string(DEMO_DIR) + "/" + name;
}

std::string tool_path(const std::string& name)
{
    return demo_path(name);
}

DemoRun::DemoRun(const std::string& program, Options options) : options_(std::move(options))
{
    spawn(program, options_);
    reader_ = std::jthread([this](std::stop_token stop) { read_output(stop); });
}

DemoRun::~DemoRun()
{
    if (!over_) {
        const Processes left = processes();
        if ((!left.empty() || !group_is_empty()) && !leftovers_reported_)
            ADD_FAILURE() << "teardown found processes of the run still there:\n" << describe(left);
        kill_everything();
        finish_output();
    }
}

namespace {

// What the child's standard input is: an fd to give it as fd 0 (-1: none, fd 0
// closed), and the fd that owns it, if the harness opened one for it.
struct ChildInput {
    posix::UniqueFd owned;
    int fd = -1;
};

ChildInput child_input(const Options& options, const std::optional<Pty>& pty)
{
    ChildInput input;
    switch (options.input) {
    case Input::Terminal:
        input.fd = pty->slave.get();
        break;
    case Input::EndOfFile:
        input.owned = checked_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null");
        input.fd = input.owned.get();
        break;
    case Input::Pipe: {
        if (options.piped_input.size() > 65536)
            throw std::invalid_argument("piped input larger than a pipe holds");
        auto [read_end, write_end] = make_pipe();
        write_all(write_end.get(), options.piped_input, "write the piped input");
        input.owned = std::move(read_end);
        input.fd = input.owned.get();
        break;
    }
    case Input::Closed:
        break;
    }
    return input;
}

// Everything the forked child needs, ready before the fork: after it, the child
// only makes system calls.
struct ChildSetup {
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    int exec_error_fd = -1; // where an errno goes if the exec fails
    int cgroup_fd = -1;
    std::optional<rlimit> address_space;
    std::optional<rlimit> open_files;
};

[[noreturn]] void exec_in_child(const ChildSetup& setup, const posix::Argv& argv, const posix::Argv& envp)
{
    const int error_fd = setup.exec_error_fd;
    if (setsid() < 0)
        fail_in_child(error_fd);
    if (setup.cgroup_fd >= 0 && ::write(setup.cgroup_fd, "0", 1) != 1)
        fail_in_child(error_fd);
    if (setup.address_space && setrlimit(RLIMIT_AS, &*setup.address_space) != 0)
        fail_in_child(error_fd);
    if (setup.open_files && setrlimit(RLIMIT_NOFILE, &*setup.open_files) != 0)
        fail_in_child(error_fd);
    if (dup2(setup.out_fd, 1) < 0 || dup2(setup.err_fd, 2) < 0)
        fail_in_child(error_fd);
    if (setup.in_fd >= 0 ? dup2(setup.in_fd, 0) < 0 : ::close(0) < 0 && errno != EBADF)
        fail_in_child(error_fd);
    // Whatever else this process has open must not reach the demo.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        fail_in_child(error_fd);
    execve(argv.program(), argv.get(), envp.get());
    fail_in_child(error_fd);
}

std::optional<rlimit> limit_of(const std::optional<rlim_t>& value)
{
    if (!value)
        return std::nullopt;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = *value;
    return limit;
}

} // namespace

void DemoRun::spawn(const std::string& program, const Options& options)
{
    // Orphans of the run are adopted by this process, so that their end is seen.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_CHILD_SUBREAPER)");

    if (options.input == Input::Terminal || options.output == Output::Terminal)
        pty_ = open_pty();
    const ChildInput input = child_input(options, pty_);

    posix::UniqueFd child_out;
    if (options.output == Output::Terminal) {
        stdout_ = checked_fd(fcntl(pty_->master.get(), F_DUPFD_CLOEXEC, 3), "dup the pty master");
    } else {
        auto [read_end, write_end] = make_pipe();
        stdout_ = std::move(read_end);
        child_out = std::move(write_end);
    }
    auto [errors_read, errors_write] = make_pipe();
    stderr_ = std::move(errors_read);
    auto [exec_error_read, exec_error_write] = make_pipe();

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    const posix::Argv argv(std::move(argv_strings));
    const posix::Argv envp(environment_with(options.environment));
    const ChildSetup setup{.in_fd = input.fd,
                           .out_fd = options.output == Output::Terminal ? pty_->slave.get() : child_out.get(),
                           .err_fd = errors_write.get(),
                           .exec_error_fd = exec_error_write.get(),
                           .cgroup_fd = options.cgroup != nullptr ? options.cgroup->procs_fd() : -1,
                           .address_space = limit_of(options.address_space_limit),
                           .open_files = limit_of(options.open_files_limit)};

    started_at_ = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork " + program);
    if (pid == 0)
        exec_in_child(setup, argv, envp);
    leader_ = pid;
    exec_error_write.reset();
    int error = 0;
    ssize_t got;
    do {
        got = ::read(exec_error_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof error) {
        int status = 0;
        waitpid(pid, &status, 0);
        leader_ = -1;
        over_ = true;
        throw std::system_error(error, std::generic_category(), "start " + program);
    }
}

void DemoRun::read_output(std::stop_token stop)
{
    pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
    std::string* sinks[2] = {&output_, &errors_};
    int open = 2;
    while (open > 0) {
        const bool stopping = stop.stop_requested();
        const int ready = poll(fds, 2, stopping ? 0 : 100);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 && (ready < 0 || stopping))
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard lock(output_mutex_);
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file, or EIO from a pty master once the slave is closed.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    output_done_ = true;
}

Processes DemoRun::scan()
{
    std::vector<procfs::ProcessStat> all;
    for (const pid_t pid : procfs::list_pids()) {
        if (auto stat = procfs::read_stat(pid))
            all.push_back(std::move(*stat));
    }
    std::map<pid_t, pid_t> parent_of;
    for (const auto& stat : all)
        parent_of[stat.pid] = stat.ppid;
    // Every descendant of this process: the leader and what it started, and whatever
    // the test process adopted as the subreaper when a parent of the run ended.
    const pid_t self = getpid();
    const auto descends_from_self = [&](pid_t pid) {
        for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
            const auto it = parent_of.find(pid);
            if (it == parent_of.end())
                return false;
            if (it->second == self)
                return true;
            pid = it->second;
        }
        return false;
    };

    Processes found;
    for (auto& stat : all) {
        // A session id is a pid, and can be another program's once the leader is
        // reaped: only this process's descendants are of the run.
        const bool member = (stat.session == leader_ || options_.follow_descendants) && descends_from_self(stat.pid);
        if (!member)
            continue;
        const auto activity = procfs::read_activity(stat);
        found.push_back({std::move(stat), activity});
    }
    std::sort(found.begin(), found.end(), [](const Process& a, const Process& b) { return a.pid() < b.pid(); });
    return found;
}

void DemoRun::reap_children(const Processes& processes)
{
    const pid_t self = getpid();
    for (const auto& process : processes) {
        if (process.activity != Activity::Zombie || process.ppid() != self)
            continue;
        int status = 0;
        if (waitpid(process.pid(), &status, WNOHANG) == process.pid())
            reaped_.push_back({process.pid(), status});
    }
}

Processes DemoRun::processes()
{
    if (leader_ < 0)
        return {};
    Processes found = scan();
    const auto reaped_before = reaped_.size();
    reap_children(found);
    if (reaped_.size() != reaped_before) {
        std::erase_if(found, [&](const Process& p) {
            return std::any_of(reaped_.begin() + static_cast<std::ptrdiff_t>(reaped_before), reaped_.end(),
                               [&](const Reaped& r) { return r.pid == p.pid(); });
        });
    }
    return found;
}

std::optional<Process> DemoRun::process(pid_t pid)
{
    for (auto& p : processes()) {
        if (p.pid() == pid)
            return p;
    }
    return std::nullopt;
}

std::optional<Processes> DemoRun::wait_until(const Condition& condition, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    Clock::duration pause = 1ms;
    for (;;) {
        // A scan of /proc can miss a process: one forked during the scan with a pid
        // below the scan's position (pids wrap around) whose parent ended before the
        // scan reached it. The states waited for here last, so a second scan that
        // agrees confirms the first.
        if (condition(processes())) {
            Processes confirmed = processes();
            if (condition(confirmed))
                return confirmed;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        sleep_between_polls(pause);
    }
}

bool DemoRun::leader_reaped() const
{
    return std::any_of(reaped_.begin(), reaped_.end(), [&](const Reaped& r) { return r.pid == leader_; });
}

bool DemoRun::group_is_empty() const
{
    // Every process of a run stays in the leader's process group (the demos never
    // change it), and the kernel answers for the whole group at once, zombies
    // included, where a scan of /proc, which reads one process after another,
    // can miss processes that fork and end while it runs. The group's id is the
    // leader's pid, which the kernel does not hand out again while any process
    // is in the group: so while the leader is unreaped, or once it is reaped but
    // no process has its pid, a group with that id is the run's.
    if (::kill(-leader_, 0) != 0 && errno == ESRCH)
        return true;
    // Members are there. With the leader reaped, a process that has its pid means
    // the id was handed out again: the run's group had emptied before.
    return leader_reaped() && procfs::read_stat(leader_).has_value();
}

std::optional<Processes> DemoRun::wait_settled(std::optional<std::size_t> count, Clock::duration timeout)
{
    return wait_until(
        [&](const Processes& ps) {
            return (!count || ps.size() == *count) &&
                   std::all_of(ps.begin(), ps.end(), [](const Process& p) { return is_settled(p.activity); });
        },
        timeout);
}

bool DemoRun::wait_for_output(const std::function<bool(const std::string&)>& condition, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    Clock::duration pause = 1ms;
    for (;;) {
        processes(); // keep reaping meanwhile
        if (condition(output()))
            return true;
        if (Clock::now() >= deadline)
            return false;
        sleep_between_polls(pause);
    }
}

testing::AssertionResult DemoRun::ends_within(Clock::duration timeout)
{
    if (!wait_until([this](const Processes& ps) { return ps.empty() && group_is_empty(); }, timeout)) {
        leftovers_reported_ = true;
        return testing::AssertionFailure()
               << "the run still has processes after "
               << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s:\n"
               << describe(processes());
    }
    ended_at_ = Clock::now();
    over_ = true;
    finish_output();
    return testing::AssertionSuccess();
}

void DemoRun::finish_output()
{
    // Every writer has ended; closing the harness's own end of the pty lets the
    // reader see the end of the output once it has read all of it.
    if (pty_)
        pty_->slave.reset();
    const auto deadline = Clock::now() + 10s;
    Clock::duration pause = 1ms;
    while (!output_done_ && Clock::now() < deadline)
        sleep_between_polls(pause);
    if (!output_done_)
        ADD_FAILURE() << "the output of the run did not reach its end: some process outside the run holds it";
    reader_.request_stop();
    if (reader_.joinable())
        reader_.join();
}

void DemoRun::kill_everything()
{
    const auto deadline = Clock::now() + 30s;
    Clock::duration pause = 1ms;
    for (;;) {
        const Processes left = processes();
        if (left.empty() && group_is_empty())
            return;
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "could not kill and reap the rest of the run:\n" << describe(left);
            return;
        }
        // The group's id cannot be handed out again while it has members; once it
        // has none, it may be another's.
        if (!leader_reaped() && !group_is_empty())
            ::kill(-leader_, SIGKILL);
        for (const auto& p : left)
            ::kill(p.pid(), SIGKILL);
        sleep_between_polls(pause);
    }
}

std::string DemoRun::output() const
{
    std::lock_guard lock(output_mutex_);
    return output_;
}

std::string DemoRun::errors() const
{
    std::lock_guard lock(output_mutex_);
    return errors_;
}

std::optional<int> DemoRun::exit_code(pid_t pid) const
{
    for (const auto& r : reaped_) {
        if (r.pid == pid && WIFEXITED(r.status))
            return WEXITSTATUS(r.status);
    }
    return std::nullopt;
}

void DemoRun::type(std::string_view text)
{
    if (options_.input != Input::Terminal || !pty_ || !pty_->slave)
        throw std::logic_error("typing needs a run whose input is a live terminal");
    write_all(pty_->master.get(), text, "type at the pty");
}

int DemoRun::unread_input() const
{
    if (options_.input != Input::Terminal || !pty_ || !pty_->slave)
        throw std::logic_error("unread input needs a run whose input is a live terminal");
    return harness::unread_input(*pty_);
}

void DemoRun::steer_keystroke(pid_t target)
{
    const auto settled = wait_settled();
    if (!settled)
        throw std::runtime_error("the run did not settle before a keystroke:\n" + describe(processes()));
    const auto target_entry = std::find_if(settled->begin(), settled->end(),
                                           [&](const Process& p) { return p.pid() == target; });
    if (target_entry == settled->end() || target_entry->activity != Activity::Paused)
        throw std::runtime_error("process " + std::to_string(target) + " is not paused:\n" + describe(*settled));

    std::vector<pid_t> others;
    for (const auto& p : with_activity(*settled, Activity::Paused)) {
        if (p.pid() != target)
            others.push_back(p.pid());
    }
    const auto is_other = [&](const Process& p) {
        return std::find(others.begin(), others.end(), p.pid()) != others.end();
    };

    for (const pid_t pid : others)
        ::kill(pid, SIGSTOP);
    if (!wait_until([&](const Processes& ps) {
            return std::all_of(ps.begin(), ps.end(),
                               [&](const Process& p) { return !is_other(p) || p.activity == Activity::Stopped; });
        }))
        throw std::runtime_error("the other paused processes did not stop:\n" + describe(processes()));

    const auto reads_before = procfs::read_syscall_reads(target);
    if (!reads_before)
        throw std::runtime_error("cannot read /proc/" + std::to_string(target) + "/io");
    type("\n");
    const bool taken = wait_until([&](const Processes& ps) {
                           const auto it = std::find_if(ps.begin(), ps.end(),
                                                        [&](const Process& p) { return p.pid() == target; });
                           if (it == ps.end() || it->activity == Activity::Zombie)
                               return true;
                           const auto reads = procfs::read_syscall_reads(target);
                           return !reads || *reads > *reads_before;
                       }).has_value();

    for (const pid_t pid : others)
        ::kill(pid, SIGCONT);
    if (!taken)
        throw std::runtime_error("process " + std::to_string(target) + " did not read the keystroke:\n" +
                                 describe(processes()));
    if (!wait_until([&](const Processes& ps) {
            return std::none_of(ps.begin(), ps.end(),
                                [&](const Process& p) { return is_other(p) && p.activity == Activity::Stopped; });
        }))
        throw std::runtime_error("the stopped processes did not continue:\n" + describe(processes()));
}

std::map<pid_t, int> DemoRun::end_leaves_first()
{
    std::map<pid_t, int> codes;
    for (;;) {
        const auto settled = wait_settled();
        if (!settled)
            throw std::runtime_error("the run did not settle:\n" + describe(processes()));
        for (const auto& p : *settled) {
            if (p.activity == Activity::Zombie && p.stat.exit_status && WIFEXITED(*p.stat.exit_status))
                codes[p.pid()] = WEXITSTATUS(*p.stat.exit_status);
        }
        const auto leaf = std::find_if(settled->begin(), settled->end(), [&](const Process& p) {
            return p.activity == Activity::Paused &&
                   std::none_of(settled->begin(), settled->end(), [&](const Process& child) {
                       return child.ppid() == p.pid() && child.activity != Activity::Zombie;
                   });
        });
        if (leaf == settled->end())
            break;
        steer_keystroke(leaf->pid());
    }
    const auto ended = ends_within();
    if (!ended)
        throw std::runtime_error(ended.message());
    for (const auto& r : reaped_) {
        if (WIFEXITED(r.status))
            codes[r.pid] = WEXITSTATUS(r.status);
    }
    return codes;
}

Processes with_activity(const Processes& processes, procfs::Activity activity)
{
    Processes matching;
    std::copy_if(processes.begin(), processes.end(), std::back_inserter(matching),
                 [&](const Process& p) { return p.activity == activity; });
    return matching;
}

std::vector<Thread> threads_of(pid_t pid)
{
    std::vector<Thread> threads;
    for (const pid_t tid : procfs::list_threads(pid)) {
        if (const auto stat = procfs::read_thread_stat(pid, tid))
            threads.push_back({tid, procfs::read_thread_activity(pid, *stat)});
    }
    return threads;
}

Processes children_of(const Processes& processes, pid_t pid)
{
    Processes children;
    std::copy_if(processes.begin(), processes.end(), std::back_inserter(children),
                 [&](const Process& p) { return p.ppid() == pid; });
    return children;
}

procfs::Activity activity_of(const Processes& processes, pid_t pid)
{
    const auto it = std::find_if(processes.begin(), processes.end(), [&](const Process& p) { return p.pid() == pid; });
    return it == processes.end() ? Activity::Gone : it->activity;
}

std::vector<pid_t> pids_reaped(const DemoRun& run)
{
    std::vector<pid_t> pids;
    for (const auto& r : run.reaped())
        pids.push_back(r.pid);
    return pids;
}

bool all_are(const Processes& processes, procfs::Activity activity)
{
    return std::all_of(processes.begin(), processes.end(), [&](const Process& p) { return p.activity == activity; });
}

std::string describe(const Processes& processes)
{
    std::ostringstream text;
    for (const auto& p : processes) {
        text << "  pid " << p.pid() << " ppid " << p.ppid() << " state " << p.stat.state << " "
             << procfs::to_string(p.activity) << " threads " << p.stat.threads << " " << p.stat.name << "\n";
    }
    if (processes.empty())
        text << "  (none)\n";
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace harness
