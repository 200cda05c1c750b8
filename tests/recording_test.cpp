// procscope --record: the whole run as a Chrome Trace Event Format file, checked
// against runs whose shape is known, and valid however the run ends.
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"
#include "tmux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::Input;
using harness::Processes;
using nlohmann::json;
using testing::HasSubstr;

// A recorded run's events, by kind.
struct Recorded {
    json document;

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

Recorded record(const harness::ScratchDir& dir, std::vector<std::string> command)
{
    const std::string path = dir.file("run.json");
    command.insert(command.begin(), "--record=" + path);
    DemoRun run(harness::procscope_path(), harness::procscope_log_run(command));
    EXPECT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    return parse_recording(path);
}

TEST(Recording, TreeRunToItsEndHoldsEveryProcessForkAdoptionAndReaping)
{
    harness::ScratchDir dir;
    const auto recorded = record(dir, {harness::demo_path("cleavetree")});
    EXPECT_EQ(recorded.events("i", "created").size(), 676u);
    EXPECT_EQ(recorded.events("s", "fork").size(), 675u);
    EXPECT_EQ(recorded.events("f", "fork").size(), 675u);
    std::size_t adoptions = 0;
    for (const auto& event : recorded.events("i", "reparented"))
        adoptions += event.at("name") == "adopted";
    EXPECT_EQ(adoptions, 259u);
    const auto reapings = recorded.events("i", "reaped");
    EXPECT_EQ(reapings.size(), 676u);
    EXPECT_TRUE(std::all_of(reapings.begin(), reapings.end(),
                            [](const json& e) { return e.at("args").at("status") == "status 0"; }));

    // Each process's life begins inside its parent's; a child its parent reaped
    // (it was not adopted) also ends inside it.
    std::map<long, json> life;
    for (const auto& slice : recorded.events("X", "process"))
        life[slice.at("pid")] = slice;
    ASSERT_EQ(life.size(), 676u);
    // Every process runs cleavetree's program, with the command line it was
    // started with: a fork copies it, however short the child's life.
    for (const auto& [pid, slice] : life)
        EXPECT_THAT(slice.at("args").at("cmdline").get<std::string>(), testing::EndsWith("cleavetree")) << pid;
    std::set<long> adopted;
    for (const auto& event : recorded.events("i", "reparented"))
        adopted.insert(event.at("pid").get<long>());
    for (const auto& [pid, slice] : life) {
        const long parent = slice.at("args").at("ppid");
        if (!life.count(parent))
            continue; // the command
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
    EXPECT_EQ(recorded.events("X", "thread").size(), 101u);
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
    DemoRun run(harness::procscope_path(), harness::procscope_log_run(args));
    if (GetParam().stop_procscope) {
        ASSERT_TRUE(run.wait_until([](const Processes& ps) { return !harness::named(ps, "sleep").empty(); }));
        ASSERT_EQ(kill(run.leader(), SIGTERM), 0);
    }
    ASSERT_TRUE(run.ends_within(60s));
    const auto recorded = parse_recording(path);
    EXPECT_EQ(recorded.document.at("otherData").at("tool"), "procscope");
    EXPECT_FALSE(recorded.events("i", "reaped").empty());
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
    const auto reapings = recorded.events("i", "reaped");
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
    const auto reapings = recorded.events("i", "reaped");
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
