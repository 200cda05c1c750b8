// SPDX-License-Identifier: MIT
// procscope-picture: recorded runs drawn as SVG. The pictures are checked through
// what their elements say (read back with libxml2), and in a real browser.
#include "lanes.h"
#include "recording.h"
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"
#include "svg.h"
#include "svg_document.h"

#include <nlohmann/json.hpp>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using harness::attribute;
using harness::SvgDocument;
using harness::text_of;

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::Input;
using harness::Output;
using testing::HasSubstr;
using testing::Not;

// Fixture paths start from SOURCE_DIR, so the tests find them whatever the working directory is.
std::string data_path(const std::string& name)
{
    return std::string(SOURCE_DIR) + "/tests/data/" + name;
}

std::string picture_path()
{
    return harness::demo_path("procscope-picture");
}

// A folder of its own for one test's files, removed with everything in it.
using TempDir = harness::ScratchDir;

// Reads the whole file in binary mode, so bytes come back unchanged and can be compared exactly. A
// file that cannot be opened gives an empty string, not an error: the comparison that follows is
// what fails.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// std::stod takes the leading number and throws if there is none, so an absent or empty attribute
// ends the test with an exception instead of passing as 0.
double number_attribute(xmlNode* node, const char* name)
{
    return std::stod(attribute(node, name));
}


// Where a time is on the picture, from its axis ticks.
struct Axis {
    // May lie outside the drawn axis: it is extrapolated from the first tick, which need not be at
    // 0 s.
    double origin = 0;            // x of 0 s
    double pixels_per_second = 0;

    // A position has the origin taken off, a width does not. With origin 100 and 50 pixels per
    // second, x = 200 is at 2 s, while a width of 200 lasts 4 s.
    double seconds_at(double x) const { return (x - origin) / pixels_per_second; }
    double seconds_across(double width) const { return width / pixels_per_second; }
};

// Derives the linear time scale from the outermost ticks alone, so tests can state expectations in
// seconds and need not know the page's margins or width. Ticks must be in time order in the
// document, as front and back are taken as the two ends.
Axis axis_of(const SvgDocument& svg)
{
    const auto ticks = svg.nodes("//s:g[@class='tick']");
    // One tick gives no scale. The failure is recorded, and a scale of 1 is returned so that
    // callers can carry on without dividing by zero.
    if (ticks.size() < 2) {
        ADD_FAILURE() << "the axis has " << ticks.size() << " ticks";
        return {0, 1};
    }
    const auto x_of = [&](xmlNode* tick) { return number_attribute(svg.nodes("s:line", tick).at(0), "x1"); };
    const double first = number_attribute(ticks.front(), "data-seconds");
    const double last = number_attribute(ticks.back(), "data-seconds");
    // For ticks at 0 s on x = 100 and at 4 s on x = 300, the scale is 200 / 4 = 50 pixels per
    // second, and the origin 100 - 0 * 50 = 100.
    const double scale = (x_of(ticks.back()) - x_of(ticks.front())) / (last - first);
    return {x_of(ticks.front()) - first * scale, scale};
}

// One lane as the picture draws it.
struct DrawnLane {
    // For a lane that stands for several processes this is the one pid the picture gives it; count
    // tells how many it stands for.
    long pid = 0;
    std::size_t count = 0;
    int depth = 0;
    // How the lane came about: "none" for a single process, "identical" for a folded group of like
    // siblings, "merged" for a coarser fold.
    std::string fold;
    std::string label;
    std::string exit;
    // Points into the parsed document, so a DrawnLane must not be used after the SvgDocument it
    // came from is gone.
    xmlNode* node = nullptr;
};

// Turns each lane element into a DrawnLane, in document order. The three numeric attributes are
// required, as the conversions throw on an empty string; the label and exit texts are optional and
// become empty strings.
std::vector<DrawnLane> lanes_of(const SvgDocument& svg)
{
    std::vector<DrawnLane> lanes;
    for (xmlNode* lane : svg.nodes("//s:g[@class='lane']")) {
        // An XPath without a leading slash is resolved from the lane node and matches its direct
        // children, so texts of other lanes or of nested groups are not picked up.
        const auto label = svg.nodes("s:text[@class='label']", lane);
        const auto exit = svg.nodes("s:text[@class='exit']", lane);
        lanes.push_back({std::stol(attribute(lane, "data-pid")), std::stoul(attribute(lane, "data-count")),
                         std::stoi(attribute(lane, "data-depth")), attribute(lane, "data-fold"),
                         label.empty() ? "" : text_of(label[0]), exit.empty() ? "" : text_of(exit[0]), lane});
    }
    return lanes;
}

// Sums the counts rather than the lanes, so folding leaves the total unchanged. Tests compare it
// with the number of processes in the run to show that none was lost or drawn twice.
std::size_t processes_drawn(const std::vector<DrawnLane>& lanes)
{
    // The start value is a std::size_t because std::accumulate sums in the type of its start
    // value; a plain 0 would sum in int.
    return std::accumulate(lanes.begin(), lanes.end(), std::size_t{0},
                           [](std::size_t sum, const DrawnLane& lane) { return sum + lane.count; });
}

// Throws when the pid has no lane, which fails the test with the pid in the message. The result
// refers into the vector passed in: with a temporary vector it is valid only until the end of that
// full expression, so callers copy the node or label out at once.
const DrawnLane& lane_of(const std::vector<DrawnLane>& lanes, long pid)
{
    const auto it = std::find_if(lanes.begin(), lanes.end(), [&](const DrawnLane& lane) { return lane.pid == pid; });
    if (it == lanes.end())
        throw std::runtime_error("no lane for pid " + std::to_string(pid));
    return *it;
}

// Does in this process what the procscope-picture program is expected to do with a recording: lay
// out, then write the SVG. One of the program's tests compares its output with this byte for byte.
std::string draw(const picture::Recording& recording)
{
    return picture::svg_picture(recording, picture::lay_out(recording));
}

std::string draw_file(const std::string& name)
{
    return draw(picture::read_recording(data_path(name)));
}

