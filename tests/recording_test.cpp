// SPDX-License-Identifier: MIT
// procscope --record: the whole run as a Chrome Trace Event Format file, checked
// against runs whose shape is known, and valid however the run ends.
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"
#include "tmux.h"

#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::Input;
using harness::Processes;
using nlohmann::json;
using testing::HasSubstr;

// A recorded run's events, by kind, and procscope's log of the same run.
struct Recorded {
    json document;
    std::string log;

    std::vector<json> events(const std::string& phase, const std::string& category = "") const
    {
        std::vector<json> found;
        for (const auto& event : document.at("traceEvents")) {
            if (event.value("ph", "") == phase && (category.empty() || event.value("cat", "") == category))
                found.push_back(event);
        }
        return found;
    }
};

Recorded parse_recording(const std::string& path)
{
    const std::string text = harness::file_contents(path);
    Recorded recorded;
    try {
        recorded.document = json::parse(text);
    } catch (const json::exception& error) {
        ADD_FAILURE() << path << " is no JSON: " << error.what() << "\n" << text.substr(text.size() > 400 ? text.size() - 400 : 0);
        recorded.document = json{{"traceEvents", json::array()}, {"otherData", json::object()}};
    }
    return recorded;
}

// The command run to its end under procscope, with options before it (such as
// --events=).
Recorded record(const harness::ScratchDir& dir, std::vector<std::string> command,
                const std::vector<std::string>& options = {})
{
    const std::string path = dir.file("run.json");
    command.insert(command.begin(), "--record=" + path);
    command.insert(command.begin(), options.begin(), options.end());
    DemoRun run(harness::procscope_path(), harness::procscope_log_run(command));
    EXPECT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    auto recorded = parse_recording(path);
    recorded.log = run.output();
    return recorded;
}

// Whether this machine lets procscope use the connector (it needs CAP_NET_ADMIN).
bool connector_allowed()
{
    static const bool allowed = [] {
        DemoRun run(harness::procscope_path(), harness::procscope_log_run({"--events=connector", "/bin/true"}));
        EXPECT_TRUE(run.ends_within(30s));
        return run.exit_code(run.leader()) == 0;
    }();
    return allowed;
}

// Each process's life slice, by pid (no pid is used twice in these short runs).
std::map<long, json> lives_of(const Recorded& recorded)
{
    std::map<long, json> life;
    for (const auto& slice : recorded.events("X", "process"))
        life[slice.at("pid")] = slice;
    return life;
}

// The pid of the process created order-th (0 for the command), or 0.
long pid_of_order(const std::map<long, json>& life, long order)
{
    for (const auto& [pid, slice] : life) {
        if (slice.at("args").at("order") == order)
            return pid;
    }
    ADD_FAILURE() << "no process was created " << order << "th";
    return 0;
}

// The only event of a kind about one process, or null (and a failure) when
// there is none or more than one.
json only_event(const Recorded& recorded, const std::string& phase, const std::string& category, long pid)
{
    std::vector<json> found;
    for (const auto& event : recorded.events(phase, category)) {
        if (event.at("pid") == pid)
            found.push_back(event);
    }
    if (found.size() != 1) {
        ADD_FAILURE() << found.size() << " " << category << " events of " << pid << "\n" << recorded.document.dump(1);
        return nullptr;
    }
    return found[0];
}

// The "fork" slices, by track and start: DevTools draws a flow only between
// slices of its category that start where its ends are.
std::set<std::tuple<long, long, double>> fork_slices(const Recorded& recorded)
{
    std::set<std::tuple<long, long, double>> starts;
    for (const auto& slice : recorded.events("X", "fork")) {
        EXPECT_EQ(slice.at("dur"), 1) << slice.dump();
        starts.emplace(slice.at("pid").get<long>(), slice.at("tid").get<long>(), slice.at("ts").get<double>());
    }
    return starts;
}

