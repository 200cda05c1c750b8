// SPDX-License-Identifier: MIT
#include "recorder.h"

#include "event_text.h"

#include "posix/io.h"
#include "sanitize.h"
#include "version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace procscope {
namespace {

using nlohmann::json;

constexpr std::size_t flush_size = 65536;
// The length of the slices at a fork's two ends, in microseconds.
constexpr double fork_slice = 1;

// An instant on a process's main-thread track. "I" is the phase Chromium writes
// and the only one DevTools' performance panel reads; Perfetto and
// chrome://tracing read it too.
EventText instant(const char* category, std::string_view name, pid_t pid, double at)
{
    EventText e;
    e.add("ph", "I").add("s", "t").add("cat", category).add("name", name).add("pid", pid).add("tid", pid).add("ts", at);
    return e;
}

// A metadata event: a name (or sort index) for a process's or thread's track.
EventText metadata(const char* name, pid_t pid, EventText args)
{
    EventText e;
    e.add("ph", "M").add("name", name).add("pid", pid).add("args", args);
    return e;
}

// A complete slice ("X") on a track, from ts for dur microseconds.
EventText slice(const char* category, std::string_view name, pid_t pid, pid_t tid, double ts, double dur)
{
    EventText e;
    e.add("ph", "X").add("cat", category).add("name", name).add("pid", pid).add("tid", tid).add("ts", ts).add("dur", dur);
    return e;
}

EventText one(std::string_view key, std::string_view value)
{
    EventText e;
    e.add(key, value);
    return e;
}

// The wall-clock time a steady-clock time point stands for, read now.
std::chrono::system_clock::time_point wall_time_of(Clock::time_point at)
{
    const auto now_steady = Clock::now();
    const auto now_wall = std::chrono::system_clock::now();
    return now_wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_steady - at);
}

// RFC 3339 in UTC with microseconds: 2024-05-01T12:00:00.000042Z.
std::string utc_text(std::chrono::system_clock::time_point at)
{
    const auto micros = std::chrono::floor<std::chrono::microseconds>(at).time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0));
    const long fraction = static_cast<long>(micros - static_cast<long long>(seconds) * 1000000);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    char micro_text[32];
    std::snprintf(micro_text, sizeof micro_text, ".%06ldZ", fraction);
    return std::string(text, length) + micro_text;
}

EventText status_args(const std::optional<int>& status)
{
    EventText args;
    args.add("status", status ? describe_status(*status) : std::string("not seen"));
    if (status && WIFEXITED(*status))
        args.add("code", WEXITSTATUS(*status));
    else
        args.add_null("code");
    if (status && WIFSIGNALED(*status))
        args.add("signal", WTERMSIG(*status));
    else
        args.add_null("signal");
    return args;
}

// A pid, or null where there is none.
EventText& add_pid(EventText& text, std::string_view key, std::optional<pid_t> pid)
{
    return pid ? text.add(key, *pid) : text.add_null(key);
}

} // namespace

recorded::State recorded_state(procfs::Activity activity)
{
    using procfs::Activity;
    using recorded::State;
    switch (activity) {
    case Activity::Running: return State::Running;
    case Activity::Paused: return State::Paused;
    case Activity::Waiting: return State::Waiting;
    case Activity::Sleeping: return State::Sleeping;
    case Activity::Locked: return State::Locked;
    case Activity::Polling: return State::Polling;
    case Activity::Blocked: return State::Blocked;
    case Activity::Unknown: return State::Unknown;
    case Activity::Stopped: return State::Stopped;
    case Activity::Zombie: return State::Zombie;
    case Activity::Gone: return State::Gone;
    }
    return State::Unknown;
}

Recorder::Recorder(const std::string& path, Clock::time_point start)
    : start_(start), name_("the recording " + printable(path))
{
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!file_)
        throw std::system_error(errno, std::generic_category(), "cannot create the recording " + path);
    // Writes to a pipe or a terminal could stall the run behind their reader; a
    // file's never do.
    struct stat facts {};
    if (fstat(file_.get(), &facts) != 0 || !S_ISREG(facts.st_mode))
        throw std::runtime_error("cannot record to " + path + ": not a regular file");
    buffer_ = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
    const auto wall = wall_time_of(start_);
    start_time_ = {{"start_time", utc_text(wall)},
                   {"start_unix_us", std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count()}};
}

Recorder::~Recorder()
{
    // Whatever ended the run, the file stays valid JSON.
    if (!closed_)
        close_file(json{{"tool", "procscope"}, {"version", version}, {"ended", "before its summary"}});
}

double Recorder::micros(Clock::time_point at) const
{
    // Whole microseconds: a start plus a duration then adds up exactly to the
    // end, so that a life bounded by another's end is seen to be.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count());
}

