// The thread demos: strandsolo, strandmap and strandswarm.
#include "fault_injection.h"
#include "run.h"

#include <elf.h>
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::DemoRun;
using harness::FaultInjection;
using harness::FaultyCall;
using harness::Input;
using harness::Output;
using harness::Processes;
using procfs::Activity;
using testing::IsEmpty;

// What a thread demo writes: one line per thread and one main line.
struct ThreadDemo {
    std::string name;
    std::size_t threads;
    std::string thread_line; // a regular expression
    std::string main_line;   // a regular expression
};

const ThreadDemo strandsolo{"strandsolo", 1, R"(This is a pthread\.)", R"(This is the main process\.)"};
const ThreadDemo strandmap{"strandmap", 10, R"(This is a pthread\. address is 0x[0-9a-f]+)",
                           R"(This is the main process\.address is 0x[0-9a-f]+)"};
const ThreadDemo strandswarm{"strandswarm", 100, R"(This is a pthread\.)", R"(This is the main process\.)"};

struct LineCounts {
    std::size_t thread_lines = 0;
    std::size_t main_lines = 0;
    std::size_t error_lines = 0;
    std::vector<std::string> others;
};

LineCounts count_lines(const ThreadDemo& demo, const std::string& output)
{
    const std::regex thread_line(demo.thread_line);
    const std::regex main_line(demo.main_line);
    LineCounts counts;
    for (const auto& line : harness::lines_of(output)) {
        if (std::regex_match(line, thread_line))
            ++counts.thread_lines;
        else if (std::regex_match(line, main_line))
            ++counts.main_lines;
        else if (line == "Create pthread error!")
            ++counts.error_lines;
        else
            counts.others.push_back(line);
    }
    return counts;
}

std::size_t sleeping_threads(pid_t pid)
{
    const auto threads = harness::threads_of(pid);
    return std::count_if(threads.begin(), threads.end(),
                         [](const harness::Thread& t) { return t.activity == Activity::Sleeping; });
}

// --- A whole run ----------------------------------------------------------------------

struct ThreadRunCase {
    std::string name;
    ThreadDemo demo;
    Input input;
    std::string piped_input;
    Output output;
};

class ThreadRun : public testing::TestWithParam<ThreadRunCase> {};

// Every thread exists and sleeps at the same time, so the run takes about 10 s
// whatever standard input holds, and it writes exactly its lines, whole, once each.
TEST_P(ThreadRun, AllThreadsSleepAtOnce)
{
    const auto& param = GetParam();
    const auto& demo = param.demo;
    DemoRun run(harness::demo_path(demo.name),
                {.input = param.input, .piped_input = param.piped_input, .output = param.output});
    const auto asleep = run.wait_until([&](const Processes& ps) {
        return ps.size() == 1 && ps[0].stat.threads == static_cast<long>(demo.threads + 1) &&
               sleeping_threads(ps[0].pid()) == demo.threads;
    });
    ASSERT_TRUE(asleep) << harness::describe(run.processes());
    EXPECT_EQ(harness::threads_of(run.leader()).size(), demo.threads + 1) << "entries in /proc/PID/task";
    if (param.input == Input::Terminal)
        run.type("\n\n\n"); // keys change nothing: the program never reads them

    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_GE(run.elapsed(), 10s);
    EXPECT_LT(run.elapsed(), 15s) << "the threads must sleep side by side";
    const auto counts = count_lines(demo, run.output());
    EXPECT_EQ(counts.thread_lines, demo.threads);
    EXPECT_EQ(counts.main_lines, 1u);
    EXPECT_EQ(counts.error_lines, 0u);
    EXPECT_THAT(counts.others, IsEmpty());
    EXPECT_TRUE(run.output().ends_with('\n'));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
    EXPECT_THAT(run.errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadRun,
    testing::Values(ThreadRunCase{"SoloAtTerminal", strandsolo, Input::Terminal, "", Output::Terminal},
                    ThreadRunCase{"SoloIntoPipe", strandsolo, Input::EndOfFile, "", Output::Pipe},
                    ThreadRunCase{"MapWithPipedInput", strandmap, Input::Pipe, "input\nis\nignored\n", Output::Terminal},
                    ThreadRunCase{"MapIntoPipe", strandmap, Input::Closed, "", Output::Pipe},
                    ThreadRunCase{"SwarmAtTerminal", strandswarm, Input::Terminal, "", Output::Terminal},
                    ThreadRunCase{"SwarmIntoPipe", strandswarm, Input::EndOfFile, "", Output::Pipe}),
    [](const auto& info) { return info.param.name; });

// --- strandmap's addresses --------------------------------------------------------------

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;
    std::uintptr_t offset = 0;
    std::string path;
};