// One arrow for each fork, from the parent's track to the child's (an "s" on the
// parent's main thread at the fork, an "f" on the child's a microsecond later,
// each at the start of a "fork" slice of its track), with the child's creation
// order for its id. parent_of holds every process but the command.
void expect_fork_arrows(const Recorded& recorded, const std::map<long, long>& parent_of)
{
    const auto life = lives_of(recorded);
    const auto bound = fork_slices(recorded);
    const auto on_slice = [&](const json& event) {
        return bound.count({event.at("pid").get<long>(), event.at("tid").get<long>(), event.at("ts").get<double>()}) == 1;
    };
    const auto by_id = [&](const char* phase) {
        std::map<long, json> arrows;
        for (const auto& event : recorded.events(phase, "fork"))
            EXPECT_TRUE(arrows.emplace(event.at("id").get<long>(), event).second) << "two arrows with " << event.dump();
        return arrows;
    };
    const auto starts = by_id("s");
    const auto finishes = by_id("f");
    EXPECT_EQ(starts.size(), parent_of.size());
    EXPECT_EQ(finishes.size(), parent_of.size());
    std::vector<std::string> wrong; // one line for each arrow that is
    for (const auto& [child, parent] : parent_of) {
        const std::string to = "to " + std::to_string(child) + " (forked by " + std::to_string(parent) + "): ";
        const auto slice = life.find(child);
        if (slice == life.end()) {
            wrong.push_back(to + "no such process in the recording");
            continue;
        }
        const long order = slice->second.at("args").at("order");
        const auto start = starts.find(order);
        const auto finish = finishes.find(order);
        if (start == starts.end() || finish == finishes.end()) {
            wrong.push_back(to + "no arrow with id " + std::to_string(order));
            continue;
        }
        const auto on_track = [](const json& event, long pid) { return event.at("pid") == pid && event.at("tid") == pid; };
        if (!on_track(start->second, parent) || !on_track(finish->second, child) ||
            finish->second.at("ts").get<double>() != start->second.at("ts").get<double>() + 1 ||
            !on_slice(start->second) || !on_slice(finish->second))
            wrong.push_back(to + start->second.dump() + " " + finish->second.dump());
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " fork arrows wrong, among them\n"
                               << testing::PrintToString(std::vector(wrong.begin(), wrong.begin() + std::min<std::size_t>(wrong.size(), 5)));
}

TEST(Recording, TreeRunToItsEndHoldsEveryProcessForkAdoptionAndReaping)
{
    harness::ScratchDir dir;
    const auto recorded = record(dir, {harness::demo_path("cleavetree")});
    EXPECT_EQ(recorded.events("I", "created").size(), 676u);
    EXPECT_EQ(recorded.events("s", "fork").size(), 675u);
    EXPECT_EQ(recorded.events("f", "fork").size(), 675u);
    EXPECT_EQ(recorded.events("X", "fork").size(), 2 * 675u);
    std::size_t adoptions = 0;
    for (const auto& event : recorded.events("I", "reparented"))
        adoptions += event.at("name") == "adopted";
    EXPECT_EQ(adoptions, 259u);
    const auto reapings = recorded.events("I", "reaped");
    EXPECT_EQ(reapings.size(), 676u);
    EXPECT_TRUE(std::all_of(reapings.begin(), reapings.end(),
                            [](const json& e) { return e.at("args").at("status") == "status 0"; }));

    // Each process's life begins inside its parent's; a child its parent reaped
    // (it was not adopted) also ends inside it.
    auto life = lives_of(recorded);
    ASSERT_EQ(life.size(), 676u);
    // Every process runs cleavetree's program, with the command line it was
    // started with: a fork copies it, however short the child's life.
    for (const auto& [pid, slice] : life)
        EXPECT_THAT(slice.at("args").at("cmdline").get<std::string>(), testing::EndsWith("cleavetree")) << pid;
    std::map<long, json> adopted;
    for (const auto& event : recorded.events("I", "reparented"))
        adopted[event.at("pid").get<long>()] = event;
    for (const auto& [pid, slice] : life) {
        const long parent = slice.at("args").at("ppid");
        const long reaper = slice.at("args").at("reaped_by");
        if (slice.at("args").at("order") == 0) {
            // The command: procscope's own child, which procscope reaps.
            EXPECT_EQ(parent, reaper) << pid;
            EXPECT_FALSE(life.count(parent)) << pid;
            continue;
        }
        // Every other process was forked by one of the run: a parent missing from
        // the recording is a wrong one. Who reaped it, or whom it was taken from
        // when its parent ended first, tells which one.
        ASSERT_TRUE(life.count(parent)) << pid << " has the parent " << parent << ", no process of the run";
        if (adopted.count(pid)) {
            EXPECT_EQ(adopted[pid].at("args").at("former_parent"), parent) << pid;
        } else {
            EXPECT_EQ(reaper, parent) << pid << " was reaped by another than its parent";
        }
        const double start = slice.at("ts");
        const double end = start + slice.at("dur").get<double>();
        const double parent_start = life[parent].at("ts");
        const double parent_end = parent_start + life[parent].at("dur").get<double>();
        EXPECT_GE(start, parent_start) << pid;
        EXPECT_LE(start, parent_end) << pid;
        if (!adopted.count(pid)) {
            EXPECT_LE(end, parent_end) << pid << " outlived its parent " << parent;
        }
    }
    std::map<long, long> parent_of;
    for (const auto& [pid, slice] : life) {
        if (slice.at("args").at("order") != 0)
            parent_of[pid] = slice.at("args").at("ppid");
    }
    expect_fork_arrows(recorded, parent_of);
    EXPECT_LT(harness::file_contents(dir.file("run.json")).size(), 4'000'000u);
    EXPECT_EQ(recorded.document.at("otherData").at("tool"), "procscope");
}

TEST(Recording, SwarmHasAHundredAndOneThreadTracksInOneProcess)
{
    harness::ScratchDir dir;
    const auto recorded = record(dir, {harness::demo_path("strandswarm")});
    std::map<long, std::set<long>> tracks;
    for (const auto& event : recorded.events("M")) {
        if (event.at("name") == "thread_name")
            tracks[event.at("pid")].insert(event.at("tid").get<long>());
    }
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks.begin()->second.size(), 101u);
    // A thread slice for each further thread; the main thread's life is the
    // process slice on its track, which a thread slice would only draw again.
    const auto threads = recorded.events("X", "thread");
    EXPECT_EQ(threads.size(), 100u);
    for (const auto& slice : threads)
        EXPECT_NE(slice.at("tid"), slice.at("pid")) << slice.dump();
    EXPECT_EQ(recorded.events("X", "process").size(), 1u);
}

