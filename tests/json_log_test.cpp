// SPDX-License-Identifier: MIT
// procscope --log-format=json on whole runs: every line of the log parsed as a
// script would, on demos whose shape is known and on programs whose names are
// chosen to break a reader.
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using nlohmann::json;

const std::vector<std::string> fixed_keys = {"time",   "kind",   "pid",         "ppid",   "tid",    "name",
                                             "name_bytes", "argv", "argv_bytes", "status", "signal", "wait_status",
                                             "reaper", "source", "exact",       "earliest"};

// Every line of the log as one object with every fixed key; a line that is not
// fails the test.
std::vector<json> objects_of(const std::string& text)
{
    std::vector<json> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        try {
            auto object = json::parse(line);
            if (!object.is_object()) {
                ADD_FAILURE() << "not an object: " << line;
                continue;
            }
            for (const auto& key : fixed_keys)
                EXPECT_TRUE(object.contains(key)) << "no " << key << " in " << line;
            objects.push_back(std::move(object));
        } catch (const json::exception& error) {
            ADD_FAILURE() << "not JSON: " << error.what() << "\n" << line;
        }
    }
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "empty, or its last line cut";
    return objects;
}

std::vector<json> of_kind(const std::vector<json>& objects, const std::string& kind)
{
    std::vector<json> found;
    std::copy_if(objects.begin(), objects.end(), std::back_inserter(found),
                 [&](const json& object) { return object.at("kind") == kind; });
    return found;
}

std::string hex(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        text += digits;
    }
    return text;
}

// What every JSON log of a whole run holds: a start first, a summary last, a
// process's creation before anything else of it and its reaping last of it.
void expect_whole_run(const std::vector<json>& objects)
{
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects.front().at("kind"), "start");
    EXPECT_EQ(objects.front().at("version"), 1);
    EXPECT_EQ(objects.back().at("kind"), "summary");
    std::set<long> alive;
    for (const auto& object : objects) {
        const auto& kind = object.at("kind");
        if (kind == "start" || kind == "summary" || kind == "output" || kind == "left_behind" ||
            kind == "events_lost" || kind == "history" || kind == "time")
            continue;
        const long pid = object.at("pid");
        if (kind == "created") {
            EXPECT_TRUE(alive.insert(pid).second) << "created twice: " << object;
        } else {
            EXPECT_TRUE(alive.count(pid)) << "not created, or already reaped: " << object;
            if (kind == "reaped")
                alive.erase(pid);
        }
    }
    EXPECT_TRUE(alive.empty()) << alive.size() << " processes never reaped";
}

// procscope --log-format=json ARGS..., its log on standard output (or where the
// arguments send it), run to its end.
struct JsonRun {
    std::string log;
};

JsonRun run_json(std::vector<std::string> args, const std::string& log_file = "")
{
    args.insert(args.begin(), "--log-format=json");
    DemoRun run(harness::procscope_path(), harness::procscope_log_run(args));
    EXPECT_TRUE(run.ends_within(120s));
    EXPECT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    return {log_file.empty() ? run.output() : harness::file_contents(log_file)};
}