std::vector<Mapping> read_maps(pid_t pid)
{
    std::vector<Mapping> maps;
    std::istringstream lines(procfs::read_file("/proc/" + std::to_string(pid) + "/maps").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // START-END PERMS OFFSET DEV INODE [PATH]
        std::istringstream fields(line);
        std::string range, device, inode;
        Mapping m;
        fields >> range >> m.permissions >> std::hex >> m.offset >> device >> inode;
        std::getline(fields >> std::ws, m.path);
        const auto dash = range.find('-');
        m.start = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        maps.push_back(m);
    }
    return maps;
}

// The value of each function symbol of an executable, as nm lists it (demangled).
std::map<std::string, std::uintptr_t> function_symbols(const std::string& path)
{
    DemoRun nm("/usr/bin/nm", {.input = Input::EndOfFile, .output = Output::Pipe, .args = {"-C", "--defined-only", path}});
    EXPECT_TRUE(nm.ends_within());
    EXPECT_EQ(nm.exit_code(nm.leader()), 0) << nm.errors();
    std::map<std::string, std::uintptr_t> symbols;
    std::istringstream lines(nm.output());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string value, type, name;
        if (fields >> value >> type && (type == "T" || type == "t") && std::getline(fields >> std::ws, name))
            symbols[name] = std::stoull(value, nullptr, 16);
    }
    return symbols;
}

bool is_position_independent(const std::string& path)
{
    const auto bytes = procfs::read_file(path).value_or("");
    if (bytes.size() < sizeof(Elf64_Ehdr))
        return false;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header.e_type == ET_DYN;
}

std::uintptr_t address_in(const std::string& line)
{
    return std::stoull(line.substr(line.rfind("0x")), nullptr, 16);
}

TEST(Strandmap, ThreadLinesShowTheAddressOfThreadAndTheMainLineThatOfMain)
{
    const std::string path = std::filesystem::canonical(harness::demo_path("strandmap"));
    DemoRun run(path, {.input = Input::EndOfFile, .output = Output::Terminal});
    const auto asleep = run.wait_until([&](const Processes& ps) {
        return ps.size() == 1 && sleeping_threads(ps[0].pid()) == 10 && harness::lines_of(run.output()).size() == 11;
    });
    ASSERT_TRUE(asleep) << harness::describe(run.processes()) << run.output();
    const auto maps = read_maps(run.leader()); // while the process is alive

    std::set<std::uintptr_t> thread_addresses;
    std::uintptr_t main_address = 0;
    for (const auto& line : harness::lines_of(run.output())) {
        if (line.starts_with("This is a pthread."))
            thread_addresses.insert(address_in(line));
        else
            main_address = address_in(line);
    }
    ASSERT_EQ(thread_addresses.size(), 1u) << "ten threads, one body, one address:\n" << run.output();
    const auto thread_address = *thread_addresses.begin();
    EXPECT_NE(thread_address, main_address);

    // Both lie in the program's own executable code mapping.
    const auto in_own_code = [&](std::uintptr_t address) {
        return std::any_of(maps.begin(), maps.end(), [&](const Mapping& m) {
            return m.path == path && m.permissions.find('x') != std::string::npos && m.start <= address &&
                   address < m.end;
        });
    };
    EXPECT_TRUE(in_own_code(thread_address)) << std::hex << thread_address;
    EXPECT_TRUE(in_own_code(main_address)) << std::hex << main_address;

    // And they are the addresses of the functions thread and main: the symbol's
    // value plus, for a position-independent executable, where it was loaded.
    std::uintptr_t load_address = 0;
    if (is_position_independent(path)) {
        const auto first = std::find_if(maps.begin(), maps.end(),
                                        [&](const Mapping& m) { return m.path == path && m.offset == 0; });
        ASSERT_NE(first, maps.end());
        load_address = first->start;
    }
    const auto symbols = function_symbols(path);
    ASSERT_TRUE(symbols.count("thread(void*)") && symbols.count("main")) << "symbols missing from " << path;
    EXPECT_EQ(thread_address, load_address + symbols.at("thread(void*)"));
    EXPECT_EQ(main_address, load_address + symbols.at("main"));

    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_EQ(run.exit_code(run.leader()), 0);
}