void Recorder::event(const EventText& event)
{
    if (!first_)
        buffer_ += ",\n";
    first_ = false;
    event.write_to(buffer_);
    if (buffer_.size() >= flush_size)
        flush();
}

void Recorder::flush()
{
    if (error_ == 0 && !buffer_.empty())
        error_ = posix::write_all(file_.get(), buffer_);
    buffer_.clear();
}

void Recorder::started(const RunInfo& run)
{
    self_ = getpid();
    run_ = {{"tool", "procscope"},
            {"version", version},
            {"command", run.command.empty() ? "-p " + std::to_string(run.root) : quoted_command(run.command)},
            {"events", run.source.name}};
}

void Recorder::changed(const Change& change)
{
    const double at = micros(change.at);
    const auto& p = change.process;
    const auto mark = [&](const char* category, const std::string& name) {
        return instant(category, name, p.pid, at);
    };
    switch (change.kind) {
    case ChangeKind::Created:
        on_created(change, at);
        break;
    case ChangeKind::ThreadCreated: {
        open_[p.pid].threads[change.other] = at;
        auto named = metadata("thread_name", p.pid, one("name", "thread " + std::to_string(change.other)));
        event(named.add("tid", change.other));
        break;
    }
    case ChangeKind::ThreadEnded:
        if (auto& threads = open_[p.pid].threads; threads.count(change.other)) {
            write_thread(p.pid, change.other, threads[change.other], at);
            threads.erase(change.other);
        }
        break;
    case ChangeKind::Ran: {
        const std::string name = name_in_words(p.name);
        event(mark("exec", "exec").add("args", one("name", name)));
        event(metadata("process_name", p.pid, one("name", name)));
        break;
    }
    case ChangeKind::Reparented: {
        EventText args;
        args.add("parent", p.parent).add("former_parent", change.other);
        event(mark("reparented", p.parent == self_ ? "adopted" : "reparented").add("args", args));
        break;
    }
    case ChangeKind::Exited: {
        event(mark("exited", "exited").add("args", status_args(change.status)));
        // Named only now, by the kernel's record of its end: its slice is named so too.
        if (p.named_at_end)
            event(metadata("process_name", p.pid, one("name", name_in_words(p.name))));
        on_state(p, at);
        break;
    }
    case ChangeKind::StateChanged:
        on_state(p, at);
        break;
    case ChangeKind::Reaped:
        on_reaped(change, at);
        break;
    case ChangeKind::EventsLost: {
        EventText lost;
        lost.add("ph", "I").add("s", "g").add("cat", "lost").add("name", "events lost").add("pid", 0).add("tid", 0);
        event(lost.add("ts", at));
        break;
    }
    }
}

void Recorder::on_created(const Change& change, double at)
{
    const auto& p = change.process;
    const std::string name = name_in_words(p.name);
    event(metadata("process_name", p.pid, one("name", name)));
    EventText sort;
    event(metadata("process_sort_index", p.pid, sort.add("sort_index", p.order)));
    event(metadata("thread_name", p.pid, one("name", name)).add("tid", p.pid));
    EventText args;
    args.add("ppid", change.other).add("order", p.order).add("name", name);
    event(instant("created", "created", p.pid, at).add("args", args));
    if (open_.count(change.other))
        write_fork(change.other, p.pid, p.order, at);
    // What it does is not known until a look at /proc (or its end) tells: no
    // state slice until then.
    open_[p.pid] = p.seen ? Open{.born = at, .state = recorded_state(p.activity),
                                 .state_words = state_in_words(p.activity, p.call), .call = p.call, .state_since = at,
                                 .threads = {}}
                          : Open{.born = at, .state = {}, .state_words = {}, .call = -1, .state_since = at, .threads = {}};
}

void Recorder::write_fork(pid_t parent, pid_t child, long order, double at)
{
    // An arrow from the parent's track to the child's. DevTools binds each end
    // of a flow to the slice of the flow's category that starts at its time on
    // its track, and keeps one event per time in a flow: so each end has a
    // slice of one microsecond, and the child's end is one microsecond after
    // the fork. Times are whole microseconds, so these slices nest inside
    // whatever else is on the track.
    EventText to_child;
    event(slice("fork", "fork", parent, parent, at, fork_slice).add("args", to_child.add("child", child)));
    EventText start;
    start.add("ph", "s").add("cat", "fork").add("name", "fork").add("id", order).add("pid", parent).add("tid", parent);
    event(start.add("ts", at));
    EventText from_parent;
    event(slice("fork", "forked", child, child, at + fork_slice, fork_slice).add("args", from_parent.add("parent", parent)));
    EventText end;
    end.add("ph", "f").add("bp", "e").add("cat", "fork").add("name", "fork").add("id", order).add("pid", child);
    event(end.add("tid", child).add("ts", at + fork_slice));
}