TEST(Recording, ZombieSpanOfTheHuskLastsAboutTenSeconds)
{
    harness::ScratchDir dir;
    const auto recorded = record(dir, {harness::demo_path("cleavehusk")});
    std::vector<double> zombies;
    for (const auto& slice : recorded.events("X", "state")) {
        if (slice.at("args").at("state") == "zombie" && slice.at("dur").get<double>() > 1e6)
            zombies.push_back(slice.at("dur").get<double>() / 1e6);
    }
    ASSERT_EQ(zombies.size(), 1u);
    EXPECT_NEAR(zombies[0], 10.0, 0.5);
}

// Sampling sees no exec: a process a look last saw running sh, which ended
// unseen, has its slice named as that look saw it, and says so; one whose
// zombie a look saw (the command) does not.
TEST(Recording, ASampledProcessThatEndedUnseenIsNamedAsLastSeen)
{
    harness::ScratchDir dir;
    const auto recorded =
        record(dir, {"/bin/sh", "-c", "( sleep 0.3; exec /bin/true ); sleep 0.4"}, {"--events=sample"});
    const auto life = lives_of(recorded);
    ASSERT_GE(life.size(), 2u) << recorded.log; // the command and its subshell at least
    int last_seen = 0;
    for (const auto& [pid, slice] : life) {
        const bool marked = slice.at("args").value("name_as_last_seen", false);
        if (slice.at("args").at("order") == 0) {
            EXPECT_FALSE(marked) << slice;
        } else if (slice.at("name") == "sh") {
            EXPECT_TRUE(marked) << slice; // the subshell, never said to have ended running sh
        }
        last_seen += marked;
    }
    EXPECT_GE(last_seen, 1) << recorded.log;
}

// What procscope learns of the parents, the ends and the reapings, from either
// source that sees every fork (sampling may miss a short life).
class RecordingBySource : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (GetParam() == "connector" && !connector_allowed())
            GTEST_SKIP() << "the process-event connector needs CAP_NET_ADMIN, which this run lacks";
    }

    Recorded record_here(const std::vector<std::string>& command)
    {
        return record(dir_, command, {"--events=" + GetParam()});
    }

private:
    harness::ScratchDir dir_;
};

