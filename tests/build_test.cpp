// SPDX-License-Identifier: MIT
// What the build makes: every demo needs nothing at run time but the C library
// (and, for the thread demos, its threads library), so that it runs anywhere.
#include "run.h"
#include "tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using harness::needed_libraries;
using harness::split_list;

TEST(Build, ProcessDemosNeedOnlyTheCLibrary)
{
    const auto demos = split_list(PROCESS_DEMO_NAMES);
    ASSERT_FALSE(demos.empty());
    for (const auto& name : demos) {
        SCOPED_TRACE(name);
        EXPECT_THAT(needed_libraries(harness::demo_path(name)), testing::ElementsAre("libc.so.6"));
    }
}

TEST(Build, ThreadDemosNeedOnlyTheCAndThreadsLibraries)
{
    for (const auto& name : split_list(THREAD_DEMO_NAMES)) {
        SCOPED_TRACE(name);
        const auto needed = needed_libraries(harness::demo_path(name));
        EXPECT_THAT(needed, testing::Contains("libc.so.6"));
        EXPECT_THAT(needed, testing::Each(testing::AnyOf("libc.so.6", "libpthread.so.0")));
    }
}

TEST(Build, EveryDemoSourceIsBuiltAndChecked)
{
    // The two lists above are the build's own. Every source file in the demo folders
    // must be on one of them, so that a new demo cannot slip past the checks.
    auto built = split_list(PROCESS_DEMO_NAMES);
    const auto threads = split_list(THREAD_DEMO_NAMES);
    built.insert(built.end(), threads.begin(), threads.end());
    std::vector<std::string> sources;
    for (const char* folder : {"process_lifecycle", "process_trees", "threads"}) {
        const std::filesystem::path path = std::filesystem::path(SOURCE_DIR) / folder;
        if (!std::filesystem::exists(path))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.path().extension() == ".cpp")
                sources.push_back(entry.path().stem());
        }
    }
    EXPECT_THAT(sources, testing::Contains("cleavepair"));
    EXPECT_THAT(built, testing::UnorderedElementsAreArray(sources));
}

TEST(Build, FaultInjectionLibraryNeedsOnlyTheCLibrary)
{
    // It is preloaded into the demos, so it must not bring in a C++ runtime either.
    EXPECT_THAT(needed_libraries(FAULT_INJECT_LIBRARY), testing::ElementsAre("libc.so.6"));
}

} // namespace