void Recorder::close_state(pid_t pid, double at)
{
    const auto it = open_.find(pid);
    if (it == open_.end() || !it->second.state || at <= it->second.state_since)
        return;
    EventText args;
    args.add("state", recorded::key_of(*it->second.state));
    if (it->second.state == recorded::State::Blocked && it->second.call >= 0)
        args.add("call", syscall_name(it->second.call));
    const double since = it->second.state_since;
    event(slice("state", it->second.state_words, pid, pid, since, at - since).add("args", args));
}

void Recorder::on_state(const Process& process, double at)
{
    const auto it = open_.find(process.pid);
    if (it == open_.end())
        return;
    const std::string words = state_in_words(process.activity, process.call);
    if (words == it->second.state_words)
        return;
    close_state(process.pid, at);
    it->second.state = recorded_state(process.activity);
    it->second.state_words = words;
    it->second.call = process.call;
    it->second.state_since = at;
}

void Recorder::on_reaped(const Change& change, double at)
{
    // A reaping found by a look (the process gone from /proc) came at some moment
    // after its earliest bound: from there on, whether the process was still a
    // zombie (or still ran) is not known, and its state slice says so.
    const double earliest = std::min(micros(change.not_before), at);
    if (change.at_the_latest)
        state_not_known(change.process.pid, earliest);
    const bool exact = !change.at_the_latest && earliest == at;
    write_reaped(change.process, change.by_kernel ? std::nullopt : std::optional(change.other), change.status, at,
                 exact, earliest);
}

void Recorder::state_not_known(pid_t pid, double from)
{
    const auto it = open_.find(pid);
    if (it == open_.end())
        return;
    from = std::max(from, it->second.state_since);
    close_state(pid, from);
    it->second.state = recorded::State::Unknown;
    it->second.state_words = "not known: its reaping was found later, by a look at /proc";
    it->second.call = -1;
    it->second.state_since = from;
}

void Recorder::write_reaped(const Process& process, std::optional<pid_t> reaper, const std::optional<int>& status,
                            double at, bool exact, double earliest)
{
    auto args = status_args(status);
    // No reaper: the kernel reaped it as it ended, its parent ignoring SIGCHLD.
    add_pid(args, "by", reaper).add("by_procscope", reaper == self_).add("by_kernel", !reaper);
    // When it was reaped: at ts, or (exact false) between earliest and ts.
    args.add("exact", exact).add("earliest", earliest);
    event(instant("reaped", "reaped", process.pid, at).add("args", args));
    auto facts = status_args(status);
    close_process(process, at, add_pid(facts, "reaped_by", reaper));
}

void Recorder::write_thread(pid_t pid, pid_t tid, double since, double at)
{
    EventText args;
    event(slice("thread", "thread", pid, tid, since, at - since).add("args", args.add("tid", tid)));
}

void Recorder::close_process(const Process& process, double at, EventText facts)
{
    const auto it = open_.find(process.pid);
    if (it == open_.end())
        return;
    close_state(process.pid, at);
    for (const auto& [tid, since] : it->second.threads)
        write_thread(process.pid, tid, since, at);
    // The main thread's life is the process slice itself, on the same track: a
    // thread slice of its own would draw the same span again one row below.
    const double born = it->second.born;
    facts.add("ppid", process.parent_at_birth).add("order", process.order);
    facts.add("cmdline", command_line_in_words(process.cmdline));
    // Sampling sees no exec: a process that ended unseen is named as the last look saw it.
    if (process.name_as_last_seen)
        facts.add("name_as_last_seen", true);
    event(slice("process", name_in_words(process.name), process.pid, process.pid, born, at - born).add("args", facts));
    open_.erase(it);
}

void Recorder::finish(const Tracker& tracker, const std::vector<std::string>& summary)
{
    // What is still alive is recorded as alive to the end of the recording.
    const double at = micros(Clock::now());
    for (const auto& [pid, process] : tracker.processes()) {
        EventText alive;
        alive.add("status", "alive").add_null("code").add_null("signal").add_null("reaped_by");
        close_process(process, at, alive);
    }
    json other = run_.is_null() ? json{{"tool", "procscope"}, {"version", version}} : run_;
    // A run that never started (its command could not be run) has no source to name.
    other["exact"] = !tracker.tally().lost_events && other.value("events", std::string()) != "sample";
    json facts = json::object();
    for (const auto& line : summary) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            facts[line.substr(0, colon)] = line.substr(colon + 2);
    }
    other["summary"] = std::move(facts);
    close_file(other);
}

void Recorder::close_file(nlohmann::json other)
{
    closed_ = true;
    other["format"] = recorded::format_version;
    other.update(start_time_);
    buffer_ += "\n],\"otherData\":" + other.dump(-1, ' ', false, json::error_handler_t::replace) + "}\n";
    flush();
}

} // namespace procscope
