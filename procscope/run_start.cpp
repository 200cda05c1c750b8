// SPDX-License-Identifier: MIT
#include "run_start.h"

#include "causal_order.h"
#include "events/exit_records.h"
#include "events/probe.h"
#include "procfs/procfs.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace procscope {
namespace {

// The descriptors procscope may keep open for the run at once: what the
// descriptor limit leaves after a reserve for everything else.
std::size_t descriptor_budget()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 3000;
    return limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur - 256) : 0;
}

// Before any source: making sure the kernel wakes a poller at a reaping takes a
// child of procscope's own, which no source must take for one of the run's. A
// quarter of the budget goes to the pidfds that tell reapings, the rest to the
// /proc files of the source's looks.
Following open_watch(EventsChoice choice, pid_t self, SourceNeeds& needs)
{
    Following following;
    const std::size_t budget = descriptor_budget();
    following.reaps = ReapWatch::open(budget / 4, following.reaps_why);
    needs = {.choice = choice, .self = self, .fd_budget = budget - budget / 4, .reaps = following.reaps.get()};
    // The connector's queue as PROCSCOPE_CONNECTOR_BUFFER asks (a small one shows
    // reports lost).
    if (const char* buffer = std::getenv("PROCSCOPE_CONNECTOR_BUFFER"))
        needs.connector_buffer = std::strtoul(buffer, nullptr, 10);
    // And the queue of the kernel's records of ends (a small one shows them lost).
    if (const char* buffer = std::getenv("PROCSCOPE_EXIT_RECORDS_BUFFER"))
        needs.exit_records_buffer = std::strtoul(buffer, nullptr, 10);
    return following;
}

void use(Following& following, ChosenSource&& chosen)
{
    following.source = std::move(chosen.source);
    following.exit_records = std::move(chosen.exit_records);
    following.why = std::move(chosen.why);
}

} // namespace

Following follow_command(EventsChoice choice, pid_t self, const std::function<pid_t()>& start)
{
    SourceNeeds needs;
    Following following = open_watch(choice, self, needs);
    SourceChooser chooser(needs);
    const pid_t pid = start();
    use(following, chooser.for_command(pid));
    return following;
}

Following follow_attached(EventsChoice choice, pid_t self, pid_t root, std::vector<pid_t>& tree)
{
    if (!procfs::read_stat(root))
        throw std::runtime_error("no process " + std::to_string(root) + " to watch");
    SourceNeeds needs;
    Following following = open_watch(choice, self, needs);
    SourceChooser chooser(needs);
    auto chosen = chooser.for_attached(root);
    tree = std::move(chosen.tree);
    use(following, std::move(chosen));
    return following;
}

RunStart::RunStart(Tracker& tracker, Displays& displays, Clock::time_point procscope_start)
    : tracker_(tracker), displays_(displays), procscope_start_(procscope_start)
{
}

Following RunStart::start_command(const std::vector<std::string>& command, EventsChoice choice, pid_t self,
                                  int terminal, Inheritance& inherited,
                                  const std::optional<std::string>& terminal_type)
{
    command_ = command;
    Following following = follow_command(choice, self, [&] {
        launch_.emplace(posix::Argv(command), terminal, inherited, terminal_type);
        // The command has what it inherits; procscope lets go of it, so that the
        // command's closing a pipe, or its end of reading its input, is the real one.
        inherited.let_go();
        return launch_->pid();
    });
    facts_ = following.facts();
    launch_->release();
    return following;
}

Following RunStart::attach(pid_t root, EventsChoice choice, pid_t self)
{
    std::vector<pid_t> tree;
    Following following = follow_attached(choice, self, root, tree);
    facts_ = following.facts();
    started_ = true;
    found_running_ = tree.size();
    const auto now = Clock::now();
    const auto stat = procfs::read_stat(root);
    if (!stat)
        throw std::runtime_error("process " + std::to_string(root) + " ended before it could be watched");
    tracker_.started(root, stat->name, now, changes_, stat->ppid, read_program(root).cmdline.value_or(std::string()));
    for (const pid_t pid : tree) {
        if (pid == root)
            continue;
        if (const auto found = procfs::read_stat(pid))
            tracker_.apply({now, procscope::found_running(pid, found->ppid)}, changes_);
    }
    announce({.command = {}, .root = root, .source = facts_, .start = procscope_start_, .started_at = now});
    return following;
}

void RunStart::note()
{
    if (started_ || !launch_ || launch_->outcome() != Launch::Outcome::Running)
        return;
    started_ = true;
    // Its life starts when it was let go: reports of its first children, read
    // before this, carry later times. It runs what procscope ran: the kernel
    // names a process after the file it runs (at most 15 bytes of it), and its
    // command line is the arguments it was given. (Read from /proc at this
    // moment, the exec may not have set them yet: the pipe that says it came out
    // closes before the new program's arguments are in place.) Its children copy
    // both at their forks; an exec report, where the source has one, says what
    // it really runs if the kernel ran something else (a script without #!).
    const auto born = launch_->released_at();
    const std::string& program = command_.front();
    const std::string name = program.substr(program.rfind('/') + 1).substr(0, 15);
    std::string cmdline;
    for (const auto& word : command_)
        cmdline += word + '\0';
    tracker_.started(launch_->pid(), name.empty() ? std::string(unknown_name) : name, born, changes_, std::nullopt,
                     cmdline);
    announce({.command = command_, .root = launch_->pid(), .source = facts_, .start = procscope_start_,
              .started_at = born});
}

void RunStart::admit(std::vector<Event>& events)
{
    if (started_ || !launch_)
        return;
    const pid_t command = launch_->pid();
    const auto of_command = [&](const Event& e) { return pid_of(e) == command; };
    if (std::any_of(events.begin(), events.end(),
                    [&](const Event& e) { return std::holds_alternative<ProgramRun>(e.what) && of_command(e); }))
        launch_->outcome_within(std::chrono::seconds(1));
    note(); // a report of the command's own means its exec has come out one way or the other
    if (!started_)
        std::erase_if(events, of_command);
}

std::optional<int> RunStart::launch_error() const
{
    if (launch_ && launch_->known_outcome() == Launch::Outcome::Failed)
        return launch_->error();
    return std::nullopt;
}

void RunStart::announce(const RunInfo& run)
{
    displays_.started(run);
    for (const auto& change : changes_)
        displays_.changed(change);
    changes_.clear();
}

} // namespace procscope
