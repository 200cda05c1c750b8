// SPDX-License-Identifier: MIT
#include "json_log_writer.h"

#include "posix/io.h"
#include "sanitize.h"
#include "version.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace procscope {
namespace {

using json = nlohmann::ordered_json;

// The bytes in hex, two lowercase digits a byte.
std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

// A name (or a word) as the displays show it, and its bytes where they differ.
void put_name(json& entry, const std::string& name)
{
    if (name == unknown_name)
        return; // not known: both stay null
    const std::string shown = printable(name);
    entry["name"] = shown;
    if (shown != name)
        entry["name_bytes"] = hex(name);
}

// The words of a command line, as the displays show them, and all of their bytes
// where any word's differ.
void put_argv(json& entry, const std::vector<std::string>& words)
{
    json shown = json::array();
    json bytes = json::array();
    bool differ = false;
    for (const auto& word : words) {
        const std::string text = printable(word);
        differ = differ || text != word;
        shown.push_back(text);
        bytes.push_back(hex(word));
    }
    entry["argv"] = std::move(shown);
    if (differ)
        entry["argv_bytes"] = std::move(bytes);
}


// A raw wait status in fields: the exit code or the signal, and the raw value;
// all null when the status was not seen.
void put_status(json& entry, const std::optional<int>& status)
{
    if (!status)
        return;
    entry["wait_status"] = *status;
    if (WIFEXITED(*status))
        entry["status"] = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status))
        entry["signal"] = WTERMSIG(*status);
}

// Seconds, to the microsecond.
double rounded(double seconds)
{
    return std::round(seconds * 1e6) / 1e6;
}