TEST(PictureOfFixtures, ZombieSpanIsHatchedAndAboutTenSecondsLong)
{
    const SvgDocument svg(draw_file("husk.json"));
    ASSERT_TRUE(svg.well_formed());
    const auto lanes = lanes_of(svg);
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(processes_drawn(lanes), 2u);
    EXPECT_EQ(lane_of(lanes, 2060).depth, 0);
    EXPECT_EQ(lane_of(lanes, 2061).depth, 1);
    EXPECT_EQ(lane_of(lanes, 2061).label, "2061 cleavehusk");

    const Axis axis = axis_of(svg);
    // The search starts at the lane of 2061, so a zombie span drawn in the parent's lane would not
    // satisfy it. The parent is checked for having none further down.
    const auto zombies = svg.nodes("s:rect[@data-state='zombie']", lane_of(lanes, 2061).node);
    ASSERT_EQ(zombies.size(), 1u);
    // The tolerances are in seconds and allow for coordinates being rounded in the SVG: a width
    // between 9.981 s and 10.021 s passes, and a start up to 0.012 s.
    EXPECT_NEAR(axis.seconds_across(number_attribute(zombies[0], "width")), 10.001, 0.02);
    EXPECT_NEAR(axis.seconds_at(number_attribute(zombies[0], "x")), 0.002, 0.01);
    EXPECT_THAT(svg.nodes("s:rect[@data-state='zombie']", lane_of(lanes, 2060).node), testing::IsEmpty());
    // Hatched and outlined: no live state is drawn like it.
    EXPECT_EQ(attribute(zombies[0], "fill"), "url(#zombie)");
    EXPECT_FALSE(attribute(zombies[0], "stroke").empty());
    for (xmlNode* live : svg.nodes("//s:rect[@class='state' and @data-state!='zombie']")) {
        EXPECT_NE(attribute(live, "fill"), attribute(zombies[0], "fill"));
        EXPECT_TRUE(attribute(live, "stroke").empty());
    }
    EXPECT_EQ(svg.count("//s:defs/s:pattern[@id='zombie']"), 1u);
}

TEST(PictureOfFixtures, ForkLinkRunsFromParentToChildAtTheForkTime)
{
    const SvgDocument svg(draw_file("husk.json"));
    const auto forks = svg.nodes("//s:g[@class='fork']");
    ASSERT_EQ(forks.size(), 1u);
    EXPECT_EQ(attribute(forks[0], "data-child-pid"), "2061");
    const auto line = svg.nodes("s:line", forks[0]).at(0);
    // The fork is recorded at 0.0009 s; only x1 is checked for the time, while y1 and y2 tie the
    // two ends to the lanes.
    EXPECT_NEAR(axis_of(svg).seconds_at(number_attribute(line, "x1")), 0.0009, 0.01);
    const auto lanes = lanes_of(svg);
    // Lane heights are not exposed as such, so the label's baseline stands in for the lane's
    // vertical position. Hence the slack of 10 in the checks below.
    const auto label_y = [&](long pid) {
        return number_attribute(svg.nodes("s:text[@class='label']", lane_of(lanes, pid).node).at(0), "y");
    };
    EXPECT_NEAR(number_attribute(line, "y1"), label_y(2060), 10);
    EXPECT_NEAR(number_attribute(line, "y2"), label_y(2061), 10);
}

TEST(PictureOfFixtures, LegendHasEveryStateAndMark)
{
    const SvgDocument svg(draw_file("husk.json"));
    std::set<std::string> keys;
    for (xmlNode* entry : svg.nodes("//s:g[@class='legend-entry']"))
        keys.insert(attribute(entry, "data-key"));
    // The set below cannot show a key that is drawn twice. Counting the elements too means the 14
    // names each appear exactly once.
    EXPECT_EQ(svg.count("//s:g[@class='legend-entry']"), 14u);
    EXPECT_EQ(keys, (std::set<std::string>{"running", "paused", "waiting", "sleeping", "locked", "polling", "blocked",
                                           "stopped", "zombie", "unknown", "gone", "unseen", "fork", "adoption"}));
}

// A long command line is cut to the page in the visible title, and kept longer in
// the document's tooltip title.
TEST(PictureOfFixtures, ALongTitleIsCutToThePage)
{
    auto recording = picture::read_recording(data_path("husk.json"));
    recording.command = std::string(300, 'x');
    const SvgDocument svg(draw(recording));
    const auto title = text_of(svg.nodes("//s:text[@class='title']").at(0));
    EXPECT_TRUE(title.ends_with("\u2026")) << title;
    // Sizes are in bytes: 11 for the prefix, 120 for the command and 3 for the ellipsis in UTF-8,
    // so at most 134. Without the cut the 300 characters would give 311.
    EXPECT_LE(title.size(), std::string("procscope: ").size() + 120 + std::string("\u2026").size());
}

TEST(PictureOfFixtures, AdoptionIsMarkedWhereItHappens)
{
    const SvgDocument svg(draw_file("stray.json"));
    const auto lanes = lanes_of(svg);
    ASSERT_EQ(lanes.size(), 2u);
    // The mark belongs to the process that changed parent, not to the parent it lost.
    EXPECT_EQ(svg.nodes("s:g[@class='adoption']", lane_of(lanes, 3000).node).size(), 0u);
    const auto marks = svg.nodes("s:g[@class='adoption']", lane_of(lanes, 3001).node);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(attribute(marks[0], "data-parent"), "2999");
    EXPECT_EQ(text_of(svg.nodes("s:text", marks[0]).at(0)), "adopted by procscope");
    const std::string path = attribute(svg.nodes("s:path", marks[0]).at(0), "d");
    ASSERT_TRUE(path.starts_with("M")) << path;
    // The path data begins with a move to the mark's position. Past the "M", std::stod reads the x
    // coordinate and stops at the first character that is not part of a number.
    EXPECT_NEAR(axis_of(svg).seconds_at(std::stod(path.substr(1))), 2.001, 0.01);
    // The orphan stays nested under the parent that made it.
    EXPECT_EQ(lane_of(lanes, 3001).depth, 1);
}

