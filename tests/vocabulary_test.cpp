// SPDX-License-Identifier: MIT
// The words a recording carries from procscope's recorder to procscope-picture:
// each state the recorder writes is one the picture reads back, draws, and names
// in its legend in the colour it draws it; and the run's names and command lines
// pass the sanitizer once on the way (not never, not twice). Each run here is
// canned: events handed to the tracker, recorded to a file, read and drawn.
#include "display/recorder.h"
#include "recorded_states.h"
#include "sanitize.h"
#include "tracker.h"
#include "view.h"

#include "lanes.h"
#include "recording.h"
#include "svg.h"

#include "scratch.h"
#include "svg_document.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using harness::attribute;
using harness::SvgDocument;
using harness::text_of;

using namespace std::chrono_literals;
using nlohmann::json;
using procfs::Activity;
using procscope::Clock;
namespace recorded = procscope::recorded;

constexpr pid_t root = 4242;

struct CannedRun {
    std::string name = "demo"; // the command's name
    std::vector<std::string> command = {"demo"};
    std::vector<std::pair<Clock::duration, procscope::EventData>> events; // at times after the start
};

// The file the Recorder writes of a canned run, started at time zero.
std::string recording_of(const CannedRun& run)
{
    const harness::ScratchDir dir;
    const std::string path = dir.file("run.json");
    const auto t0 = Clock::now();
    {
        procscope::Tracker tracker(getpid());
        procscope::Recorder recorder(path, t0);
        recorder.started({.command = run.command, .root = root, .source = {}, .start = t0, .started_at = t0});
        std::vector<procscope::Change> changes;
        tracker.started(root, run.name, t0, changes);
        for (const auto& [at, what] : run.events)
            tracker.apply({t0 + at, what}, changes);
        for (const auto& change : changes)
            recorder.changed(change);
        recorder.finish(tracker, {});
    }
    return harness::file_contents(path);
}

// The command alone: first seen doing activity, then ended and reaped.
std::string recording_of(Activity activity, long call = -1)
{
    const pid_t self = getpid();
    return recording_of({.events = {
        {1ms, procscope::ProcessSeen{.pid = root, .parent = self, .group = root, .name = "demo", .activity = activity,
                                     .call = call}},
        {2ms, procscope::ProcessExited{root, 0, self}},
        {3ms, procscope::ProcessReaped{root, self, 0}},
    }});
}

// The picture of a recording, as procscope-picture draws it.
std::string picture_of(const std::string& recording)
{
    const picture::Recording read = picture::parse_recording(recording);
    return picture::svg_picture(read, picture::lay_out(read));
}



// The legend's entries for states: key -> (words, swatch fill).
std::map<std::string, std::pair<std::string, std::string>> legend_of(const SvgDocument& svg)
{
    std::map<std::string, std::pair<std::string, std::string>> legend;
    for (xmlNode* entry : svg.nodes("//s:g[@class='legend-entry']")) {
        const auto swatch = svg.nodes("s:rect", entry);
        const auto words = svg.nodes("s:text", entry);
        if (swatch.size() == 1 && words.size() == 1)
            legend[attribute(entry, "data-key")] = {text_of(words[0]), attribute(swatch[0], "fill")};
    }
    return legend;
}

// --- The states -----------------------------------------------------------------------

// What the file says of a process doing each activity, and what the picture's
// legend says of that: the recording's format, seen from both of its ends.
struct ActivityCase {
    std::string name;
    Activity activity;
    std::string key;
    std::string legend; // empty: the legend has no entry for it

