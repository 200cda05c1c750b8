// SPDX-License-Identifier: MIT
// Recorded runs as Chrome DevTools' performance panel reads them. Each run is
// recorded by procscope, then loaded by tests/viewers/count-drawn.mjs with
// DevTools' own trace model (the npm package the set-up installs there), which
// says what the panel would draw: an arrow for every fork the recording holds,
// and every instant it holds on its process's track.
#include "procscope_log.h"
#include "run.h"
#include "scratch.h"
#include "tools.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using nlohmann::json;

std::string viewers_dir()
{
    return std::string(SOURCE_DIR) + "/tests/viewers";
}

// The first executable of this name on PATH.
std::optional<std::string> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// A run to record, its files made in the test's folder first.
struct Workload {
    const char* name;
    std::vector<std::string> (*command)(const harness::ScratchDir& dir);
    long processes; // created in the run, the command included; -1 where the toolchain decides
};

void PrintTo(const Workload& workload, std::ostream* out)
{
    *out << workload.name;
}

std::vector<std::string> husk(const harness::ScratchDir&)
{
    return {harness::demo_path("cleavehusk")};
}

// `make -j4` of six one-line C files into an archive: make forks a shell or
// the compiler for each, the compiler its own passes, so forks come from
// several parents at once, and each child runs a program of its own.
std::vector<std::string> make_of_six(const harness::ScratchDir& dir)
{
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        dir.write("f" + n + ".c", "int f" + n + "(int x)\n{\n    return x * " + n + " + 1;\n}\n");
    }
    dir.write("Makefile", "OBJECTS := $(patsubst %.c,%.o,$(wildcard *.c))\n"
                          "lib.a: $(OBJECTS)\n"
                          "\tar rcs $@ $^\n"
                          "%.o: %.c\n"
                          "\tcc -O1 -c $< -o $@\n");
    return {"make", "-s", "-C", dir.path().string(), "-j4"};
}

// Per category, the instants of a recording.
std::map<std::string, long> instants_in(const json& events)
{
    std::map<std::string, long> count;
    for (const auto& event : events) {
        const std::string phase = event.value("ph", "");
        if ((phase == "I" || phase == "i") && event.value("s", "") == "t")
            ++count[event.value("cat", "")];
    }
    return count;
}

long phases_in(const json& events, const std::string& phase, const std::string& category)
{
    long count = 0;
    for (const auto& event : events)
        count += event.value("ph", "") == phase && event.value("cat", "") == category;
    return count;
}

class InDevTools : public testing::TestWithParam<Workload> {};

TEST_P(InDevTools, EveryForkIsAnArrowAndEveryInstantIsDrawn)
{
    const auto node = on_path("node");
    if (!node)
        GTEST_SKIP() << "no node on PATH (Debian's package nodejs brings it; scripts/install-packages test installs it)";
    ASSERT_TRUE(std::filesystem::exists(viewers_dir() + "/node_modules/@paulirish/trace_engine/package.json"))
        << "DevTools' trace model is not installed in " << viewers_dir()
        << ": scripts/install-packages test runs npm ci there";

    const harness::ScratchDir dir;
    const Workload& workload = GetParam();
    const std::string recording = dir.file("run.json");
    std::vector<std::string> args{"--record=" + recording};
    const auto command = workload.command(dir);
    args.insert(args.end(), command.begin(), command.end());
    DemoRun run(harness::procscope_path(), harness::procscope_log_run(args));
    ASSERT_TRUE(run.ends_within(120s));
    ASSERT_EQ(run.exit_code(run.leader()), 0) << run.errors();
    const long created = harness::leading_number(harness::checked_procscope_log(run.output()).summary["processes created"]);
    if (workload.processes >= 0) {
        EXPECT_EQ(created, workload.processes);
    }
    ASSERT_GT(created, 1);

    const json events = json::parse(harness::file_contents(recording)).at("traceEvents");
    const auto model = harness::run_to_end(*node, {viewers_dir() + "/count-drawn.mjs", recording}, 120s);
    ASSERT_EQ(model.exit_code, 0) << model.errors;
    const json drawn = json::parse(model.output);

    // Every process but the command was forked by one of the run: one arrow each.
    EXPECT_EQ(phases_in(events, "s", "fork"), created - 1);
    EXPECT_EQ(drawn.at("flows"), created - 1) << model.output;
    // Every instant of the file, on the track it belongs to.
    const auto in_file = instants_in(events);
    EXPECT_EQ(in_file.at("created"), created);
    EXPECT_EQ(in_file.at("reaped"), created);
    const auto drawn_instants = drawn.at("instants").get<std::map<std::string, long>>();
    EXPECT_EQ(drawn_instants, in_file) << model.output;
    EXPECT_EQ(drawn.at("threads"), created) << model.output;
}

INSTANTIATE_TEST_SUITE_P(Runs, InDevTools,
                         testing::Values(Workload{"Cleavehusk", husk, 2}, Workload{"MakeOfSixFiles", make_of_six, -1}),
                         [](const testing::TestParamInfo<Workload>& info) { return std::string(info.param.name); });

} // namespace