// A process the recording says is named as the last look saw it (sampling,
// which sees no exec) is labelled so, not as if it ended running that program.
TEST(PictureOfFixtures, ANameAsLastSeenIsLabelledSo)
{
    // The flag is added to a copy of the fixture in memory, so that the recordings of the same run
    // with and without it differ in nothing else. Process 3000 is left unflagged as the control.
    std::ifstream in(data_path("stray.json"));
    auto document = nlohmann::json::parse(in);
    for (auto& event : document.at("traceEvents")) {
        // Events need not have every key; value() with a default lets those without a category or
        // pid fall through instead of throwing.
        if (event.value("cat", "") == "process" && event.value("pid", 0) == 3001)
            event["args"]["name_as_last_seen"] = true;
    }
    TempDir dir;
    const std::string path = dir.file("last_seen.json");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before read_recording opens it; a named stream might still hold data in its buffer.
    std::ofstream(path) << document.dump();
    const auto recording = picture::read_recording(path);
    std::map<long, std::string> names;
    for (const auto& process : recording.processes)
        names[process.pid] = process.name;
    EXPECT_EQ(names.at(3000), "cleavestray");
    EXPECT_EQ(names.at(3001), "cleavestray (as last seen)");
}

TEST(PictureOfFixtures, ThreadsAreCountedAndAnUnfinishedProcessIsAlive)
{
    const SvgDocument svg(draw_file("threads.json"));
    const auto lanes = lanes_of(svg);
    ASSERT_EQ(lanes.size(), 1u);
    // The thread count includes the main thread.
    EXPECT_EQ(lanes[0].label, "4100 strandsolo \u00b7 2 threads");
    EXPECT_EQ(lanes[0].exit, "alive");
    EXPECT_EQ(text_of(svg.nodes("//s:text[@class='title']").at(0)), "procscope: build/bin/strandsolo");
    const std::string subtitle = text_of(svg.nodes("//s:text[@class='subtitle']").at(0));
    EXPECT_THAT(subtitle, HasSubstr("events from sample"));
    EXPECT_THAT(subtitle, HasSubstr("inexact"));
}

// A fixture (written in the recording's first format) as procscope writes it
// since format 2: instants "I"; no thread slice for the main thread, whose life
// is the process slice; each fork's arrow between two one-microsecond "fork"
// slices, the child's end a microsecond after the fork.
std::string in_format_2(const std::string& name)
{
    // Bytes that are not UTF-8 replaced first, as the reader does.
    auto document = nlohmann::json::parse(picture::valid_utf8(read_file(data_path(name))));
    nlohmann::json events = nlohmann::json::array();
    // Each event is taken as a copy, since it may be altered and the old array is still being
    // walked. The results gather in a new array that replaces the old one after the loop.
    for (auto event : document.at("traceEvents")) {
        const std::string phase = event.value("ph", "");
        // In the first format the main thread is the slice whose tid equals its pid. Other threads
        // have their own tid and are kept.
        if (phase == "X" && event.value("cat", "") == "thread" && event.value("tid", 0) == event.value("pid", 0))
            continue;
        if (phase == "i")
            event["ph"] = "I";
        // A fork at 500 becomes a "fork" slice and arrow start at 500 in the parent, and a
        // "forked" slice and arrow end at 501 in the child. The shift comes before the slice is
        // built, so slice and arrow end share the same time.
        if ((phase == "s" || phase == "f") && event.value("cat", "") == "fork") {
            if (phase == "f")
                event["ts"] = event.at("ts").get<double>() + 1;
            // Each slice goes in just before the arrow end that it carries, at the same pid, tid
            // and time.
            events.push_back({{"ph", "X"}, {"cat", "fork"}, {"name", phase == "s" ? "fork" : "forked"},
                              {"pid", event.at("pid")}, {"tid", event.at("tid")}, {"ts", event.at("ts")}, {"dur", 1}});
        }
        events.push_back(event);
    }
    document["traceEvents"] = events;
    document["otherData"]["format"] = 2;
    return document.dump();
}

// Every fixture reads the same in either format.
class PictureFormats : public testing::TestWithParam<const char*> {};

// The fixture is read once from disk as it is and once through in_format_2, and the two results
// are compared process by process. States and adoptions are compared only by how many there are.
TEST_P(PictureFormats, ReadTheSameRunFromBoth)
{
    const auto first = picture::read_recording(data_path(GetParam()));
    const auto second = picture::parse_recording(in_format_2(GetParam()));
    // Two empty results would agree on everything, so the run must have processes. The size check
    // after it must stop the test, as the loop uses one index for both vectors.
    ASSERT_FALSE(first.processes.empty());
    ASSERT_EQ(second.processes.size(), first.processes.size());
    EXPECT_EQ(second.roots, first.roots);
    for (std::size_t i = 0; i < first.processes.size(); ++i) {
        const auto& a = first.processes[i];
        const auto& b = second.processes[i];
        SCOPED_TRACE(std::to_string(a.pid));
        EXPECT_EQ(b.pid, a.pid);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.created, a.created);
        EXPECT_EQ(b.ended, a.ended);
        // Although the arrow's end in format 2 is a microsecond late, the fork time must come out
        // as it was, not moved by that microsecond.
        EXPECT_EQ(b.forked_at, a.forked_at);
        EXPECT_EQ(b.threads, a.threads);
        EXPECT_EQ(b.exit, a.exit);
        EXPECT_EQ(b.states.size(), a.states.size());
        EXPECT_EQ(b.adoptions.size(), a.adoptions.size());
        EXPECT_EQ(b.parent, a.parent);
        EXPECT_EQ(b.children, a.children);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PictureFormats,
                         testing::Values("husk.json", "stray.json", "statuses.json", "threads.json", "hostile.json"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so the extension is cut: "husk.json" becomes
                             // "husk".
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

struct ExitCase {
    long pid;
    const char* label;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter;
// without it a failing case would be shown as raw bytes.
void PrintTo(const ExitCase& exit, std::ostream* out)
{
    *out << exit.pid << " " << exit.label;
}

class ExitStatuses : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatuses, AreWrittenAtTheLaneEnd)
{
    const SvgDocument svg(draw_file("statuses.json"));
    const auto lanes = lanes_of(svg);
    const DrawnLane& lane = lane_of(lanes, GetParam().pid);
    EXPECT_EQ(lane.exit, GetParam().label);
    const auto life = svg.nodes("s:rect[@class='life']", lane.node).at(0);
    const auto exit = svg.nodes("s:text[@class='exit']", lane.node).at(0);
    // The text must start within 6 pixels of the right edge of the life bar, so that it reads as
    // belonging to the end of that lane.
    EXPECT_NEAR(number_attribute(exit, "x"), number_attribute(life, "x") + number_attribute(life, "width"), 6);
}

// One run holds all the endings: a zero and a non-zero exit, a death by signal, an ending whose
// status is not known, and a process still alive when the recording stops.
INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatuses,
                         testing::Values(ExitCase{.pid = 5000, .label = "0"},
                                         ExitCase{.pid = 5001, .label = "1"},
                                         ExitCase{.pid = 5002, .label = "killed by signal 9"},
                                         ExitCase{.pid = 5003, .label = "?"},
                                         ExitCase{.pid = 5004, .label = "alive"}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return "Pid" + std::to_string(info.param.pid); });

TEST(PictureOfFixtures, ReparentingToAnotherReaperIsMarkedSo)
{
    const SvgDocument svg(draw_file("statuses.json"));
    const auto marks = svg.nodes("s:g[@class='adoption']", lane_of(lanes_of(svg), 5004).node);
    ASSERT_EQ(marks.size(), 1u);
    // The adopter here is process 1, not procscope, so the mark names the pid instead of saying
    // "adopted by procscope".
    EXPECT_EQ(text_of(svg.nodes("s:text", marks[0]).at(0)), "reparented to 1");
}

TEST(PictureEscaping, HostileNamesStayText)
{
    const std::string text = draw_file("hostile.json");
    const SvgDocument svg(text);
    ASSERT_TRUE(svg.well_formed()) << text;
    // local-name() disregards the namespace, so a script element would be found whether or not it
    // was in the SVG one.
    EXPECT_EQ(svg.count("//*[local-name()='script']"), 0u);
    // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative
    // there, and so below 0x20. Newlines are the one control character let through.
    EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }));
    // The escape byte is dropped, the byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(lane_of(lanes_of(svg), 2061).label, "2061 <script>x</script>&[1m\uFFFD\"'");
    // The command itself contains the five characters "&amp;". They must survive one round of XML
    // decoding, so the ampersand has to be escaped in the SVG even though it already looks like an
    // entity.
    EXPECT_EQ(text_of(svg.nodes("//s:text[@class='title']").at(0)), "procscope: build/bin/cleavehusk '<b>&amp;'\uFFFD");
}