    friend void PrintTo(const ActivityCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<ActivityCase> activity_cases = {
    {.name = "Running", .activity = Activity::Running, .key = "running", .legend = "running"},
    {.name = "Paused", .activity = Activity::Paused, .key = "paused", .legend = "paused, reading input"},
    {.name = "Waiting", .activity = Activity::Waiting, .key = "waiting", .legend = "waiting for a child"},
    {.name = "Sleeping", .activity = Activity::Sleeping, .key = "sleeping", .legend = "sleeping"},
    {.name = "Locked", .activity = Activity::Locked, .key = "locked", .legend = "waiting on a lock or a thread join"},
    {.name = "Polling", .activity = Activity::Polling, .key = "polling", .legend = "waiting for input or events"},
    {.name = "Blocked", .activity = Activity::Blocked, .key = "blocked", .legend = "blocked in another call"},
    // Asleep in a call that could not be read: drawn grey, and not named.
    {.name = "Unknown", .activity = Activity::Unknown, .key = "unknown", .legend = "not known (a call procscope may not read, or a reaping found later)"},
    {.name = "Stopped", .activity = Activity::Stopped, .key = "stopped", .legend = "stopped"},
    {.name = "Zombie", .activity = Activity::Zombie, .key = "zombie", .legend = "zombie: ended, not yet reaped"},
    // Caught in its last moment (state X): the screen says "gone", the file has no key of its own for it.
    {.name = "Gone", .activity = Activity::Gone, .key = "gone", .legend = "gone (its last moment)"},
};

class EveryActivity : public testing::TestWithParam<ActivityCase> {};

TEST_P(EveryActivity, IsRecordedUnderAKeyThePictureDrawsAsItsLegendSays)
{
    const auto& c = GetParam();
    const std::string text = recording_of(c.activity);

    // The recorder's side: the first state slice of the command.
    const json document = json::parse(text);
    std::vector<std::string> written;
    for (const json& event : document.at("traceEvents")) {
        if (event.value("cat", "") == "state")
            written.push_back(event.at("args").at("state"));
    }
    ASSERT_FALSE(written.empty()) << text;
    EXPECT_EQ(written.front(), c.key);
    EXPECT_TRUE(recorded::state_of_key(written.front())) << written.front() << " is no key the picture knows";

    // The picture's side: the same key read back, and drawn as the legend says.
    const picture::Recording read = picture::parse_recording(text);
    ASSERT_EQ(read.processes.size(), 1u);
    ASSERT_FALSE(read.processes[0].states.empty());
    EXPECT_EQ(read.processes[0].states[0].state, c.key);
    const SvgDocument svg(picture_of(text));
    ASSERT_TRUE(svg.well_formed());
    const auto drawn = svg.nodes("//s:rect[@class='state' and @data-state='" + c.key + "']");
    ASSERT_FALSE(drawn.empty());
    const std::string fill = attribute(drawn[0], "fill");
    const auto legend = legend_of(svg);
    if (c.legend.empty()) {
        // Not named, so not drawn in a colour the legend gives a state.
        EXPECT_FALSE(legend.count(c.key));
        for (const auto& [key, entry] : legend)
            EXPECT_NE(entry.second, fill) << c.key << " is drawn in the colour of " << key;
    } else {
        ASSERT_TRUE(legend.count(c.key)) << "no legend entry for " << c.key;
        EXPECT_EQ(legend.at(c.key).first, c.legend);
        EXPECT_EQ(legend.at(c.key).second, fill);
    }
}

INSTANTIATE_TEST_SUITE_P(Procscope, EveryActivity, testing::ValuesIn(activity_cases),
                         [](const testing::TestParamInfo<ActivityCase>& info) { return info.param.name; });

// The vocabulary holds no key that the recorder never writes, and no key twice:
// a state added to it must be one some activity is recorded as.
TEST(RecordedStates, AreExactlyTheKeysTheRecorderWrites)
{
    std::set<std::string> written;
    for (const ActivityCase& c : activity_cases)
        written.insert(std::string(recorded::key_of(procscope::recorded_state(c.activity))));
    std::multiset<std::string> vocabulary;
    for (const recorded::StateWords& words : recorded::states)
        vocabulary.insert(std::string(words.key));
    EXPECT_EQ(std::multiset<std::string>(written.begin(), written.end()), vocabulary);
}

// Two states in one colour, or under one name, could not be told apart in a picture.
TEST(PictureLegend, GivesEachStateAColourAndWordsOfItsOwn)
{
    const SvgDocument svg(picture_of(recording_of(Activity::Running)));
    std::size_t named = 0;
    for (const recorded::StateWords& words : recorded::states)
        named += !words.legend.empty();
    std::map<std::string, std::string> by_fill;
    std::map<std::string, std::string> by_words;
    for (const auto& [key, entry] : legend_of(svg)) {
        if (!recorded::state_of_key(key))
            continue; // a mark (fork, adoption) or the unseen part of a lane
        EXPECT_TRUE(by_words.emplace(entry.first, key).second) << key << " and " << by_words[entry.first];
        EXPECT_TRUE(by_fill.emplace(entry.second, key).second) << key << " and " << by_fill[entry.second];
    }
    EXPECT_EQ(by_words.size(), named);
}

// --- The sanitizer ----------------------------------------------------------------------

// Names and a command line with control characters and a bidirectional override
// are recorded as the view shows them, made printable, wherever the file names
// the process; the picture draws that text as it is, with nothing dropped.
TEST(RecordedNames, PassTheSanitizerOnTheirWayToThePicture)
{
    const std::string command_name = "cle\x1b[2Jave\xe2\x80\xae";
    const std::string program_name = "tab\tbed\x07\xc2\x85";
    const std::string cmdline = std::string("prog") + '\0' + "a\x1b]0;x\x07" + '\0';
    const std::vector<std::string> command = {"run", "it\x1b[1m now"};
    ASSERT_NE(procscope::printable(command_name), command_name);
    ASSERT_NE(procscope::printable(program_name), program_name);

    const std::string text = recording_of({
        .name = command_name,
        .command = command,
        .events = {{1ms, procscope::ProcessCreated{1002, root}},
                   {2ms, procscope::ProgramRun{.pid = 1002, .name = program_name, .cmdline = cmdline}},
                   {3ms, procscope::ProcessExited{1002, 0, root}},
                   {4ms, procscope::ProcessReaped{1002, root, 0}},
                   {5ms, procscope::ProcessExited{root, 0, getpid()}},
                   {6ms, procscope::ProcessReaped{root, getpid(), 0}}},
    });
    const std::set<std::string> printable_names = {procscope::printable(command_name), procscope::printable(program_name)};

    // Every place the file names a process, by where it is.
    std::map<std::string, std::string> last_name; // "<pid> <where>" -> name
    const json document = json::parse(text);
    for (const json& event : document.at("traceEvents")) {
        const std::string pid = std::to_string(event.value("pid", 0));
        const std::string name = event.value("name", "");
        const std::string category = event.value("cat", "");
        std::string where;
        std::string said;
        if (event.value("ph", "") == "M" && (name == "process_name" || name == "thread_name")) {
            where = name, said = event.at("args").at("name");
        } else if (category == "created" || category == "exec") {
            where = category, said = event.at("args").at("name");
        } else if (category == "process") {
            where = category, said = name;
        } else {
            continue;
        }
        EXPECT_TRUE(printable_names.count(said)) << pid << " " << where << ": " << said;
        last_name[pid + " " + where] = said;
        if (category == "process") {
            EXPECT_EQ(event.at("args").at("cmdline"), pid == "1002" ? procscope::command_line_in_words(cmdline) : "");
        }
    }
    for (const std::string where : {"process_name", "thread_name", "created", "process"})
        EXPECT_EQ(last_name[std::to_string(root) + " " + where], procscope::printable(command_name)) << where;
    EXPECT_EQ(last_name["1002 exec"], procscope::printable(program_name));
    EXPECT_EQ(last_name["1002 process"], procscope::printable(program_name));
    EXPECT_EQ(document.at("otherData").at("command"), procscope::quoted_command(command));

    // The picture draws them as recorded: nothing escaped again, nothing dropped.
    const SvgDocument svg(picture_of(text));
    ASSERT_TRUE(svg.well_formed());
    std::map<std::string, std::string> labels;
    for (xmlNode* lane : svg.nodes("//s:g[@class='lane']"))
        labels[attribute(lane, "data-pid")] = text_of(svg.nodes("s:text[@class='label']", lane).at(0));
    EXPECT_EQ(labels[std::to_string(root)], std::to_string(root) + " " + procscope::printable(command_name));
    EXPECT_EQ(labels["1002"], "1002 " + procscope::printable(program_name));
    EXPECT_EQ(text_of(svg.nodes("//s:text[@class='title']").at(0)), "procscope: " + procscope::quoted_command(command));
}

} // namespace