// --- A failed pthread_create -------------------------------------------------------------

struct CreateFailureCase {
    std::string name;
    ThreadDemo demo;
    int creations_allowed;
    Output output;
};

class CreateFailure : public testing::TestWithParam<CreateFailureCase> {};

// The error line, no main line, and status 1 at once: the program does not wait
// for the threads it made before the failure.
TEST_P(CreateFailure, WritesTheErrorAndEndsAtOnceWithStatus1)
{
    const auto& param = GetParam();
    FaultInjection fault(FaultyCall::PthreadCreate, param.creations_allowed);
    DemoRun run(harness::demo_path(param.demo.name),
                {.input = Input::EndOfFile, .output = param.output, .environment = fault.environment()});
    ASSERT_TRUE(run.ends_within(30s));
    ASSERT_THAT(fault.loaded(), testing::ElementsAre(run.leader())) << "the fault-injection library was not loaded";
    EXPECT_THAT(fault.failures(), testing::ElementsAre(run.leader()));
    EXPECT_LT(run.elapsed(), 5s);

    const auto counts = count_lines(param.demo, run.output());
    EXPECT_EQ(counts.error_lines, 1u);
    EXPECT_EQ(counts.main_lines, 0u);
    EXPECT_EQ(harness::occurrences(run.output(), "main process"), 0u);
    // exit() writes out stdout's buffer without taking its lock, so a thread caught
    // in the middle of its line may have it written twice, or cut short: the
    // threads end with the process whether or not they have written their lines.
    // What is left is made of thread lines and pieces of them, nothing else.
    EXPECT_LE(counts.thread_lines, 2u * static_cast<std::size_t>(param.creations_allowed));
    const std::string thread_text = "This is a pthread.";
    for (const auto& other : counts.others) {
        const auto piece = other.substr(0, std::min(other.size(), thread_text.size()));
        EXPECT_TRUE(thread_text.starts_with(piece)) << "not a piece of a thread line: \"" << other << "\"";
    }
    EXPECT_EQ(run.exit_code(run.leader()), 1);
    EXPECT_THAT(run.errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Threads, CreateFailure,
                         testing::Values(CreateFailureCase{"SoloFirst", strandsolo, 0, Output::Terminal},
                                         CreateFailureCase{"MapFirst", strandmap, 0, Output::Pipe},
                                         CreateFailureCase{"MapPartWay", strandmap, 5, Output::Terminal},
                                         CreateFailureCase{"SwarmFirst", strandswarm, 0, Output::Terminal},
                                         CreateFailureCase{"SwarmPartWay", strandswarm, 50, Output::Pipe}),
                         [](const auto& info) { return info.param.name; });

TEST(Strandswarm, AddressSpaceTooSmallForAHundredStacksFailsTheSameWay)
{
    // The demo inherits this process's stack limit, so it gets the same default
    // thread stack size that glibc picks here.
    pthread_attr_t defaults;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&defaults, &stack);
    pthread_attr_destroy(&defaults);
    const rlim_t limit = 64 * 1024 * 1024 + 20 * stack; // the program and twenty stacks
    ASSERT_LT(limit, 100 * stack);

    DemoRun run(harness::demo_path("strandswarm"),
                {.input = Input::EndOfFile, .output = Output::Pipe, .address_space_limit = limit});
    ASSERT_TRUE(run.ends_within(30s));
    EXPECT_LT(run.elapsed(), 5s);
    const auto counts = count_lines(strandswarm, run.output());
    EXPECT_EQ(counts.error_lines, 1u) << run.output();
    EXPECT_EQ(counts.main_lines, 0u);
    EXPECT_LT(counts.thread_lines, 100u);
    EXPECT_THAT(counts.others, IsEmpty());
    EXPECT_EQ(run.exit_code(run.leader()), 1);
}

} // namespace