// A process of a generated run. Processes come in creation order, each after
// its parent; a process lives at least `life` microseconds and outlives its
// children, its states share its life evenly. An orphan is taken over halfway
// through its life, and reaped, by procscope ("adopted") or by process 1
// ("reparented"); its parent's life is left as it is, as folding ignores times.
struct Made {
    // Must be smaller than the process's own index: recording_text relies on it to settle every
    // child's end before its parent's.
    int parent = -1; // index, -1 for the command
    std::string name = "worker";
    std::vector<std::string> states = {"running", "paused", "zombie"};
    int code = 0;
    double life = 50000;
    std::string adoption{}; // "adopted", "reparented", or empty for none
};

// Builds one trace event with the fields they all share. The thread is always the main one, as tid
// is set to pid. Keys in `more` are added, and would replace a shared field of the same name.
nlohmann::json event(const char* ph, const char* cat, const std::string& name, long pid, double ts,
                     const nlohmann::json& more = nlohmann::json::object())
{
    nlohmann::json result = {{"ph", ph}, {"cat", cat}, {"name", name}, {"pid", pid}, {"tid", pid}, {"ts", ts}};
    result.update(more);
    return result;
}

// Writes one process in the first format. Index i becomes pid 20000 + i, created at i * 1000
// microseconds; pid 19999 stands for procscope itself and is the parent of the command. `ended`
// comes from recording_text, which knows the children.
void add_process_events(nlohmann::json& events, const std::vector<Made>& made, std::size_t i, double ended)
{
    const auto pid = [](std::size_t index) { return static_cast<long>(20000 + index); };
    const double created = 1000.0 * static_cast<double>(i);
    const long ppid = made[i].parent < 0 ? 19999 : pid(made[i].parent);
    // The command has no fork event, as its parent is outside the generated run. For the others, i
    // serves as the id that ties the two ends of the arrow together, so it must be unique in the
    // recording.
    if (made[i].parent >= 0)
        events.push_back(event("s", "fork", "fork", ppid, created, {{"id", i}}));
    auto instant = event("i", "created", "created", pid(i), created);
    instant["args"] = {{"ppid", ppid}, {"order", i}, {"name", made[i].name}};
    events.push_back(instant);
    if (made[i].parent >= 0)
        events.push_back(event("f", "fork", "fork", pid(i), created, {{"id", i}, {"bp", "e"}}));
    // With i = 2, an end at 52000 and four states, the process is created at 2000 and each state
    // lasts 50000 / 4 = 12500. The slices then meet without gaps. An empty list of states is not
    // provided for.
    const double span = (ended - created) / static_cast<double>(made[i].states.size());
    for (std::size_t k = 0; k < made[i].states.size(); ++k) {
        auto slice = event("X", "state", made[i].states[k], pid(i), created + span * static_cast<double>(k));
        slice["dur"] = span;
        slice["args"] = {{"state", made[i].states[k]}};
        events.push_back(slice);
    }
    // Whoever is the parent at the end does the reaping: the original parent, or after an adoption
    // procscope or process 1.
    long reaper = ppid;
    if (!made[i].adoption.empty()) {
        reaper = made[i].adoption == "adopted" ? 19999 : 1;
        auto adoption = event("i", "reparented", made[i].adoption, pid(i), (created + ended) / 2);
        adoption["args"] = {{"parent", reaper}, {"former_parent", ppid}};
        events.push_back(adoption);
    }
    auto reaped = event("i", "reaped", "reaped", pid(i), ended);
    // by_procscope is derived from the pid, so it is true for adopted orphans and also for the
    // command, whose parent is 19999.
    reaped["args"] = {{"code", made[i].code}, {"by", reaper}, {"by_procscope", reaper == 19999}};
    events.push_back(reaped);
    auto process = event("X", "process", made[i].name, pid(i), created);
    process["dur"] = ended - created;
    process["args"] = {{"ppid", ppid}, {"order", i}, {"status", "status " + std::to_string(made[i].code)}};
    events.push_back(process);
}