// A run that leaves orphans: the command forks ten middle shells at once, each
// of which forks an orphan and ends at once; the command reaps them. Each
// orphan, adopted by procscope, polls until its middle shell is gone, with a
// sleep of its own each time. Every process writes each fork it makes, so
// every parent is known.
struct Family {
    Recorded recorded;
    long command = 0;
    long procscope = 0;             // the command's parent
    std::map<long, long> parent_of; // every process but the command
    std::set<long> orphans;         // the middle shells' children
};

Family orphan_family(const Recorded& recorded)
{
    Family family;
    family.recorded = recorded;
    const auto life = lives_of(recorded);
    family.command = pid_of_order(life, 0);
    if (life.count(family.command))
        family.procscope = life.at(family.command).at("args").at("reaped_by");
    const std::regex forked("forked ([0-9]+) by ([0-9]+)");
    for (const auto& line : harness::checked_procscope_log(recorded.log).output) {
        std::smatch match;
        if (std::regex_match(line, match, forked))
            family.parent_of[std::stol(match[1])] = std::stol(match[2]);
    }
    for (const auto& [child, parent] : family.parent_of) {
        const auto grandparent = family.parent_of.find(parent);
        if (grandparent != family.parent_of.end() && grandparent->second == family.command)
            family.orphans.insert(child);
    }
    return family;
}

const std::vector<std::string> orphan_command{
    "/bin/sh", "-c",
    "for i in 1 2 3 4 5 6 7 8 9 10; do sh -c \"$1\" middle \"$2\" & echo \"forked $! by $$\"; done; wait", "command",
    "sh -c \"$1\" orphan $$ & echo \"forked $! by $$\"",
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.05 & echo \"forked $! by $$\"; wait $!; done"};

// Each process's recorded parent (its created instant's and its life's ppid) is
// the process that forked it, also for an orphan that procscope took over from
// its ended parent.
TEST_P(RecordingBySource, TheParentOfEachProcessIsTheOneThatForkedIt)
{
    const Family family = orphan_family(record_here(orphan_command));
    const Recorded& recorded = family.recorded;
    ASSERT_EQ(family.orphans.size(), 10u) << recorded.log;
    const auto life = lives_of(recorded);
    EXPECT_EQ(life.size(), family.parent_of.size() + 1) << "a process forked by none of the run, or one unrecorded";
    std::vector<std::string> wrong; // one line for each process recorded with another parent
    for (const auto& [pid, slice] : life) {
        const auto forker = family.parent_of.find(pid);
        const long parent = pid == family.command ? family.procscope
                            : forker != family.parent_of.end() ? forker->second
                                                               : -1;
        const auto created = only_event(recorded, "I", "created", pid);
        if (slice.at("args").at("ppid") != parent || (!created.is_null() && created.at("args").at("ppid") != parent))
            wrong.push_back(std::to_string(pid) + " forked by " + std::to_string(parent) + ": " + created.dump() + " " +
                            slice.dump());
    }
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong) << "\n" << recorded.log;
    // Each orphan was its middle shell's until procscope took it over.
    for (const long orphan : family.orphans) {
        const auto adoption = only_event(recorded, "I", "reparented", orphan);
        if (!adoption.is_null()) {
            EXPECT_EQ(adoption.at("name"), "adopted") << orphan;
            EXPECT_EQ(adoption.at("args").at("parent"), family.procscope) << orphan;
            EXPECT_EQ(adoption.at("args").at("former_parent"), family.parent_of.at(orphan)) << orphan;
        }
    }
}

TEST_P(RecordingBySource, EachForkArrowRunsFromTheParentToTheChild)
{
    const Family family = orphan_family(record_here(orphan_command));
    ASSERT_EQ(family.orphans.size(), 10u) << family.recorded.log;
    // The whole recording and log, should an arrow be wrong: the run is short.
    SCOPED_TRACE(family.recorded.document.dump() + "\n" + family.recorded.log);
    expect_fork_arrows(family.recorded, family.parent_of);
}