double span(Clock::duration d)
{
    return rounded(std::chrono::duration<double>(d).count());
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return rounded(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

} // namespace

JsonLogWriter::JsonLogWriter(int fd, Clock::time_point start, std::string file, TreeAtEnd tree_at_end)
    : out_(fd), start_(start), file_(std::move(file)), tree_at_end_(tree_at_end)
{
}

std::string JsonLogWriter::name() const
{
    return file_.empty() ? "the JSON log" : "the JSON log " + printable(file_);
}

double JsonLogWriter::seconds(Clock::time_point at) const
{
    return span(at - start_);
}

json JsonLogWriter::entry(std::string_view kind, Clock::time_point at) const
{
    // Every key in every object, in one order, so that a reader finds each
    // where it looks.
    return json{{"time", seconds(at)},  {"kind", kind},        {"pid", nullptr},         {"ppid", nullptr},
                {"tid", nullptr},       {"name", nullptr},     {"name_bytes", nullptr},  {"argv", nullptr},
                {"argv_bytes", nullptr}, {"status", nullptr},  {"signal", nullptr},      {"wait_status", nullptr},
                {"reaper", nullptr},    {"source", nullptr},   {"exact", nullptr},       {"earliest", nullptr}};
}

void JsonLogWriter::write(const json& entry)
{
    if (out_.error() != 0)
        return;
    // Every string is printable UTF-8 or hex; replace is only a safeguard.
    out_.hold(entry.dump(-1, ' ', false, json::error_handler_t::replace) + '\n'); // as the text log's
}

void JsonLogWriter::started(const RunInfo& run)
{
    self_ = getpid();
    watched_ = run.command.empty();
    started_at_ = run.started_at;
    source_ = run.source;
    json e = entry("start", run.started_at);
    e["pid"] = run.root;
    if (!watched_)
        put_argv(e, run.command);
    e["source"] = "procscope";
    e["exact"] = true;
    e["earliest"] = e["time"];
    e["version"] = json_log_version;
    e["procscope_version"] = version;
    e["procscope_pid"] = self_;
    e["watched"] = watched_;
    e["events"] = source_.name;
    e["events_exact"] = source_.exact;
    e["events_why"] = source_.why.empty() ? json(nullptr) : json(printable(source_.why));
    e["reapings_why"] = source_.reapings_why.empty() ? json(nullptr) : json(printable(source_.reapings_why));
    write(e);
}

void JsonLogWriter::write_output_line(const std::string& line)
{
    json e = entry("output", Clock::now());
    e["source"] = "terminal";
    e["exact"] = true;
    e["earliest"] = e["time"];
    e["text"] = line; // rendered as a terminal shows it: printable UTF-8
    write(e);
}

void JsonLogWriter::output(std::string_view bytes)
{
    output_since_refresh_ = true;
    for (const auto& line : lines_.add(bytes))
        write_output_line(line);
}

bool JsonLogWriter::found_at_the_start(const Change& change) const
{
    // A watch with -p books the processes it finds at the moment it starts, the
    // same moment its start is told; whatever is created later comes later.
    return watched_ && change.kind == ChangeKind::Created && change.at == started_at_;
}

void JsonLogWriter::changed(const Change& change)
{
    const Process& p = change.process;
    json e = entry("", change.at);
    e["pid"] = p.pid;
    e["ppid"] = p.parent;
    put_name(e, p.name);
    if (p.name_as_last_seen)
        e["name_as_last_seen"] = true;
    e["source"] = source_.name;
    // What the event source told: when it happened, unless the source samples.
    bool exact = source_.exact;
    std::optional<Clock::time_point> earliest;
    switch (change.kind) {
    case ChangeKind::Created: {
        e["kind"] = "created";
        e["ppid"] = change.other;
        e["order"] = p.order;
        e["maker"] = p.maker > 0 ? json(p.maker) : json(nullptr);
        e["clone_parent"] = p.maker != 0;
        e["adopted"] = p.adopted;
        const bool found = found_at_the_start(change);
        e["found_running"] = found;
        if (found) {
            ++found_running_;
            e["source"] = "look";
            exact = false; // created some time before: when is not known
        }
        break;
    }
    case ChangeKind::ThreadCreated:
    case ChangeKind::ThreadEnded:
        e["kind"] = change.kind == ChangeKind::ThreadCreated ? "thread_created" : "thread_ended";
        e["tid"] = change.other;
        break;
    case ChangeKind::Ran: {
        e["kind"] = "exec";
        const auto words = command_words(p.cmdline);
        if (!words.empty())
            put_argv(e, words);
        e["without_privilege"] = p.without_privilege;
        e["named_at_end"] = p.named_at_end;
        break;
    }
    case ChangeKind::Reparented:
        e["kind"] = "reparented";
        e["former_ppid"] = change.other > 0 ? json(change.other) : json(nullptr);
        e["by_procscope"] = p.parent == self_;
        break;
    case ChangeKind::Exited:
        e["kind"] = "exited";
        put_status(e, change.status);
        e["named_at_end"] = p.named_at_end;
        if (p.end_found_by_look) {
            // A look found it a zombie: it ended by then, how long before is not known.
            e["source"] = "look";
            exact = false;
        } else if (p.end_reported_late()) {
            // The kernel's report of it came late: it ended within a bound.
            exact = false;
            earliest = p.exited_not_before;
        }
        break;
    case ChangeKind::Reaped: {
        e["kind"] = "reaped";
        put_status(e, change.status);
        e["named_at_end"] = p.named_at_end;
        // The kernel reaped it as it ended, its parent (ppid) ignoring SIGCHLD:
        // no process did.
        e["reaper"] = change.by_kernel ? json(nullptr) : json(change.other);
        e["by_procscope"] = change.other == self_;
        e["by_kernel"] = change.by_kernel;
        if (change.at_the_latest)
            e["source"] = "look";
        // A reaping is timed by its pidfd, or bounded: between not_before and at.
        exact = !change.at_the_latest && change.not_before == change.at;
        earliest = change.not_before;
        if (p.exited) {
            // Its time as a zombie, from the bounds of its end and its reaping;
            // an end found by a look may have come any time before it.
            const auto least = std::max(Clock::duration::zero(), change.not_before - p.exited_at);
            json zombie{{"min", span(least)}, {"max", nullptr}, {"exact", false}};
            if (!p.end_found_by_look) {
                zombie["max"] = span(change.at - p.exited_not_before);
                zombie["exact"] = exact && !p.end_reported_late();
            }
            e["zombie"] = std::move(zombie);
        } else {
            e["zombie"] = nullptr; // its end was not seen
        }
        break;
    }
    case ChangeKind::EventsLost:
        e["kind"] = "events_lost";
        e["pid"] = e["ppid"] = e["name"] = e["name_bytes"] = nullptr;
        exact = false;
        break;
    case ChangeKind::StateChanged:
        return; // states are the recording's (--record), not events
    }
    e["exact"] = exact;
    if (exact)
        e["earliest"] = e["time"];
    else if (earliest)
        e["earliest"] = seconds(*earliest);
    write(e);
}

bool JsonLogWriter::waits_for_input(const Tracker& tracker)
{
    return std::any_of(tracker.processes().begin(), tracker.processes().end(), [](const auto& item) {
        return item.second.activity == procfs::Activity::Paused || item.second.activity == procfs::Activity::Polling;
    });
}

void JsonLogWriter::refresh(const Tracker& tracker)
{
    // A prompt left without a newline while the command waits for input is
    // written as it stands, as the text log does.
    if (lines_.has_partial() && !output_since_refresh_ && waits_for_input(tracker))
        write_output_line(lines_.take_partial());
    output_since_refresh_ = false;
    const auto& tally = tracker.tally();
    const auto left = tally.alive + tally.zombies;
    if (!told_left_behind_ && tracker.command_status() && left > 0) {
        told_left_behind_ = true;
        json e = entry("left_behind", Clock::now());
        e["pid"] = tracker.root();
        put_status(e, tracker.command_status());
        e["source"] = "procscope";
        e["exact"] = true;
        e["earliest"] = e["time"];
        e["alive"] = tally.alive;
        e["zombies"] = tally.zombies;
        write(e);
    }
}

void JsonLogWriter::write_history(const Tracker& tracker, Clock::time_point now)
{
    // The rows as the text log gives them, with their figures as numbers: a
    // lifetime that is a bound says so in "known" (at_most: an end found by a
    // look; at_least: a start found by one), never as an exact figure.
    static constexpr const char* known_words[] = {"exact", "at_most", "at_least", "not_known"};
    const EndTree tree = end_tree(tracker, tree_at_end_, now);
    json history = entry("history", now);
    history["folded"] = tree.folded;
    history["processes"] = tree.processes;
    history["rows_cut"] = tree.rows_cut;
    history["processes_cut"] = tree.processes_cut;
    json rows = json::array();
    for (const EndRow& row : tree.rows) {
        rows.push_back({{"depth", row.depth},
                        {"pids", row.pids},
                        {"name", row.name},
                        {"name_as_last_seen", row.name_as_last_seen},
                        {"command", row.command},
                        {"known", known_words[static_cast<int>(row.known)]},
                        {"shortest_seconds", row.shortest_seconds},
                        {"longest_seconds", row.longest_seconds},
                        {"still_there", row.still_there},
                        {"lifetime", row.lifetime},
                        {"ending", row.ending},
                        {"marks", row.marks}});
    }
    history["rows"] = std::move(rows);
    write(history);

    const TimeSummary time = time_summary(tracker);
    json programs = entry("time", now);
    const auto listed = [](const std::vector<ProgramTime>& list) {
        json out = json::array();
        for (const ProgramTime& p : list)
            out.push_back({{"name", p.name},
                           {"name_as_last_seen", p.name_as_last_seen},
                           {"runs", p.runs},
                           {"lifetimes_known", p.lifetimes_known},
                           {"lifetime_seconds", p.lifetime_seconds},
                           {"longest_seconds", p.longest_seconds},
                           {"cpu_known", p.cpu_known},
                           {"cpu_seconds", p.cpu_seconds}});
        return out;
    };
    programs["most_run"] = listed(time.most_run);
    programs["most_cpu"] = listed(time.most_cpu);
    programs["processes"] = time.processes;
    programs["cpu_known"] = time.cpu_known;
    programs["cpu_seconds"] = time.cpu_seconds;
    programs["most_alive"] = time.most_alive;
    programs["most_alive_after_seconds"] = time.most_alive_after_seconds;
    write(programs);
}

void JsonLogWriter::finish(const Tracker& tracker, const std::vector<std::string>& summary)
{
    if (lines_.has_partial())
        write_output_line(lines_.take_partial());
    if (summary.empty())
        return; // the command never ran: there is nothing to sum up
    const auto now = Clock::now();
    if (tree_at_end_ != TreeAtEnd::None)
        write_history(tracker, now);
    const Tally& tally = tracker.tally();
    json e = entry("summary", now);
    e["pid"] = tracker.root();
    if (!watched_)
        put_status(e, tracker.command_status());
    e["source"] = "procscope";
    // The counts are exact unless the source samples or lost reports.
    e["exact"] = source_.exact && !tally.lost_events;
    e["earliest"] = e["time"];
    e["watched"] = watched_;
    e["events"] = source_.name;
    e["processes_created"] = tally.created;
    e["found_running"] = watched_ ? json(found_running_) : json(nullptr);
    e["threads_created"] = tally.threads_created;
    e["most_alive"] = tally.most_alive;
    e["alive"] = tally.alive;
    e["zombies"] = tally.zombies;
    e["ended"] = tally.ended;
    e["orphans_adopted"] = tally.adopted;
    // Processes surely zombies for zombie_ms or longer before a process of the
    // run reaped them: a reaping found by a look or read late may have been
    // one too, and is not counted.
    e["zombies_seen"] = tally.zombies_seen;
    e["zombie_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(zombie_threshold).count();
    e["zombies_exact"] = source_.exact && !tally.lost_events && tally.reapings_found == 0 && tally.reapings_late == 0;
    e["reapings_found_by_look"] = tally.reapings_found;
    e["reapings_read_late"] = tally.reapings_late;
    e["reapings_why"] = source_.reapings_why.empty() ? json(nullptr) : json(printable(source_.reapings_why));
    json statuses = json::array();
    for (const auto& [status, count] : tally.exit_statuses) {
        json s{{"status", nullptr}, {"signal", nullptr}, {"wait_status", nullptr}};
        put_status(s, status);
        s["processes"] = count;
        statuses.push_back(std::move(s));
    }
    e["exit_statuses"] = std::move(statuses);
    e["runs_without_privilege"] = tally.runs_without_privilege;
    e["events_lost"] = tally.lost_events;
    e["events_lost_count"] = tally.events_lost > 0 ? json(tally.events_lost) : json(nullptr);
    e["ended_by_procscope"] = ended_by_.empty() ? json(nullptr) : json(ended_by_);
    e["cpu_seconds"] = cpu_seconds();
    e["wall_seconds"] = seconds(now);
    write(e);
}

} // namespace procscope