// Makes a complete recording out of the process list: works out the end of each life, writes the
// events in creation order and adds the header that identifies procscope. The list must not be
// empty, as the command line is made from its first entry.
std::string recording_text(const std::vector<Made>& made)
{
    std::vector<double> ended(made.size(), 0);
    // Walks backwards so that a process's end is final before it is passed up to its parent. For a
    // command with one child, both with a life of 50000, the child ends at 1000 + 50000 = 51000,
    // which moves the command's end from 50000 to 52000.
    for (std::size_t i = made.size(); i-- > 0;) {
        ended[i] = std::max(ended[i], 1000.0 * static_cast<double>(i) + made[i].life);
        if (made[i].parent >= 0)
            ended[made[i].parent] = std::max(ended[made[i].parent], ended[i] + 1000);
    }
    nlohmann::json events = nlohmann::json::array();
    for (std::size_t i = 0; i < made.size(); ++i)
        add_process_events(events, made, i, ended[i]);
    // There is no "format" key here, and the events are written as in the first format, with "i"
    // for instants.
    const nlohmann::json other = {{"tool", "procscope"}, {"version", "1"}, {"command", "generated " + made[0].name},
                                  {"events", "ptrace"}, {"exact", true}, {"summary", nlohmann::json::object()}};
    return nlohmann::json{{"displayTimeUnit", "ms"}, {"traceEvents", events}, {"otherData", other}}.dump();
}

// Leaves pause until they end; a process with children waits for them too.
std::vector<Made> with_tree_states(std::vector<Made> made, const std::string& name)
{
    // Who has children is gathered first, since it is known only once the whole list has been
    // seen. Processes without any keep the default states of Made.
    std::vector<bool> has_children(made.size(), false);
    for (const Made& process : made) {
        if (process.parent >= 0)
            has_children[process.parent] = true;
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        made[i].name = name;
        if (has_children[i])
            made[i].states = {"running", "paused", "waiting", "zombie"};
    }
    return made;
}

// cleavecascade: the command forks at indices 0 to 9, and every process made at
// index i forks again at each later index: 2^10 processes.
std::vector<Made> cascade()
{
    std::vector<Made> made{{}};
    for (int index = 0; index < 10; ++index) {
        // The count is fixed before the inner loop, so processes made at this index do not fork
        // until the next one. Each round therefore doubles the list: 1, 2, 4 and so on up to 1024.
        const int existing = static_cast<int>(made.size());
        for (int parent = 0; parent < existing; ++parent)
            made.push_back({.parent = parent});
    }
    return with_tree_states(std::move(made), "cleavecascade");
}

// cleavetree: btree_fork(d) forks a child at index 0 and 1; each child first
// calls btree_fork(d - 1), then carries on with its parent's loop and, after it,
// with the loops of the callers: 676 processes for btree_fork(3).
std::vector<Made> two_way_tree()
{
    // A call of btree_fork in progress: its argument, and the index its loop is to use next.
    struct Loop {
        int depth;
        int index;
    };
    std::vector<Made> made{{}};
    // Processes still to be played out, each with the calls it has yet to finish, innermost last.
    // The command starts with btree_fork(3) at index 0.
    std::vector<std::pair<int, std::vector<Loop>>> to_run{{0, {{3, 0}}}};
    for (std::size_t next = 0; next < to_run.size(); ++next) {
        // A copy, not a reference: emplace_back below can move the contents of to_run while this
        // stack is in use.
        auto [process, stack] = to_run[next];
        while (!stack.empty()) {
            Loop& loop = stack.back();
            // Depth 0 forks nothing and a loop ends after two children. Popping returns to the
            // caller's loop, which goes on from the index it had reached.
            if (loop.depth == 0 || loop.index == 2) {
                stack.pop_back();
                continue;
            }
            // Advanced before the stack is copied, so that parent and child both go on from the
            // next index. The child also gets a call one level down to do first. If btree_fork(d -
            // 1) ends in n processes, btree_fork(d) ends in (1 + n) squared: 1, 4, 25, 676.
            ++loop.index;
            auto child_stack = stack;
            child_stack.push_back({loop.depth - 1, 0});
            made.push_back({.parent = process});
            to_run.emplace_back(static_cast<int>(made.size()) - 1, std::move(child_stack));
        }
    }
    return with_tree_states(std::move(made), "cleavetree");
}

// The command with 100 leaves named x, then 100 more made like `variant`, each
// with `children` leaves of its own named x.
std::vector<Made> hundred_and_hundred(const Made& variant, int children = 0)
{
    // Index 0 is the command, 1 to 100 are the plain leaves, and the variants start at 101.
    // other_adopter relies on this order.
    std::vector<Made> made{{.name = "command"}};
    for (int i = 0; i < 100; ++i)
        made.push_back({.parent = 0, .name = "x"});
    for (int i = 0; i < 100; ++i) {
        made.push_back(variant);
        // The index is taken before any child is added, because the list grows in the loop below.
        const int parent = static_cast<int>(made.size()) - 1;
        for (int child = 0; child < children; ++child)
            made.push_back({.parent = parent, .name = "x"});
    }
    return made;
}

// These runs each differ from the plain hundred in a single respect, so a fold that joins or
// splits the two halves points to that respect.
std::vector<Made> longer_lived() { return hundred_and_hundred({.parent = 0, .name = "x", .life = 900000}); }
std::vector<Made> other_name() { return hundred_and_hundred({.parent = 0, .name = "y"}); }
std::vector<Made> other_status() { return hundred_and_hundred({.parent = 0, .name = "x", .code = 1}); }
std::vector<Made> other_states()
{
    return hundred_and_hundred({.parent = 0, .name = "x", .states = {"running", "sleeping", "zombie"}});
}
std::vector<Made> with_a_child() { return hundred_and_hundred({.parent = 0, .name = "x"}, 1); }
std::vector<Made> adopted() { return hundred_and_hundred({.parent = 0, .name = "x", .adoption = "adopted"}); }
// All orphans, taken over by procscope or by another reaper.
std::vector<Made> other_adopter()
{
    auto made = hundred_and_hundred({.parent = 0, .name = "x", .adoption = "reparented"});
    // The second hundred went to process 1; now the first hundred goes to procscope. All 200 are
    // orphans, and only the adopter tells the halves apart.
    for (std::size_t i = 1; i <= 100; ++i)
        made[i].adoption = "adopted";
    return made;
}
// Two hundred siblings named x, each with a child named x; the children of the
// second hundred are orphans procscope adopted.
std::vector<Made> children_adopted()
{
    std::vector<Made> made{{.name = "command"}};
    for (int i = 0; i < 200; ++i) {
        made.push_back({.parent = 0, .name = "x"});
        // The argument is built before the list grows, so size() - 1 is the index of the sibling
        // pushed on the line above.
        made.push_back({.parent = static_cast<int>(made.size()) - 1, .name = "x", .adoption = i < 100 ? "" : "adopted"});
    }
    return made;
}
std::vector<Made> hundred_leaves()
{
    auto made = hundred_and_hundred({.parent = 0, .name = "x"});
    // Keeps the command and the first 100 leaves: identical siblings, yet few enough that nothing
    // needs folding.
    made.resize(101);
    return made;
}