TEST(JsonLogRun, CleavetreeCountsItsProcessesLineByLine)
{
    const auto run = run_json({harness::demo_path("cleavetree")});
    const auto objects = objects_of(run.log);
    expect_whole_run(objects);
    EXPECT_EQ(of_kind(objects, "created").size(), 676u);
    EXPECT_EQ(of_kind(objects, "reaped").size(), 676u);
    const json& summary = objects.back();
    EXPECT_EQ(summary.at("processes_created"), 676);
    EXPECT_EQ(summary.at("ended"), 676);
    EXPECT_EQ(summary.at("alive"), 0);
    EXPECT_EQ(summary.at("status"), 0);
    EXPECT_EQ(summary.at("exit_statuses"), json::parse(R"([{"status":0,"signal":null,"wait_status":0,"processes":676}])"));
    // The whole tree at the end, folded, holds each process once; the time
    // object counts the program's runs.
    const auto history = of_kind(objects, "history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].at("processes"), 676);
    EXPECT_EQ(history[0].at("rows_cut"), 0);
    std::size_t in_rows = 0;
    for (const auto& row : history[0].at("rows"))
        in_rows += row.at("pids").size();
    EXPECT_EQ(in_rows, 676u);
    EXPECT_LT(history[0].at("rows").size(), 30u);
    const auto time = of_kind(objects, "time");
    ASSERT_EQ(time.size(), 1u);
    EXPECT_EQ(time[0].at("most_run").at(0).at("name"), "cleavetree");
    EXPECT_EQ(time[0].at("most_run").at(0).at("runs"), 676);
    const json& start = objects.front();
    EXPECT_EQ(start.at("argv"), json({harness::demo_path("cleavetree")}));
    // The command is procscope's child and reaped by it; every other process was
    // made by one of the run, which reaps it.
    for (const auto& reaped : of_kind(objects, "reaped")) {
        const json& reaper = reaped.at("pid") == start.at("pid") ? start.at("procscope_pid") : reaped.at("ppid");
        EXPECT_EQ(reaped.at("reaper"), reaper) << reaped;
        EXPECT_EQ(reaped.at("by_kernel"), false) << reaped;
    }
}

// A parent that ignores SIGCHLD: the kernel reaps each child as it ends, so no
// process is its reaper.
TEST(JsonLogRun, AReapingByTheKernelHasNoReaper)
{
    const auto run = run_json({harness::tool_path("ignore_children"), "2", "/bin/sleep", "0.1"});
    const auto objects = objects_of(run.log);
    expect_whole_run(objects);
    const json& start = objects.front();
    const auto reapings = of_kind(objects, "reaped");
    ASSERT_EQ(reapings.size(), 3u) << run.log;
    for (const auto& reaped : reapings) {
        const bool command = reaped.at("pid") == start.at("pid");
        EXPECT_EQ(reaped.at("by_kernel"), !command) << reaped;
        EXPECT_EQ(reaped.at("reaper"), command ? start.at("procscope_pid") : json(nullptr)) << reaped;
        if (!command) {
            EXPECT_EQ(reaped.at("ppid"), start.at("pid")) << reaped;
        }
    }
    EXPECT_EQ(objects.back().at("zombies_seen"), 0);
}

// A run that procscope ends, told to by SIGTERM, says so in its summary, as
// ended_by_procscope; one that ends by itself has null there.
TEST(JsonLogRun, TheSummarySaysWhenProcscopeEndedTheRun)
{
    DemoRun run(harness::procscope_path(),
                harness::procscope_log_run({"--log-format=json", "/bin/sh", "-c", "sleep 100; echo never"}));
    ASSERT_TRUE(run.wait_until([](const harness::Processes& ps) { return !harness::named(ps, "sleep").empty(); }))
        << run.output();
    ASSERT_EQ(kill(run.leader(), SIGTERM), 0);
    ASSERT_TRUE(run.ends_within(30s));
    const auto ended = objects_of(run.output());
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().at("kind"), "summary");
    EXPECT_EQ(ended.back().at("ended_by_procscope"), "SIGTERM");

    const auto alone = run_json({"/bin/true"});
    const auto objects = objects_of(alone.log);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back().at("kind"), "summary");
    EXPECT_TRUE(objects.back().at("ended_by_procscope").is_null()) << objects.back();
}

// --tree-at-end=none: neither the tree nor the time object.
TEST(JsonLogRun, NoTreeAtTheEndWhenNoneIsAsked)
{
    const auto run = run_json({"--tree-at-end=none", harness::demo_path("cleavepair")});
    const auto objects = objects_of(run.log);
    expect_whole_run(objects);
    EXPECT_TRUE(of_kind(objects, "history").empty());
    EXPECT_TRUE(of_kind(objects, "time").empty());
}