// A parent that reaps its child 0.1 s after the fork and lives on to 1.0 s: the
// reaping, and with it the end of the child's life, are recorded when they
// happened, not at the parent's end. The bound leaves room for a loaded machine.
TEST_P(RecordingBySource, AReapingByALiveParentIsTimedWhenItHappened)
{
    const auto recorded = record_here({harness::tool_path("late_reaper"), "100", "1000"});
    const auto life = lives_of(recorded);
    ASSERT_EQ(life.size(), 2u) << recorded.document.dump(1);
    const long parent = pid_of_order(life, 0);
    const long child = pid_of_order(life, 1);
    ASSERT_TRUE(life.count(parent) && life.count(child));
    const json& parent_life = life.at(parent);
    const json& child_life = life.at(child);
    ASSERT_EQ(child_life.at("args").at("ppid"), parent);
    const auto ended = only_event(recorded, "I", "exited", child);
    const auto reaped = only_event(recorded, "I", "reaped", child);
    ASSERT_FALSE(ended.is_null());
    ASSERT_FALSE(reaped.is_null());
    EXPECT_EQ(reaped.at("args").at("by"), parent);
    EXPECT_EQ(reaped.at("args").at("by_procscope"), false);

    const double end = ended.at("ts");
    const double reaping = reaped.at("ts");
    const double life_end = child_life.at("ts").get<double>() + child_life.at("dur").get<double>();
    const double parent_end = parent_life.at("ts").get<double>() + parent_life.at("dur").get<double>();
    EXPECT_GE(reaping, end);
    EXPECT_LT(reaping - end, 600'000) << "reaped " << (reaping - end) / 1e6 << " s after its end, its parent ended "
                                      << (parent_end - end) / 1e6 << " s after it";
    EXPECT_GE(life_end, end);
    EXPECT_LT(life_end - end, 600'000) << "its life ends " << (life_end - end) / 1e6 << " s after its end";
    EXPECT_LE(reaping, parent_end);
}

INSTANTIATE_TEST_SUITE_P(Procscope, RecordingBySource, testing::Values("connector", "ptrace"),
                         [](const auto& info) { return info.param; });

// Every string of a JSON value, its keys too.
void strings_of(const json& value, std::vector<std::string>& strings)
{
    if (value.is_string()) {
        strings.push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            strings.push_back(key);
            strings_of(member, strings);
        }
    } else if (value.is_array()) {
        for (const auto& member : value)
            strings_of(member, strings);
    }
}

// Whether UTF-8 text holds a control character: C0, DEL or C1 (U+0080 to U+009F).
bool has_control(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return true;
    }
    return false;
}

// Names chosen to retitle a terminal, colour it and ring its bell (a shell and
// the program it runs, each started through a symlink of that name, which the
// kernel takes for the command name): in the recording they are written as the
// log shows them, every control character an escape, so that no viewer of the
// file (Perfetto, a terminal showing it) acts on them.
TEST(Recording, NamesWithControlCharactersAreWrittenAsTheLogShowsThem)
{
    harness::ScratchDir dir;
    const std::string shell = dir.file("\x1b]0;pwned\x07sh");
    const std::string program = dir.file("\x1b[31mred\x07");
    ASSERT_EQ(symlink("/bin/sh", shell.c_str()), 0);
    ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
    // The program lives long enough for its name to be read after it ran.
    const auto recorded = record(dir, {shell, "-c", "\"$1\" 1; exit 0", "sh", program});

    std::vector<std::string> strings;
    strings_of(recorded.document, strings);
    for (const auto& text : strings)
        EXPECT_FALSE(has_control(text)) << testing::PrintToString(text);

    const auto life = lives_of(recorded);
    ASSERT_EQ(life.size(), 2u) << recorded.document.dump(1);
    // The hostile names came through, shown, not dropped.
    const auto name_of = [&](long order) { return life.at(pid_of_order(life, order)).at("name").get<std::string>(); };
    EXPECT_THAT(name_of(0), HasSubstr("]0;pwned"));
    EXPECT_THAT(name_of(1), HasSubstr("[31mred"));
    // Each name as the log has it for the same process ("event PID NAME: ...").
    std::set<std::string> in_log;
    for (const auto& event : harness::checked_procscope_log(recorded.log).events)
        in_log.insert(event.substr(0, event.find(": ")));
    const auto expect_as_in_log = [&](const json& event, const json& name) {
        EXPECT_THAT(in_log, testing::Contains(event.at("pid").dump() + " " + name.get<std::string>())) << event.dump();
    };
    for (const auto& [pid, slice] : life)
        expect_as_in_log(slice, slice.at("name"));
    for (const char* category : {"created", "exec"}) {
        for (const auto& event : recorded.events("I", category))
            expect_as_in_log(event, event.at("args").at("name"));
    }
    EXPECT_THAT(recorded.document.at("otherData").at("command").get<std::string>(), HasSubstr("]0;pwned"));
}