struct FoldCase {
    const char* name;
    std::vector<Made> (*run)();
    std::size_t lanes;   // as drawn
    // In processes, and for a single lane: a folded group with children is drawn as a lane for the
    // parents and one for the children, each counted by itself.
    std::size_t largest; // processes in the largest lane
};

void PrintTo(const FoldCase& fold, std::ostream* out)
{
    *out << fold.name;
}

class Folding : public testing::TestWithParam<FoldCase> {};

// Over the budget, only the largest group of identical siblings is folded, as
// that is enough: so the lanes tell exactly which siblings count as identical.
TEST_P(Folding, FoldsOnlyIdenticalSiblingsAndOnlyAsManyAsNeeded)
{
    const auto made = GetParam().run();
    const SvgDocument svg(draw(picture::parse_recording(recording_text(made))));
    ASSERT_TRUE(svg.well_formed());
    const auto lanes = lanes_of(svg);
    // Checked before the lane counts, so that a low number of lanes is known to come from folding
    // and not from processes left out.
    EXPECT_EQ(processes_drawn(lanes), made.size());
    EXPECT_EQ(lanes.size(), GetParam().lanes);
    const auto largest = std::max_element(lanes.begin(), lanes.end(),
                                          [](const DrawnLane& a, const DrawnLane& b) { return a.count < b.count; });
    EXPECT_EQ(largest->count, GetParam().largest);
    for (const DrawnLane& lane : lanes) {
        // No lane may be "merged": identical siblings alone are enough to get within the budget in
        // all of these runs.
        EXPECT_EQ(lane.fold, lane.count == 1 ? "none" : "identical") << lane.label;
        if (lane.count > 1) {
            // In NamesDiffer the groups x and y tie at 100 processes, so this also requires that
            // x, the one made first, is folded and y is left alone.
            EXPECT_EQ(lane.label, std::to_string(lane.count) + "\u00d7 x");
        }
    }
}

