// cleave-bench: what the demos and procscope cost, set against the floor the
// kernel sets, in one run, written as a Markdown table.
//
// Each whole run is timed by a sampler process that is a child subreaper: it
// starts the command with input at end of file and output into /dev/null, and stops
// the clock when it has no descendant left, that is when the last process of the
// run has ended. Its children's resource usage gives the peak memory (largest RSS)
// of any process of the run. Every figure is the median of repeated runs, with the
// minimum and maximum beside it; the ratios lead, since an absolute time does not
// carry from one machine to another.
#include "posix/argv.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int repetitions = 7;
    int hold_seconds = 10; // how long the 1024-process run holds under procscope
    std::string out = "bench/results.md";
    bool short_mode = false;
};

// One timed run of a command.
struct Sample {
    double seconds = 0;
    double cpu_seconds = 0; // user and system time of every process of the run
    long peak_rss_kb = 0;
};

struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
};

Stats stats_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::filesystem::path bin_dir()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Runs argv once, stdin from /dev/null, stdout to stdout_path, and times it until the
// last process of the run has ended.
Sample run_once(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null")
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    const posix::Argv command_argv(argv);

    const pid_t sampler = fork();
    if (sampler < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (sampler == 0) {
        close(result[0]);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const auto start = Clock::now();
        const pid_t command = fork();
        if (command == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open("/dev/null", O_WRONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(command_argv.program(), command_argv.get());
            _exit(127);
        }
        int status = 0;
        bool failed = command < 0;
        for (pid_t pid; (pid = wait(&status)) > 0;) {
            if (pid == command && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                failed = true;
        }
        Sample sample;
        sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        sample.peak_rss_kb = usage.ru_maxrss;
        sample.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (failed)
            sample.seconds = -1;
        if (write(result[1], &sample, sizeof sample) != sizeof sample)
            _exit(1);
        _exit(0);
    }
    close(result[1]);
    Sample sample;
    const bool got = read(result[0], &sample, sizeof sample) == sizeof sample;
    close(result[0]);
    waitpid(sampler, nullptr, 0);
    if (!got || sample.seconds < 0)
        throw std::runtime_error("the run of " + argv[0] + " failed");
    return sample;
}

struct Measured {
    Stats seconds;
    Stats cpu_seconds;
    Stats peak_rss_kb;
};

Measured measure(const std::vector<std::string>& argv, int repetitions)
{
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::vector<double> rss;
    for (int i = 0; i < repetitions; ++i) {
        const auto sample = run_once(argv);
        seconds.push_back(sample.seconds);
        cpu.push_back(sample.cpu_seconds);
        rss.push_back(static_cast<double>(sample.peak_rss_kb));
    }
    return {stats_of(seconds), stats_of(cpu), stats_of(rss)};
}

std::string milliseconds(const Stats& s)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.3f (%.3f to %.3f)", s.median * 1e3, s.min * 1e3, s.max * 1e3);
    return text;
}

std::string number(double value, const char* format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string machine_line()
{
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname name{};
    uname(&name);
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + model + ", Linux " + name.release;
}

// --- In-process loops, with Google Benchmark ---------------------------------------------

void fork_exit_wait(benchmark::State& state)
{
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
    }
}

void pread_proc_file(benchmark::State& state, const char* name)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (auto _ : state)
        benchmark::DoNotOptimize(pread(fd, buffer, sizeof buffer, 0));
    close(fd);
}

class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            results.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
    }
    std::vector<std::pair<std::string, double>> results; // name, microseconds
};

std::vector<std::pair<std::string, double>> in_process_loops(const Settings& settings)
{
    benchmark::RegisterBenchmark("fork, _exit and waitpid of one process", fork_exit_wait)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("pread of /proc/PID/stat", pread_proc_file, "/proc/self/stat")
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("pread of /proc/PID/syscall", pread_proc_file, "/proc/self/syscall")
        ->Unit(benchmark::kMicrosecond);
    std::string min_time = std::string("--benchmark_min_time=") + (settings.short_mode ? "0.05" : "0.5");
    char program[] = "cleave-bench";
    char* argv[] = {program, min_time.data(), nullptr};
    int argc = 2;
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    return collector.results;
}

// --- procscope ------------------------------------------------------------------------------

struct ObserverFigures {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    double samples = 0;
};

ObserverFigures procscope_on(const std::vector<std::string>& command)
{
    const auto log = std::filesystem::temp_directory_path() / ("cleave-bench-" + std::to_string(getpid()) + ".log");
    std::vector<std::string> argv{(bin_dir() / "procscope").string(), "--log"};
    argv.insert(argv.end(), command.begin(), command.end());
    run_once(argv, log.string());
    std::ifstream text(log);
    ObserverFigures figures;
    for (std::string line; std::getline(text, line);) {
        if (std::sscanf(line.c_str(), "  procscope cpu: %lf s in %lf s (%*f %% of one core), %lf samples",
                        &figures.cpu_seconds, &figures.wall_seconds, &figures.samples) == 3)
            break;
    }
    std::filesystem::remove(log);
    if (figures.samples == 0)
        throw std::runtime_error("no procscope cpu line in its log");
    return figures;
}

