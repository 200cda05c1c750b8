// SPDX-License-Identifier: MIT
#include "recording.h"
#include "recorded_states.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace picture {
namespace {

using nlohmann::json;

// Missing, null and "object is no object at all" all come back as nullptr, so callers have one
// case to handle. The pointer leads into object and is good only as long as that lives.
const json* member(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const json* arg(const json& event, const char* key)
{
    const json* args = member(event, "args");
    return args != nullptr ? member(*args, key) : nullptr;
}

// A value of the wrong type counts as missing: the type is checked before get, which would
// otherwise throw, so one odd field does not end the reading.
double number_or(const json* value, double fallback)
{
    return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

std::string text_or(const json* value, const std::string& fallback = {})
{
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

// The processes of a recording as its events are read: each pid maps to the
// processes that had it, in creation order, since a pid can be used again.
class ProcessTable {
public:
    explicit ProcessTable(Recording& recording) : recording_(recording) {}

    // The index is taken before the push, when the size is still the new process's place. Pushing
    // may move the vector's storage, so pointers from at() do not outlive a call of add();
    // read_created therefore adds every process before read_events starts to hold such pointers.
    void add(Process process)
    {
        by_pid_[process.pid].push_back(recording_.processes.size());
        recording_.processes.push_back(std::move(process));
    }

    // The process that had pid at time t: the last one created by then.
    Process* at(long pid, double t)
    {
        const auto it = by_pid_.find(pid);
        if (it == by_pid_.end())
            return nullptr;
        std::optional<std::size_t> found;
        for (const std::size_t index : it->second) {
            // If pid 40 was created at 100 and again at 900, time 500 gives the first and 950 the
            // second. Time 50 precedes both and still gives the first, through !found. The list is
            // never empty, since only add() makes one, so found is set after the loop.
            if (recording_.processes[index].created <= t || !found)
                found = index;
        }
        return &recording_.processes[*found];
    }

    std::optional<std::size_t> index_at(long pid, double t)
    {
        const Process* process = at(pid, t);
        if (process == nullptr)
            return std::nullopt;
        return static_cast<std::size_t>(process - recording_.processes.data());
    }

private:
    Recording& recording_;
    // Indices rather than pointers, as they stay right when the vector grows.
    std::map<long, std::vector<std::size_t>> by_pid_;
};

// The length of the UTF-8 sequence that text starts with, 0 if it starts with
// a byte that begins none (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view text)
{
    // Reads without a bounds check: text must not be empty, and later bytes are read only once its
    // size is known to suffice.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they begin
    // nothing.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    // Some lead bytes narrow the range of the second byte. ED A0 80, for instance, has proper
    // continuation bytes but would be the surrogate U+D800; F4 90 would lie beyond U+10FFFF.
    const unsigned char second = byte(1);
    const bool overlong_or_surrogate = (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                                       (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F);
    return overlong_or_surrogate ? 0 : length;
}

std::string event_text(const json& event, const char* key)
{
    return text_or(member(event, key));
}

// Instants are "I" since format 2, "i" before.
bool is_instant(const json& event)
{
    const std::string phase = event_text(event, "ph");
    return phase == "I" || phase == "i";
}

double event_time(const json& event)
{
    return number_or(member(event, "ts"), 0);
}

// A pass of its own, so that every process is in the table before other events look for theirs,
// wherever the created instants stand in the file. Sorting by order makes a process's index follow
// its creation, which ProcessTable::at and link_parents build on; equal orders keep their place in
// the file.
void read_created(const json& events, ProcessTable& table)
{
    std::vector<Process> created;
    for (const json& event : events) {
        if (!is_instant(event) || event_text(event, "cat") != "created")
            continue;
        Process process;
        process.pid = static_cast<long>(number_or(member(event, "pid"), 0));
        process.ppid = static_cast<long>(number_or(arg(event, "ppid"), 0));
        process.order = static_cast<long>(number_or(arg(event, "order"), 0));
        process.name = valid_utf8(text_or(arg(event, "name"), "?"));
        process.created = event_time(event);
        created.push_back(std::move(process));
    }
    std::stable_sort(created.begin(), created.end(), [](const Process& a, const Process& b) { return a.order < b.order; });
    for (Process& process : created)
        table.add(std::move(process));
}

// A numeric code wins over a signal; with neither, the process is known to have ended but not how.
ExitStatus reaped_status(const json& event)
{
    if (const json* code = arg(event, "code"); code != nullptr && code->is_number())
        return {ExitStatus::Kind::Code, code->get<int>()};
    if (const json* signal = arg(event, "signal"); signal != nullptr && signal->is_number())
        return {ExitStatus::Kind::Signal, signal->get<int>()};
    return {ExitStatus::Kind::Unseen, 0};
}

// The process slice: its final name, its end and, for a process still alive
// when the recording ended, that status.
void read_process_slice(const json& event, Process& process)
{
    process.ended = event_time(event) + number_or(member(event, "dur"), 0);
    if (const std::string name = event_text(event, "name"); !name.empty())
        process.name = valid_utf8(name);
    // Sampling sees no exec: one that ended unseen is named as the last look saw it.
    if (const json* seen = arg(event, "name_as_last_seen"); seen != nullptr && seen->is_boolean() && seen->get<bool>())
        process.name += " (as last seen)";
    if (text_or(arg(event, "status")) == "alive")
        process.exit = {ExitStatus::Kind::Alive, 0};
}

using ThreadsSeen = std::map<Process*, std::set<long>>;

// The category decides what a slice tells. Slices of other categories are passed over.
void read_slice(const json& event, Process& process, ThreadsSeen& threads)
{
    const std::string category = event_text(event, "cat");
    const double start = event_time(event);
    if (category == "state") {
        // The slice's own name stands in when its arguments hold no state.
        const std::string state = text_or(arg(event, "state"), event_text(event, "name"));
        process.states.push_back({valid_utf8(state), start, start + number_or(member(event, "dur"), 0)});
    } else if (category == "process") {
        read_process_slice(event, process);
    } else if (category == "thread") {
        // The tid in the arguments comes first, then the event's own. The set counts a thread once
        // however many slices it has.
        const double tid = number_or(arg(event, "tid"), number_or(member(event, "tid"), 0));
        threads[&process].insert(static_cast<long>(tid));
    }
}

void read_instant(const json& event, Process& process)
{
    const std::string category = event_text(event, "cat");
    if (category == "reaped") {
        process.exit = reaped_status(event);
        process.ended = event_time(event);
    } else if (category == "reparented") {
        process.adoptions.push_back({event_time(event), event_text(event, "name") == "adopted",
                                     static_cast<long>(number_or(arg(event, "parent"), 0))});
    } else if (category == "exec") {
        // Execs apply in file order, so a later one replaces the name an earlier one gave; an
        // empty name changes nothing.
        if (const std::string name = text_or(arg(event, "name")); !name.empty())
            process.name = valid_utf8(name);
    }
}

// Both ends of the fork arrow, phases "s" and "f", come here. emplace keeps the first one read:
// with id 7 at 1200 and then at 1350, the fork time stays 1200.
void read_fork(const json& event, std::map<long, double>& forks)
{
    if (const json* id = member(event, "id"); id != nullptr && id->is_number())
        forks.emplace(id->get<long>(), event_time(event));
}

// Everything but the created instants, each given to the process it is about.
void read_events(const json& events, ProcessTable& table, Recording& recording)
{
    // Keyed by pointers into recording.processes, so nothing may be added to that vector while
    // this function runs.
    ThreadsSeen threads;
    std::map<long, double> forks; // child's creation order -> fork time
    for (const json& event : events) {
        const double start = event_time(event);
        // Done before the process is looked up, so events of unknown pids also push the end of the
        // recording out.
        recording.end = std::max(recording.end, start + number_or(member(event, "dur"), 0));
        const std::string phase = event_text(event, "ph");
        // The event's start picks the process, which keeps the events of a pid used twice apart.
        Process* process = table.at(static_cast<long>(number_or(member(event, "pid"), 0)), start);
        if (process == nullptr || phase == "M")
            continue;
        if (phase == "X")
            read_slice(event, *process, threads);
        else if (is_instant(event))
            read_instant(event, *process);
        else if ((phase == "s" || phase == "f") && event_text(event, "cat") == "fork")
            read_fork(event, forks);
    }
    // The main thread has a thread slice of its own only before format 2.
    for (auto& [process, tids] : threads) {
        // The main thread's tid is the pid, and a set takes it only once: pid 40 with slices for
        // 41 and 42 has three threads, whether or not 40 has a slice too. A process without thread
        // slices is not visited and keeps its initial count.
        tids.insert(process->pid);
        process->threads = tids.size();
    }
    for (Process& process : recording.processes) {
        if (const auto it = forks.find(process.order); it != forks.end())
            process.forked_at = it->second;
    }
}

// Makes the tree from each ppid as it was at the child's creation; later adoptions do not move a
// process. It compares end times, so finish_processes must have settled them first.
void link_parents(ProcessTable& table, Recording& recording)
{
    auto& processes = recording.processes;
    for (std::size_t index = 0; index < processes.size(); ++index) {
        Process& process = processes[index];
        const auto parent = table.index_at(process.ppid, process.created);
        // at() may fall back on a process created later, or find one that had already ended, so
        // the times are checked again. Demanding a lower index rules out cycles and a process
        // being its own parent, and gives children the higher indices that shapes_of in lanes.cpp
        // needs. Whatever fails becomes a root.
        if (parent && *parent < index && processes[*parent].created <= process.created &&
            processes[*parent].ended >= process.created) {
            process.parent = parent;
            processes[*parent].children.push_back(index);
        } else {
            recording.roots.push_back(index);
        }
    }
}

// Needs recording.end in its final form, so it runs after read_events. States and adoptions may
// stand in the file in any order and are put in order of time here.
void finish_processes(Recording& recording)
{
    const auto by_time = [](const auto& a, const auto& b) { return a.start < b.start; };
    for (Process& process : recording.processes) {
        std::stable_sort(process.states.begin(), process.states.end(), by_time);
        std::stable_sort(process.adoptions.begin(), process.adoptions.end(),
                         [](const Adoption& a, const Adoption& b) { return a.at < b.at; });
        if (process.exit.kind == ExitStatus::Kind::Alive)
            process.ended = recording.end;
        // An end before the creation is raised to it, so no lifetime is negative.
        process.ended = std::max(process.ended, process.created);
    }
}

// Taking the type test as a member pointer lets one function demand an array or an object. The
// reference returned leads into document, which must outlive it.
const json& expect_member(const json& document, const char* key, bool (json::*is_kind)() const noexcept,
                          const char* what)
{
    const json* value = member(document, key);
    if (value == nullptr || !(value->*is_kind)())
        throw RecordingError(std::string("not a procscope recording: ") + what);
    return *value;
}

json parse_json(const std::string& text)
{
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        std::string message = error.what();
        if (const auto end_of_id = message.find("] "); message.starts_with("[json.") && end_of_id != std::string::npos)
            message.erase(0, end_of_id + 2);
        throw RecordingError("invalid JSON: " + message);
    }
}

} // namespace

// own_key in lanes.cpp compares processes by this text too, so two statuses with the same label
// would count as alike and could share a lane.
std::string exit_label(const ExitStatus& status)
{
    switch (status.kind) {
    case ExitStatus::Kind::Code: return std::to_string(status.number);
    case ExitStatus::Kind::Signal: return "killed by signal " + std::to_string(status.number);
    case ExitStatus::Kind::Unseen: return "?";
    case ExitStatus::Kind::Alive: return "alive";
    }
    return "?";
}

Recording parse_recording(std::string text)
{
    // The parser refuses malformed UTF-8, so bad bytes are replaced beforehand; a stray byte in a
    // name then does not cost the whole recording.
    const json document = parse_json(valid_utf8(text));
    if (!document.is_object())
        throw RecordingError("not a procscope recording: the top level is not a JSON object");
    const json& events = expect_member(document, "traceEvents", &json::is_array, "no \"traceEvents\" array");
    const json& other = expect_member(document, "otherData", &json::is_object, "no \"otherData\" object");
    if (text_or(member(other, "tool")) != "procscope")
        throw RecordingError("not a procscope recording: \"otherData\" does not name procscope as its tool");

    // A format that is missing or no number is let through. Comparing as double keeps a fraction
    // from being cut off before the test.
    if (const json* format = member(other, "format"); format != nullptr && format->is_number() &&
                                                      format->get<double>() > procscope::recorded::format_version)
        throw RecordingError("a recording of format " + format->dump() + ", newer than the " +
                             std::to_string(procscope::recorded::format_version) + " this program reads");

    Recording recording;
    recording.command = valid_utf8(text_or(member(other, "command")));
    recording.events = valid_utf8(text_or(member(other, "events"), "unknown"));
    const json* exact = member(other, "exact");
    // Exact unless the recording says false outright: a missing or non-boolean value counts as
    // true.
    recording.exact = exact == nullptr || !exact->is_boolean() || exact->get<bool>();

    // The order matters: events need the processes in the table, finishing needs the latest time
    // seen in the events, and linking needs the finished end times.
    ProcessTable table(recording);
    read_created(events, table);
    read_events(events, table, recording);
    finish_processes(recording);
    link_parents(table, recording);
    return recording;
}

Recording read_recording(const std::string& path)
{
    // The file is closed on every way out, the throws included; unique_ptr does not call fclose on
    // a null pointer.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        throw RecordingError("cannot open " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, got);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    if (std::ferror(file.get()))
        throw RecordingError("cannot read " + path + ": " + std::strerror(errno));
    try {
        return parse_recording(std::move(text));
    } catch (const RecordingError& error) {
        // Errors from parsing do not name the file, so the path is put in front here. The two
        // throws above stand outside this try and already carry it.
        throw RecordingError(path + ": " + error.what());
    }
}

// Valid text passes unchanged, so applying this twice does no harm.
std::string valid_utf8(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = utf8_sequence_length(bytes.substr(i));
        // Only one byte is skipped, so that good text right after a bad byte survives: E2 82
        // followed by "b" gives two replacement characters and then the "b".
        if (length == 0) {
            out += replacement;
            ++i;
        } else {
            out += bytes.substr(i, length);
            i += length;
        }
    }
    return out;
}

} // namespace picture