// In NamesDiffer 102 is the command, one folded lane and 100 single ones. ChildrenDiffer has 103
// because folding the 100 parents folds their children into a second lane. In
// ChildrensAdoptionsDiffer one fold still leaves 1 + 2 + 200 lanes, so both groups are folded: 1 +
// 2 + 2.
INSTANTIATE_TEST_SUITE_P(
    Siblings, Folding,
    testing::Values(FoldCase{.name = "OnlyTimesDiffer", .run = longer_lived, .lanes = 2, .largest = 200},
                    FoldCase{.name = "NamesDiffer", .run = other_name, .lanes = 102, .largest = 100},
                    FoldCase{.name = "ExitStatusesDiffer", .run = other_status, .lanes = 102, .largest = 100},
                    FoldCase{.name = "StatesDiffer", .run = other_states, .lanes = 102, .largest = 100},
                    FoldCase{.name = "ChildrenDiffer", .run = with_a_child, .lanes = 103, .largest = 100},
                    // Being adopted is part of the likeness, and so is by whom.
                    FoldCase{.name = "AdoptionsDiffer", .run = adopted, .lanes = 102, .largest = 100},
                    FoldCase{.name = "AdoptersDiffer", .run = other_adopter, .lanes = 102, .largest = 100},
                    FoldCase{.name = "ChildrensAdoptionsDiffer", .run = children_adopted, .lanes = 5, .largest = 100},
                    FoldCase{.name = "FewEnoughToDrawUnfolded", .run = hundred_leaves, .lanes = 101, .largest = 1}),
    [](const testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

struct LargeRun {
    const char* name;
    std::vector<Made> (*run)();
    std::size_t processes;
};

void PrintTo(const LargeRun& run, std::ostream* out)
{
    *out << run.name;
}

class LargeRuns : public testing::TestWithParam<LargeRun> {};

TEST_P(LargeRuns, FoldWithinTheLaneBudgetAndLoseNoProcess)
{
    const auto made = GetParam().run();
    // Stops here if the generator made another number of processes, as the checks on folding would
    // then be about a different run.
    ASSERT_EQ(made.size(), GetParam().processes) << "the generator itself is off";
    const SvgDocument svg(draw(picture::parse_recording(recording_text(made))));
    ASSERT_TRUE(svg.well_formed());
    const auto lanes = lanes_of(svg);
    EXPECT_EQ(processes_drawn(lanes), made.size());
    // These trees have too few identical siblings at one place to promise more than this, so the
    // test sets bounds for the number of lanes rather than an exact figure.
    EXPECT_LE(lanes.size(), picture::default_lane_budget);
    // Not folded beyond need either: the budget is mostly used.
    EXPECT_GE(lanes.size(), picture::default_lane_budget / 3);
    // Every lane but the command's has its fork link.
    EXPECT_EQ(svg.count("//s:g[@class='fork']"), lanes.size() - 1);
    for (const DrawnLane& lane : lanes) {
        if (lane.count > 1) {
            EXPECT_TRUE(lane.label.starts_with(std::to_string(lane.count) + "\u00d7 ")) << lane.label;
        }
    }
    // For the reader of the test log only; nothing is checked here. It shows how the budget was
    // spent, including how many lanes needed the coarser "merged" fold.
    std::cout << GetParam().name << ": " << lanes.size() << " lanes, "
              << std::count_if(lanes.begin(), lanes.end(), [](const DrawnLane& l) { return l.fold == "merged"; })
              << " merged, largest "
              << std::max_element(lanes.begin(), lanes.end(), [](auto& a, auto& b) { return a.count < b.count; })->count
              << "; " << text_of(svg.nodes("//s:text[@class='subtitle']").at(0)) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Generated, LargeRuns,
                         testing::Values(LargeRun{.name = "Cascade", .run = cascade, .processes = 1024},
                                         LargeRun{.name = "TwoWayTree", .run = two_way_tree, .processes = 676}),
                         [](const testing::TestParamInfo<LargeRun>& info) { return std::string(info.param.name); });

// The program gets no standard input, so it cannot wait for any, and its output goes to a pipe
// where the test can read it.
harness::Options picture_run(std::vector<std::string> args)
{
    return {.input = Input::EndOfFile, .output = Output::Pipe, .args = std::move(args)};
}

// The picture is made three ways, by the program into a file, by the program to standard output
// and in this process, and all must agree byte for byte. So nothing that varies between runs, such
// as a time of writing, may go into the SVG.
TEST(PictureProgram, WritesTheSamePictureToAFileAndToStandardOutput)
{
    const TempDir dir;
    DemoRun to_file(picture_path(), picture_run({data_path("stray.json"), "-o", dir.file("stray.svg")}));
    ASSERT_TRUE(to_file.ends_within(30s));
    EXPECT_EQ(to_file.exit_code(to_file.leader()), 0);
    EXPECT_EQ(to_file.errors(), "");
    DemoRun to_stdout(picture_path(), picture_run({data_path("stray.json")}));
    ASSERT_TRUE(to_stdout.ends_within(30s));
    EXPECT_EQ(to_stdout.exit_code(to_stdout.leader()), 0);
    EXPECT_EQ(to_stdout.errors(), "");

    const std::string svg = read_file(dir.file("stray.svg"));
    EXPECT_TRUE(SvgDocument(svg).well_formed());
    EXPECT_EQ(svg, to_stdout.output());
    EXPECT_EQ(svg, draw_file("stray.json"));
}

// What the program finds at the path it is given. Only File uses the content of an ErrorCase.
enum class Source { Missing, Directory, File };

struct ErrorCase {
    const char* name;
    Source source;
    const char* content; // of the file given
    const char* message; // what the one line of stderr says after the file name
};

void PrintTo(const ErrorCase& error, std::ostream* out)
{
    *out << error.name;
}

class PictureErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(PictureErrors, GiveOneLineWithContextAndAFailingStatus)
{
    const TempDir dir;
    const ErrorCase& error = GetParam();
    // An empty name yields the scratch folder itself, which exists but cannot be read as a file.
    // The missing file is named in the same fresh folder, so it cannot exist by chance.
    const std::string input = error.source == Source::Missing ? dir.file("no-such.json")
                              : error.source == Source::Directory ? dir.file("")
                                                                  : dir.write("run.json", error.content);
    DemoRun run(picture_path(), picture_run({input, "-o", dir.file("run.svg")}));
    ASSERT_TRUE(run.ends_within(30s));
    // The exit code is optional, and an empty one does not match. A run without an exit code
    // therefore fails here; only a regular exit with a non-zero status will do.
    EXPECT_THAT(run.exit_code(run.leader()), testing::Optional(testing::Ne(0)));
    const auto lines = harness::lines_of(run.errors());
    // Must stop the test when it fails, as the checks below use lines[0].
    ASSERT_EQ(lines.size(), 1u) << run.errors();
    EXPECT_TRUE(run.errors().ends_with("\n"));
    EXPECT_THAT(lines[0], testing::StartsWith("procscope-picture: "));
    EXPECT_THAT(lines[0], HasSubstr(input));
    EXPECT_THAT(lines[0], HasSubstr(error.message));
    EXPECT_EQ(run.output(), "");
    // A failed run leaves no output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("run.svg")));
}

// The first two cases fail at opening or reading, the next two at parsing. The rest are valid JSON
// that is refused for what it says: no object, a missing part, another tool's name, or a format
// number above the 2 that is supported.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PictureErrors,
    testing::Values(
        ErrorCase{.name = "MissingFile", .source = Source::Missing, .content = "", .message = "No such file"},
        ErrorCase{.name = "Directory", .source = Source::Directory, .content = "", .message = "Is a directory"},
        ErrorCase{.name = "EmptyFile", .source = Source::File, .content = "", .message = "invalid JSON"},
        ErrorCase{.name = "CutShort", .source = Source::File, .content = R"({"traceEvents":[{"ph":"M",)",
                  .message = "invalid JSON: parse error at line 1"},
        ErrorCase{.name = "NotAnObject", .source = Source::File, .content = "[1,2,3]", .message = "not a procscope recording"},
        ErrorCase{.name = "NoEvents", .source = Source::File, .content = R"({"otherData":{"tool":"procscope"}})",
                  .message = "no \"traceEvents\" array"},
        ErrorCase{.name = "NoOtherData", .source = Source::File, .content = R"({"traceEvents":[]})",
                  .message = "no \"otherData\" object"},
        ErrorCase{.name = "AnotherToolsTrace", .source = Source::File,
                  .content = R"({"traceEvents":[],"otherData":{"tool":"chrome"}})",
                  .message = "does not name procscope"},
        ErrorCase{.name = "NewerFormat", .source = Source::File,
                  .content = R"({"traceEvents":[],"otherData":{"tool":"procscope","format":3}})",
                  .message = "a recording of format 3, newer than the 2 this program reads"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

constexpr const char* chromium = "/usr/bin/chromium";

// Headless Chromium, run like every other program of the tests, so that each
// process it starts is accounted for. It runs without its sandbox only as root,
// where the sandbox refuses to start.
harness::Options chromium_run(const TempDir& dir, const std::string& profile, std::vector<std::string> extra)
{
    // Each run is given its own profile folder inside the test's scratch folder, so that runs
    // share no browser state and the user's own profile is not touched.
    std::vector<std::string> args{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + dir.file(profile)};
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    // The caller's arguments come last, ending with the address to open.
    args.insert(args.end(), extra.begin(), extra.end());
    return {.input = Input::EndOfFile, .output = Output::Pipe, .args = std::move(args), .follow_descendants = true};
}

// The DOM Chromium built for a file.
std::string dom_of(const TempDir& dir, const std::string& path, const std::string& profile)
{
    DemoRun run(chromium, chromium_run(dir, profile, {"--dump-dom", "file://" + path}));
    // A timeout or a failing exit is recorded without stopping, and whatever was printed is still
    // returned for the caller's own checks.
    EXPECT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    return run.output();
}

struct Pixels {
    std::size_t width = 0;
    std::size_t height = 0;
    // Three bytes a pixel, row after row without padding, so its size is width * height * 3.
    std::vector<unsigned char> rgb;

    // How many pixels are within tolerance of a colour on each channel.
    std::size_t near(unsigned colour, int tolerance = 24) const
    {
        std::size_t count = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
            // Splits 0xRRGGBB into channels. For 0x2E9E44 these are 46, 158 and 68, so with a
            // tolerance of 24 a pixel counts if red is 22 to 70, green 134 to 182 and blue 44 to
            // 92. The slack takes in the blended pixels at edges.
            const int channels[3] = {int(colour >> 16 & 0xFF), int(colour >> 8 & 0xFF), int(colour & 0xFF)};
            bool close = true;
            for (int c = 0; c < 3; ++c)
                close = close && std::abs(int(rgb[i + c]) - channels[c]) <= tolerance;
            count += close;
        }
        return count;
    }
};

// Uses libpng's simplified interface in its fixed order: read the header, choose the output
// format, allocate, decode. On failure it records why and returns nothing, leaving the caller to
// stop the test.
std::optional<Pixels> read_png(const std::string& path)
{
    // Has to be zeroed before the first call, with only the version filled in.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "libpng cannot read " << path << ": " << image.message;
        return std::nullopt;
    }
    // Set before the buffer is allocated, because PNG_IMAGE_SIZE depends on it. At 3 bytes a
    // pixel, 1400 by 900 needs 3,780,000 bytes.
    image.format = PNG_FORMAT_RGB;
    Pixels pixels{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
    // The row stride of 0 means rows packed without gaps, which is what Pixels::near expects.
    if (!png_image_finish_read(&image, nullptr, pixels.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng cannot decode " << path << ": " << image.message;
        return std::nullopt;
    }
    return pixels;
}

TEST(PictureInBrowser, ChromiumParsesAndDrawsTheCascade)
{
    // Without the browser the test is skipped, not failed, so the suite still runs on machines
    // that lack it.
    if (access(chromium, X_OK) != 0)
        GTEST_SKIP() << chromium << " is not installed (Debian's package chromium brings it)";
    const TempDir dir;
    const std::string svg = dir.write("cascade.svg", draw(picture::parse_recording(recording_text(cascade()))));

    // A parse error shows in the DOM, as this broken file proves.
    const std::string broken = dir.write("broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>&</text></svg>");
    // Without this control, the absence of "parsererror" below could just mean that Chromium
    // reports errors in some other way.
    EXPECT_THAT(dom_of(dir, broken, "profile-broken"), HasSubstr("parsererror"));
    const std::string dom = dom_of(dir, svg, "profile-dom");
    // Shows that the lanes got into the DOM; an empty page would have no parse error either.
    EXPECT_THAT(dom, HasSubstr("class=\"lane\""));
    EXPECT_THAT(dom, Not(HasSubstr("parsererror")));

    const std::string shot = dir.file("cascade.png");
    DemoRun run(chromium, chromium_run(dir, "profile-shot", {"--screenshot=" + shot, "--window-size=1400,900", "file://" + svg}));
    ASSERT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    const auto pixels = read_png(shot);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, 1400u);
    const std::size_t all = pixels->width * pixels->height;
    // Of 1,260,000 pixels in a 1400 by 900 window, more than 126,000 must differ from white by
    // over 8 on some channel. The subtraction cannot wrap, as near() counts at most all the
    // pixels.
    EXPECT_GT(all - pixels->near(0xFFFFFF, 8), all / 10) << "the screenshot is mostly blank";
    // Lanes in the colours of what the processes did, not one smear.
    for (const unsigned state_colour : {0x2E9E44u, 0x3B78D8u, 0xE6A117u})
        EXPECT_GT(pixels->near(state_colour), 500u) << std::hex << state_colour;
}

// The whole road: a real run recorded by procscope, drawn, and shown in a browser.
TEST(PictureOfARecordedRun, CleavetreeRunToItsEndIsDrawnWhole)
{
    const TempDir dir;
    const std::string recording = dir.file("tree.json");
    DemoRun run(harness::procscope_path(),
                harness::procscope_log_run({"--record=" + recording, harness::demo_path("cleavetree")}));
    // The recording must be complete before it is drawn, so a run that is late or fails ends the
    // test here.
    ASSERT_TRUE(run.ends_within(120s));
    ASSERT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    const std::string svg_path = dir.file("tree.svg");
    DemoRun draw_run(picture_path(), {.input = Input::EndOfFile, .output = Output::Pipe, .args = {recording, "-o", svg_path}});
    ASSERT_TRUE(draw_run.ends_within(60s));
    ASSERT_EQ(draw_run.exit_code(draw_run.leader()), 0) << draw_run.errors();
    const SvgDocument svg(read_file(svg_path));
    const auto lanes = lanes_of(svg);
    // The same number that two_way_tree generates, here from processes that really ran. Folding
    // may vary with the run, but the total may not.
    EXPECT_EQ(processes_drawn(lanes), 676u);
    EXPECT_LE(lanes.size(), 150u);
    EXPECT_EQ(svg.nodes("//s:g[@class='legend-entry']").size(), 14u);

    // Comes after the checks on the SVG itself, so those are made even where there is no browser.
    if (access(chromium, X_OK) != 0)
        GTEST_SKIP() << chromium << " is not installed (Debian's package chromium brings it)";
    EXPECT_THAT(dom_of(dir, svg_path, "profile-tree"), Not(HasSubstr("parsererror")));
    const std::string shot = dir.file("tree.png");
    DemoRun browser(chromium,
                    chromium_run(dir, "profile-tree-shot", {"--screenshot=" + shot, "--window-size=1400,900", "file://" + svg_path}));
    ASSERT_TRUE(browser.ends_within(120s));
    const auto pixels = read_png(shot);
    ASSERT_TRUE(pixels);
    const std::size_t all = pixels->width * pixels->height;
    // Thin lanes on white: how much is drawn varies with the run's timing, but a
    // page that drew nothing but its background is all but white.
    EXPECT_GT(all - pixels->near(0xFFFFFF, 8), all / 40) << "the screenshot is mostly blank";
}

} // namespace