// otherData's wall-clock time of ts 0: microseconds since the epoch, and the
// same moment as RFC 3339 text in UTC, between two readings of the wall clock
// taken before and after the run.
void expect_start_time(const json& other, std::chrono::system_clock::time_point before,
                       std::chrono::system_clock::time_point after)
{
    ASSERT_TRUE(other.contains("start_unix_us") && other.contains("start_time")) << other.dump();
    const long long micros = other.at("start_unix_us").get<long long>();
    const auto since_epoch = [](std::chrono::system_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    };
    EXPECT_GE(micros, since_epoch(before));
    EXPECT_LE(micros, since_epoch(after));
    const std::string text = other.at("start_time");
    std::tm fields{};
    long fraction = -1;
    char zone = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ld%c", &fields.tm_year, &fields.tm_mon,
                          &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &fraction, &zone),
              8)
        << text;
    EXPECT_EQ(zone, 'Z') << text;
    EXPECT_EQ(text.size(), std::string("2024-05-01T12:00:00.000042Z").size()) << text;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    EXPECT_EQ(static_cast<long long>(timegm(&fields)) * 1000000 + fraction, micros) << text;
}

// However the run ends, the file is valid JSON with its closing facts.
struct EndCase {
    std::string name;
    std::vector<std::string> command;
    bool stop_procscope = false; // SIGTERM to procscope while its command runs

    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class RecordingEnds : public testing::TestWithParam<EndCase> {};

TEST_P(RecordingEnds, LeaveAValidFile)
{
    harness::ScratchDir dir;
    const std::string path = dir.file("run.json");
    std::vector<std::string> args{"--record=" + path};
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    // A time zone far from UTC (a POSIX rule, no tzdata needed): a start told
    // in local time would show.
    auto options = harness::procscope_log_run(args);
    options.environment.push_back("TZ=LOC+3:30");
    const auto before = std::chrono::system_clock::now();
    DemoRun run(harness::procscope_path(), options);
    if (GetParam().stop_procscope) {
        ASSERT_TRUE(run.wait_until([](const Processes& ps) { return !harness::named(ps, "sleep").empty(); }));
        ASSERT_EQ(kill(run.leader(), SIGTERM), 0);
    }
    ASSERT_TRUE(run.ends_within(60s));
    const auto after = std::chrono::system_clock::now();
    const auto recorded = parse_recording(path);
    const json& other = recorded.document.at("otherData");
    EXPECT_EQ(other.at("tool"), "procscope");
    EXPECT_EQ(other.value("format", 0), 2);
    expect_start_time(other, before, after);
    EXPECT_FALSE(recorded.events("I", "reaped").empty());
}

// The observer killed mid-run cannot close the file, but what it recorded up to
// its last tick is there, ready to be closed by hand (it once held its first
// 64 KB back, and left an empty file).
TEST(Recording, AKilledObserverLeavesTheEventsUpToItsLastTick)
{
    harness::ScratchDir dir;
    const std::string path = dir.file("run.json");
    DemoRun run(harness::procscope_path(),
                harness::procscope_log_run({"--record=" + path, "/bin/sh", "-c", "sleep 1000 & wait"}));
    ASSERT_TRUE(run.wait_until([&](const Processes&) {
        return harness::file_contents(path).find("\"name\":\"sleep\"") != std::string::npos;
    })) << harness::file_contents(path);
    const auto observers = harness::named(run.processes(), "procscope");
    const auto observer = std::find_if(observers.begin(), observers.end(),
                                       [&](const auto& p) { return p.ppid() == run.leader(); });
    ASSERT_NE(observer, observers.end());
    ASSERT_EQ(kill(observer->pid(), SIGKILL), 0);
    ASSERT_TRUE(run.ends_within(30s));
    const auto closed = json::parse(harness::file_contents(path) + "\n]}", nullptr, false);
    ASSERT_FALSE(closed.is_discarded()) << harness::file_contents(path);
    std::size_t created = 0; // the shell's and its sleep's creations
    for (const auto& event : closed.at("traceEvents"))
        created += event.value("cat", "") == "created";
    EXPECT_EQ(created, 2u) << closed.dump(1);
}

// A pipe (here a FIFO with a reader that never reads) could stall the run behind
// its reader: procscope refuses it before it starts the command.
TEST(Recording, ToAPipeIsRefusedNotHungOn)
{
    harness::ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    DemoRun run(harness::procscope_path(),
                harness::procscope_log_run({"--record=" + fifo, "/bin/sh", "-c", "echo ran; head -c 1000000 /dev/zero"}));
    const bool ended = run.ends_within(30s);
    close(reader);
    ASSERT_TRUE(ended);
    EXPECT_EQ(run.exit_code(run.leader()), 125);
    EXPECT_THAT(run.errors(), HasSubstr("cannot record to " + fifo + ": not a regular file"));
    EXPECT_THAT(run.output(), testing::Not(HasSubstr("ran")));
}

// The end-the-run key in the split screen: the run is hung up on and killed, and the
// file still closes as JSON, with the killed processes' reapings in it.
TEST(Recording, EndedWithTheEndKeyInTheSplitScreenLeavesAValidFile)
{
    if (!harness::Tmux::available())
        GTEST_SKIP() << "tmux is not installed";
    harness::ScratchDir dir;
    const std::string path = dir.file("run.json");
    harness::Tmux tmux;
    tmux.start(harness::procscope_path() + " --record=" + path + " sh -c 'sleep 1000 & sleep 1000'; echo ended $?; sleep 1000");
    // Both sleeps on the screen, so that the end key ends all three processes.
    const auto both_sleep = [](const std::string& screen) {
        std::size_t rows = 0;
        for (auto at = screen.find("sleep  sleeping"); at != std::string::npos; at = screen.find("sleep  sleeping", at + 1))
            ++rows;
        return rows == 2;
    };
    ASSERT_TRUE(both_sleep(tmux.wait_for(both_sleep))) << tmux.screen();
    tmux.send_keys({"F10"});
    ASSERT_THAT(tmux.wait_for_screen({"ended 129"}), HasSubstr("ended 129"));
    const auto recorded = parse_recording(path);
    EXPECT_EQ(recorded.document.at("otherData").at("tool"), "procscope");
    // Both sleeps die of the hang-up; the shell, told its child died so, may end
    // with status 129 before the hang-up reaches it, or die of it too.
    const auto reapings = recorded.events("I", "reaped");
    ASSERT_EQ(reapings.size(), 3u) << recorded.document.dump(1);
    std::size_t hung_up = 0;
    for (const auto& reaping : reapings) {
        const auto status = reaping.at("args").at("status").get<std::string>();
        hung_up += status == "killed by signal 1";
        EXPECT_THAT(status, testing::AnyOf("killed by signal 1", "status 129"));
    }
    EXPECT_GE(hung_up, 2u) << recorded.document.dump(1);
}

// The recorded exit code is the exit status the program gave (exit 3: 3), not
// the raw wait status (768), beside the status in words.
TEST(Recording, TheExitCodeIsTheStatusTheProgramGave)
{
    harness::ScratchDir dir;
    const std::string path = dir.file("run.json");
    DemoRun run(harness::procscope_path(), harness::procscope_log_run({"--record=" + path, "/bin/sh", "-c", "exit 3"}));
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 3) << run.errors();
    const auto recorded = parse_recording(path);
    const auto reapings = recorded.events("I", "reaped");
    ASSERT_EQ(reapings.size(), 1u) << recorded.document.dump(1);
    EXPECT_EQ(reapings[0].at("args").at("code"), 3);
    EXPECT_EQ(reapings[0].at("args").at("status"), "status 3");
    EXPECT_TRUE(reapings[0].at("args").at("signal").is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, RecordingEnds,
    testing::Values(EndCase{.name = "CommandKilledBySignal", .command = {"/bin/sh", "-c", "kill -KILL $$"}},
                    EndCase{.name = "ProcscopeToldToStop", .command = {"/bin/sh", "-c", "sleep 1000; :"}, .stop_procscope = true}),
    [](const auto& info) { return info.param.name; });

} // namespace
