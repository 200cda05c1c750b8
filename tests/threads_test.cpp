// SPDX-License-Identifier: MIT
// The thread demos: strandsolo, strandmap and strandswarm.
#include "fault_injection.h"
#include "run.h"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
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
    // The threads end with the process whether or not they have written their
    // lines, but a line that was written is written whole and once.
    EXPECT_LE(counts.thread_lines, static_cast<std::size_t>(param.creations_allowed));
    EXPECT_THAT(counts.others, IsEmpty());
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

// An address-space limit that holds strandswarm's program and about twenty of the
// default thread stacks, far fewer than its hundred. The demo inherits this
// process's stack limit, so it gets the same default stack size glibc picks here.
rlim_t swarm_limit_for_twenty_stacks()
{
    pthread_attr_t defaults;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_destroy(&defaults);
    }
    EXPECT_GT(stack, 0u) << "no default thread stack size";
    return 64 * 1024 * 1024 + 20 * stack;
}

TEST(Strandswarm, AddressSpaceTooSmallForAHundredStacksFailsTheSameWay)
{
    const rlim_t limit = swarm_limit_for_twenty_stacks();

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

// One run of strandswarm under an address-space limit, its output into a pipe, its
// input at end of file: what it wrote and its wait status. The run is started and
// reaped here, without a DemoRun, so that thousands of them take seconds.
struct QuickRun {
    std::string output;
    int status = -1;
};

QuickRun run_swarm_limited(rlim_t address_space)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    const std::string path = harness::demo_path("strandswarm");
    const rlimit limit{address_space, address_space};
    const char* argv0 = path.c_str();
    // vfork: the child only sets up its descriptors and limit and runs the demo, and a
    // copy of the test's address space would cost more than the run itself.
    const pid_t pid = vfork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (setrlimit(RLIMIT_AS, &limit) != 0 || null < 0 || dup2(null, 0) < 0 || dup2(pipe_fds[1], 1) < 0)
            _exit(125);
        execl(argv0, argv0, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    QuickRun run;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            run.output.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(pipe_fds[0]);
    if (pid > 0)
        while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    return run;
}

// exit() writes out stdout's buffer without taking the stream's lock. A thread that
// appended its line at that moment used to make the buffer go out a second time, the
// error line with it, in about one run of a thousand here: so this makes thousands of
// runs of the failure, sixteen at a time, each with twenty threads writing as the
// program exits.
TEST(Strandswarm, FailedCreationWritesEveryLineOnceInManyRuns)
{
    constexpr int runs_per_worker = 250;
    constexpr int workers = 16;
    const rlim_t limit = swarm_limit_for_twenty_stacks();
    std::atomic<int> bad_runs{0};
    std::mutex first_bad_mutex;
    std::string first_bad;
    {
        std::vector<std::jthread> pool;
        for (int w = 0; w < workers; ++w)
            pool.emplace_back([&] {
                for (int i = 0; i < runs_per_worker; ++i) {
                    const auto run = run_swarm_limited(limit);
                    const auto counts = count_lines(strandswarm, run.output);
                    const bool good = counts.error_lines == 1 && counts.main_lines == 0 && counts.others.empty() &&
                                      WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1;
                    if (!good && bad_runs++ == 0) {
                        const std::lock_guard lock(first_bad_mutex);
                        first_bad = run.output;
                    }
                }
            });
    }
    EXPECT_EQ(bad_runs, 0) << "of " << runs_per_worker * workers << " runs; the first:\n" << first_bad;
}

} // namespace
