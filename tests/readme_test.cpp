// SPDX-License-Identifier: MIT
// The README's recipes that run unattended, read from README.md itself and run as a
// reader would, so that a change to the text that breaks a recipe fails here.
#include "pids_cgroup.h"
#include "run.h"
#include "tools.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::Processes;
using harness::run_to_end;
using procfs::Activity;
using testing::HasSubstr;

std::string readme()
{
    const auto text = procfs::read_file(std::string(SOURCE_DIR) + "/README.md");
    if (!text)
        throw std::runtime_error("cannot read README.md");
    return *text;
}

// The section under a "## " heading, up to the next heading of that level.
std::string section(const std::string& heading)
{
    const std::string text = readme();
    const auto start = text.find("\n## " + heading + "\n");
    if (start == std::string::npos)
        throw std::runtime_error("README.md has no section \"" + heading + "\"");
    const auto end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The ```sh blocks of a piece of Markdown, each without its fences.
std::vector<std::string> shell_blocks(const std::string& markdown)
{
    std::vector<std::string> blocks;
    std::optional<std::string> open;
    for (const auto& line : harness::lines_of(markdown)) {
        if (!open && line == "```sh")
            open.emplace();
        else if (open && line == "```")
            blocks.push_back(*std::exchange(open, std::nullopt));
        else if (open)
            *open += line + "\n";
    }
    return blocks;
}

// Replaces the one occurrence of what in text, failing the test when there is none.
std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    const auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << "the recipe no longer has \"" << what << "\":\n" << text;
    return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

TEST(ReadmeRecipe, PsListsEveryProcessOfATreeWithItsShell)
{
    std::string recipe;
    for (const auto& line : harness::lines_of(shell_blocks(section("Process trees")).at(0))) {
        if (line.starts_with("ps "))
            recipe = line;
    }
    ASSERT_FALSE(recipe.empty()) << "no ps line in the first shell block of \"Process trees\"";

    // The demo started by a shell, as at a terminal: the shell leads the session and
    // the demo's first process does not.
    DemoRun terminal("/bin/sh", {.args = {"-c", harness::demo_path("cleavetree") + "; echo the demo ended"}});
    const auto demo_of = [](const Processes& ps) {
        Processes demo;
        std::copy_if(ps.begin(), ps.end(), std::back_inserter(demo),
                     [](const auto& p) { return p.stat.name == "cleavetree"; });
        return demo;
    };
    const auto paused = terminal.wait_until([&](const Processes& ps) {
        return demo_of(ps).size() == 15 && harness::all_are(demo_of(ps), Activity::Paused);
    });
    ASSERT_TRUE(paused) << harness::describe(terminal.processes());
    const auto first = harness::children_of(*paused, terminal.leader());
    ASSERT_EQ(first.size(), 1u) << harness::describe(*paused);

    const auto ps = run_to_end("/bin/sh", {"-c", replaced(recipe, "$(pgrep -o cleavetree)", std::to_string(first[0].pid()))});
    EXPECT_EQ(ps.exit_code, 0) << ps.errors;
    std::set<pid_t> listed;
    const auto rows = harness::lines_of(ps.output);
    for (std::size_t i = 1; i < rows.size(); ++i)
        listed.insert(std::stoi(rows[i]));
    std::set<pid_t> expected;
    for (const auto& p : *paused)
        expected.insert(p.pid());
    EXPECT_EQ(expected.size(), 16u);
    EXPECT_EQ(listed, expected) << "from `" << recipe << "`:\n" << ps.output;

    terminal.type(std::string(2485, '\n')); // one key for every pause of the run
    ASSERT_TRUE(terminal.ends_within(120s));
    EXPECT_THAT(terminal.output(), HasSubstr("the demo ended"));
}

TEST(ReadmeRecipe, PidsCgroupMakesTheDemosForkFail)
{
    std::string recipe;
    for (const auto& block : shell_blocks(section("When a fork or a thread creation fails"))) {
        if (block.find("pids.max") != std::string::npos)
            recipe = block;
    }
    ASSERT_FALSE(recipe.empty()) << "no shell block with pids.max in \"When a fork or a thread creation fails\"";

    // The recipe's cgroup goes beside one the harness can make, wherever this user may.
    std::string why_not;
    auto probe = harness::PidsCgroup::create(1000, why_not);
    if (!probe)
        GTEST_SKIP() << why_not;
    const std::string cgroup = std::filesystem::path(probe->path()).parent_path() /
                               ("readme-recipe-" + std::to_string(getpid()));
    std::istringstream lines(recipe);
    std::string script;
    for (std::string line; std::getline(lines, line);)
        script += line.starts_with("cg=") ? "cg=" + cgroup + "\n" : line + "\n";
    ASSERT_THAT(script, HasSubstr("cg=" + cgroup + "\n")) << "the recipe no longer names its cgroup as cg=";
    script = replaced(script, "build/bin/", std::string(DEMO_DIR) + "/");

    const auto run = run_to_end("/bin/sh", {"-c", script}, 30s);
    EXPECT_EQ(run.output, "error!\n1\n") << script;
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(cgroup)) << "the recipe left its cgroup";
    rmdir(cgroup.c_str());
}

TEST(ReadmeRecipe, AddressSpaceLimitMakesAThreadCreationFail)
{
    const std::string text = section("When a fork or a thread creation fails");
    const auto start = text.find("`(ulimit ");
    ASSERT_NE(start, std::string::npos) << "no `(ulimit ...)` recipe";
    const std::string recipe = text.substr(start + 1, text.find('`', start + 1) - start - 1);

    const auto run = run_to_end("/bin/sh", {"-c", replaced(recipe, "build/bin/", std::string(DEMO_DIR) + "/")}, 30s);
    EXPECT_EQ(run.exit_code, 1) << recipe;
    EXPECT_THAT(harness::lines_of(run.output), testing::Contains("Create pthread error!")) << run.output;
}

} // namespace
