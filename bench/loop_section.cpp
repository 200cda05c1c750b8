// SPDX-License-Identifier: MIT
#include "sections.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

namespace bench {
namespace {

// The child ends at once and the parent reaps it before the next iteration, so one iteration
// covers a process's whole life and no zombies pile up.
void fork_exit_wait(benchmark::State& state)
{
    for (auto _ : state) {
        const pid_t pid = fork();
        // _exit skips exit handlers and stream flushing, so the child cannot write out buffered
        // output it inherited from the parent.
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
    }
}

// The file is opened once, outside the timed loop. Reading at offset 0 makes the kernel produce
// the text anew in each iteration; a plain read would meet the end of the file from the second one
// on.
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
    // Returning true lets the benchmarks go on; false would make the library stop here.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            results.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
    }
    std::vector<std::pair<std::string, double>> results; // name, microseconds
};

} // namespace

Section in_process_loops(const Bench& bench)
{
    std::cerr << "running the in-process loops\n";
    // GetAdjustedRealTime reports in the unit set here, so it has to match the table's µs column.
    benchmark::RegisterBenchmark("fork, _exit and waitpid of one process", fork_exit_wait)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("pread of /proc/PID/stat", pread_proc_file, "/proc/self/stat")
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("pread of /proc/PID/syscall", pread_proc_file, "/proc/self/syscall")
        ->Unit(benchmark::kMicrosecond);
    std::string min_time = std::string("--benchmark_min_time=") + (bench.settings().short_mode ? "0.05" : "0.5");
    char program[] = "cleave-bench";
    char* argv[] = {program, min_time.data(), nullptr};
    int argc = 2;
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    Section section;
    section.detail << "## In-process loops (Google Benchmark)\n\n| loop | µs per iteration |\n| --- | ---: |\n";
    for (const auto& [name, micros] : collector.results)
        section.detail << "| " << name << " | " << number(micros, "%.3f") << " |\n";
    return section;
}

} // namespace bench