// cleavehusk's child is a zombie for the whole of its parent's 10 s sleep; the
// log goes to a file here.
TEST(JsonLogRun, CleavehusksZombieIsTimedWithinItsBounds)
{
    const harness::ScratchDir dir;
    const std::string file = dir.file("husk.jsonl");
    const auto run = run_json({"--log=" + file, harness::demo_path("cleavehusk")}, file);
    const auto objects = objects_of(run.log);
    expect_whole_run(objects);
    const long command = objects.front().at("pid");
    std::vector<json> zombies;
    for (const auto& reaped : of_kind(objects, "reaped")) {
        if (reaped.at("pid") != command)
            zombies.push_back(reaped);
    }
    ASSERT_EQ(zombies.size(), 1u) << run.log;
    const json& zombie = zombies[0].at("zombie");
    EXPECT_EQ(zombies[0].at("reaper"), command);
    EXPECT_EQ(zombies[0].at("status"), 0);
    EXPECT_GE(zombie.at("min").get<double>(), 9.5) << zombies[0];
    ASSERT_TRUE(zombie.at("max").is_number()) << zombies[0];
    EXPECT_LE(zombie.at("min").get<double>(), zombie.at("max").get<double>()) << zombies[0];
    EXPECT_LT(zombie.at("max").get<double>(), 15) << zombies[0];
    std::vector<std::string> output;
    for (const auto& line : of_kind(objects, "output"))
        output.push_back(line.at("text"));
    EXPECT_THAT(output, testing::ElementsAre("Hi father! I'm a ZOMBIE"));
    EXPECT_EQ(objects.back().at("zombies_seen"), 1);
    EXPECT_EQ(objects.back().at("processes_created"), 2);
}

// A shell and the program it runs, each started through a symlink whose name
// the kernel takes for its command name: the text log's own words, quotes, a
// terminal's controls and bytes that are no UTF-8. Every line still parses, no
// raw control byte is in the log, and each name's bytes come back exactly.
TEST(JsonLogRun, HostileNamesStayInTheirFields)
{
    harness::ScratchDir dir;
    const std::string shell_name = "x: ended with\"";
    const std::string program_name = "\x1b]0;t\x07\xff{\"";
    const std::string shell = dir.file(shell_name);
    const std::string program = dir.file(program_name);
    ASSERT_EQ(symlink("/bin/sh", shell.c_str()), 0);
    ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
    // The program lives long enough for its name to be read after it ran.
    const auto run = run_json({shell, "-c", "\"$1\" 1; exit 0", "sh", program});
    for (const char c : run.log)
        ASSERT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
            << "a raw control byte in the log: " << testing::PrintToString(run.log);
    const auto objects = objects_of(run.log);
    expect_whole_run(objects);
    // The shell's name is printable as it is: the name field holds it exactly.
    // The program's is not: name_bytes holds its bytes.
    std::set<std::string> names;
    std::set<std::string> bytes;
    for (const auto& object : objects) {
        if (!object.at("name").is_null() && object.at("name_bytes").is_null())
            names.insert(object.at("name"));
        if (!object.at("name_bytes").is_null())
            bytes.insert(object.at("name_bytes"));
    }
    EXPECT_THAT(names, testing::Contains(shell_name)) << run.log;
    EXPECT_THAT(bytes, testing::ElementsAre(hex(program_name))) << run.log;
    const auto execs = of_kind(objects, "exec");
    const auto ran = std::find_if(execs.begin(), execs.end(),
                                  [&](const json& exec) { return exec.at("name_bytes") == hex(program_name); });
    ASSERT_NE(ran, execs.end()) << run.log;
    EXPECT_EQ(ran->at("argv_bytes"), json({hex(program), hex("1")})) << *ran;
    EXPECT_EQ(objects.back().at("processes_created"), 2);
    EXPECT_EQ(objects.back().at("status"), 0);
}

} // namespace