Settings parse(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            settings.short_mode = true;
            settings.repetitions = 1;
            settings.hold_seconds = 2;
        } else if (arg == "--out" && i + 1 < argc) {
            settings.out = argv[++i];
        } else if (arg == "--repetitions" && i + 1 < argc) {
            settings.repetitions = std::max(1, std::atoi(argv[++i]));
        } else {
            throw std::invalid_argument("usage: cleave-bench [--short] [--repetitions N] [--out FILE]");
        }
    }
    return settings;
}

} // namespace

int main(int argc, char** argv)
try {
    const Settings settings = parse(argc, argv);
    const auto bin = bin_dir();
    const auto demo = [&](const std::string& name) { return (bin / name).string(); };
    const int reps = settings.repetitions;
    std::ostringstream lead;
    std::ostringstream detail;

    // Whole process runs against the fork floor with as many processes.
    struct TreeRun {
        const char* name;
        int processes;
    };
    detail << "## Whole runs against the floor\n\n"
           << "Input at end of file, output into /dev/null, timed until the last process of the run has ended. "
              "The floor is `floor_fork N`: N - 1 children made with fork, each ending at once with `_exit` and "
              "reaped with `waitpid`, one after another. CPU is the user and system time of all the processes of "
              "the run: it adds up whatever runs in parallel, so it is the fair cost; the floor's wall time is "
              "sequential while the trees fork on many cores at once, so a tree's wall-time ratio can fall "
              "below 1.\n\n"
           << "| run | processes | CPU ms: median (min to max) | floor CPU ms | CPU ratio | wall ms: median (min to max) "
              "| floor wall ms | wall ratio |\n"
           << "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
    for (const TreeRun& run : {TreeRun{"cleavecascade", 1024}, TreeRun{"cleavetree", 676}, TreeRun{"cleavechain", 11},
                               TreeRun{"cleavequad", 4}, TreeRun{"cleavepair", 2}, TreeRun{"cleavestray", 2}}) {
        std::cerr << "timing " << run.name << "\n";
        const auto measured = measure({demo(run.name)}, reps);
        const auto floor = measure({demo("floor_fork"), std::to_string(run.processes)}, reps);
        const double cpu_ratio = measured.cpu_seconds.median / floor.cpu_seconds.median;
        const double wall_ratio = measured.seconds.median / floor.seconds.median;
        detail << "| `" << run.name << "` | " << run.processes << " | " << milliseconds(measured.cpu_seconds) << " | "
               << number(floor.cpu_seconds.median * 1e3, "%.3f") << " | " << number(cpu_ratio) << " | "
               << milliseconds(measured.seconds) << " | " << number(floor.seconds.median * 1e3, "%.3f") << " | "
               << number(wall_ratio) << " |\n";
        lead << "| `" << run.name << "` run to its end, against `floor_fork " << run.processes << "`: CPU (wall) | "
             << number(cpu_ratio) << " (" << number(wall_ratio) << ") |\n";
    }

    // Start-up and memory.
    std::cerr << "timing start-up\n";
    const auto minimal = measure({demo("floor_return")}, reps);
    const auto pair = measure({demo("cleavepair")}, reps);
    const double per_process_ratio = (pair.seconds.median / 2) / minimal.seconds.median;
    const double rss_ratio = pair.peak_rss_kb.median / minimal.peak_rss_kb.median;
    detail << "\n## Start-up and memory of one process\n\n"
           << "`floor_return` is a C program that only returns. `cleavepair` (input at end of file) is two "
              "processes; its time is halved to compare one process. Peak memory is the largest RSS of any "
              "process of the run.\n\n"
           << "| program | ms: median (min to max) | peak RSS KiB: median (min to max) |\n| --- | ---: | ---: |\n"
           << "| `floor_return` | " << milliseconds(minimal.seconds) << " | " << number(minimal.peak_rss_kb.median, "%.0f")
           << " (" << number(minimal.peak_rss_kb.min, "%.0f") << " to " << number(minimal.peak_rss_kb.max, "%.0f")
           << ") |\n"
           << "| `cleavepair` | " << milliseconds(pair.seconds) << " | " << number(pair.peak_rss_kb.median, "%.0f")
           << " (" << number(pair.peak_rss_kb.min, "%.0f") << " to " << number(pair.peak_rss_kb.max, "%.0f") << ") |\n";
    lead << "| one `cleavepair` process's start and end, against `floor_return` | " << number(per_process_ratio) << " |\n"
         << "| peak memory of a `cleavepair` process, against `floor_return` | " << number(rss_ratio) << " |\n";

    // Threads: what is left beyond the 10 s sleep.
    std::cerr << "timing the thread demos (10 s a run)\n";
    const int thread_reps = settings.short_mode ? 1 : std::max(1, reps / 2);
    const auto solo = measure({demo("strandsolo")}, thread_reps);
    const auto swarm = measure({demo("strandswarm")}, thread_reps);
    const double solo_extra = solo.seconds.median - 10.0;
    const double swarm_extra = swarm.seconds.median - 10.0;
    detail << "\n## Threads: beyond the 10 s sleep\n\n"
           << "Time beyond the 10 s that every thread sleeps, and peak RSS (" << thread_reps << " runs each).\n\n"
           << "| program | threads | ms beyond 10 s: median (min to max) | peak RSS KiB |\n| --- | ---: | ---: | ---: |\n"
           << "| `strandsolo` | 2 | " << number(solo_extra * 1e3, "%.2f") << " (" << number((solo.seconds.min - 10) * 1e3)
           << " to " << number((solo.seconds.max - 10) * 1e3) << ") | " << number(solo.peak_rss_kb.median, "%.0f") << " |\n"
           << "| `strandswarm` | 101 | " << number(swarm_extra * 1e3, "%.2f") << " ("
           << number((swarm.seconds.min - 10) * 1e3) << " to " << number((swarm.seconds.max - 10) * 1e3) << ") | "
           << number(swarm.peak_rss_kb.median, "%.0f") << " |\n";
    lead << "| `strandswarm`'s time beyond its sleep, against `strandsolo`'s | " << number(swarm_extra / solo_extra)
         << " |\n"
         << "| `strandswarm`'s peak memory, against `strandsolo`'s | "
         << number(swarm.peak_rss_kb.median / solo.peak_rss_kb.median) << " |\n";

    // procscope.
    std::cerr << "timing procscope\n";
    const auto held = procscope_on({demo("cascade_hold"), std::to_string(settings.hold_seconds)});
    // The same run held for 1 s: the difference is the steady cost of sampling,
    // without the one-time cost of tracing 1024 forks and exits.
    const auto brief = procscope_on({demo("cascade_hold"), "1"});
    const double steady_per_sample =
        held.samples > brief.samples ? (held.cpu_seconds - brief.cpu_seconds) / (held.samples - brief.samples) : 0;
    const auto cascade_alone = measure({demo("cleavecascade")}, reps);
    const auto cascade_watched = measure({(bin / "procscope").string(), "--log", demo("cleavecascade")}, reps);
    const double share = held.cpu_seconds / held.wall_seconds;
    detail << "\n## procscope\n\n"
           << "`procscope --log cascade_hold " << settings.hold_seconds << "`: 1024 processes made as `cleavecascade` "
              "makes them, all alive for "
           << settings.hold_seconds << " s. procscope samples /proc ten times a second and reports its own CPU time "
              "(user and system, from getrusage) in its summary; per sample is that time over the samples it took.\n\n"
           << "| figure | value |\n| --- | ---: |\n"
           << "| CPU per second of the run | " << number(share * 1e3, "%.1f") << " ms (" << number(share * 100)
           << " % of one core) |\n"
           << "| CPU per sample and redraw, all in | " << number(held.cpu_seconds / held.samples * 1e3, "%.3f")
           << " ms |\n"
           << "| CPU per sample and redraw, steady (against a 1 s hold: " << number(brief.cpu_seconds, "%.3f")
           << " s in " << number(brief.samples, "%.0f") << " samples) | " << number(steady_per_sample * 1e3, "%.3f")
           << " ms (" << number(steady_per_sample * 10 * 100) << " % of one core at 10 samples a second) |\n"
           << "| samples | " << number(held.samples, "%.0f") << " in " << number(held.wall_seconds) << " s |\n"
           << "| `cleavecascade` alone, ms | " << milliseconds(cascade_alone.seconds) << " |\n"
           << "| `cleavecascade` under `procscope --log`, ms | " << milliseconds(cascade_watched.seconds) << " |\n";
    lead << "| procscope's CPU per second of a 1024-process run (share of one core), all in | " << number(share, "%.4f")
         << " |\n"
         << "| procscope's CPU per second of a 1024-process run (share of one core), steady | "
         << number(steady_per_sample * 10, "%.4f") << " |\n"
         << "| `cleavecascade` under procscope (traced), against alone | "
         << number(cascade_watched.seconds.median / cascade_alone.seconds.median) << " |\n";

    // In-process loops.
    std::cerr << "running the in-process loops\n";
    const auto loops = in_process_loops(settings);
    detail << "\n## In-process loops (Google Benchmark)\n\n| loop | µs per iteration |\n| --- | ---: |\n";
    for (const auto& [name, micros] : loops)
        detail << "| " << name << " | " << number(micros, "%.3f") << " |\n";

    std::ostringstream page;
    page << "# Benchmark results\n\n"
         << "Machine: " << machine_line() << ". Repetitions: " << reps << (settings.short_mode ? " (short mode)" : "")
         << ". Reproduce with `" << "cmake -S . -B build && cmake --build build -j \"$(nproc)\" && build/bin/cleave-bench"
         << "`.\n\nThese machines are shared and noisy: the ratios below carry from one machine to another, the "
            "absolute times in the details do not.\n\n"
         << "| ratio | value |\n| --- | ---: |\n"
         << lead.str() << "\n" << detail.str();
    std::ofstream(settings.out) << page.str();
    std::cerr << "wrote " << settings.out << "\n";
    return 0;
} catch (const std::exception& error) {
    std::cerr << "cleave-bench: " << error.what() << "\n";
    return 1;
}
