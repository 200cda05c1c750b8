// SPDX-License-Identifier: MIT
// procscope's split screen drawn from a fixed run, for the screen's tests: a
// tracker fed canned events, shown on the terminal this program runs on, and
// redrawn until F10 (or Ctrl-] q) ends it; then the screen's end, with a summary.
//
// The run: "demo --x" (1001, waiting for a child) made a child that is paused
// reading its input (1002), one that ended with status 3 and waits to be reaped
// (1003), one stopped by a signal (1004) in a job of its own, which does not have the terminal, five identical sleeping workers
// (1010-1014), and one orphan (1020) whose parent (1005) ended and was reaped, so
// that procscope took it over. The pane shows one line the command wrote.
#include "display/screen.h"
#include "tracker.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using procfs::Activity;
using procscope::Clock;
using procscope::Display;

constexpr pid_t self = 1000;
constexpr pid_t root = 1001;

struct Fed {
    Clock::duration at;
    procscope::EventData what;
};

procscope::ProcessSeen seen(pid_t pid, pid_t parent, const char* name, Activity activity)
{
    return {.pid = pid, .parent = parent, .group = root, .name = name, .activity = activity};
}

std::vector<Fed> the_run()
{
    std::vector<Fed> run = {
        {1ms, procscope::ProcessCreated{1002, root}},
        {2ms, procscope::ProcessCreated{1003, root}},
        {3ms, procscope::ProcessCreated{1004, root}},
        {4ms, procscope::ProcessCreated{1005, root}},
        {5ms, procscope::ProcessCreated{1020, 1005}},
    };
    for (pid_t worker = 1010; worker <= 1014; ++worker)
        run.push_back({6ms, procscope::ProcessCreated{worker, root}});
    for (pid_t worker = 1010; worker <= 1014; ++worker)
        run.push_back({7ms, procscope::ProgramRun{worker, "worker", std::string("worker\0", 7)}});
    run.insert(run.end(), {
        {10ms, seen(root, self, "demo", Activity::Waiting)},
        {10ms, seen(1002, root, "demo", Activity::Paused)},
        {10ms, procscope::ProcessSeen{.pid = 1004, .parent = root, .group = 1004, .name = "demo",
                                      .activity = Activity::Stopped}},
        {10ms, procscope::TerminalForeground{root}},
        {10ms, seen(1020, 1005, "demo", Activity::Sleeping)},
        {20ms, procscope::ProcessExited{.pid = 1005, .status = 0, .parent = root}},
        {21ms, procscope::ProcessReaped{.pid = 1005, .reaper = root, .status = 0}},
        {22ms, procscope::ParentChanged{1020, self}},
        {30ms, procscope::ProcessExited{.pid = 1003, .status = 3 << 8, .parent = root}},
    });
    for (pid_t worker = 1010; worker <= 1014; ++worker)
        run.push_back({40ms, seen(worker, root, "worker", Activity::Sleeping)});
    return run;
}

} // namespace

int main()
{
    procscope::Screen screen("demo --x", true, [](std::string_view) {});
    procscope::Tracker tracker(self);
    const auto t0 = Clock::now() - 1s;
    std::vector<procscope::Change> changes;
    tracker.started(root, "demo", t0, changes, self, std::string("demo\0--x\0", 9));
    screen.started({.command = {"demo", "--x"}, .root = root, .source = {.name = "ptrace"}, .start = t0,
                    .started_at = t0});
    for (const auto& [at, what] : the_run())
        tracker.apply({t0 + at, what}, changes);
    for (const auto& change : changes)
        screen.changed(change);
    screen.output("hello from the pane\r\n");
    for (bool ended = false; !ended;) {
        screen.refresh(tracker);
        pollfd keys{STDIN_FILENO, POLLIN, 0};
        if (poll(&keys, 1, 100) > 0) {
            for (const auto request : screen.read_keys())
                ended = ended || request == procscope::TerminalRequest::EndRun;
        }
    }
    screen.finish(tracker, {"processes created: 11"});
    return 0;
}
