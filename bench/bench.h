// SPDX-License-Identifier: MIT
// What every section of the benchmark shares: the settings, where the programs
// are, the tools found on this machine, and a temporary directory for the files
// that runs leave.
#pragma once

#include "posix/argv.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Settings {
    int repetitions = 9;    // runs of each command, and pairs of each paired comparison (after one warm-up)
    int hold_seconds = 10;  // how long the held runs under procscope last
    long held_processes = 5000; // the processes held alive for procscope's steady cost
    long output_bytes = 200'000'000; // the output sent through the terminals
    int true_runs = 3000;   // the /bin/true programs the shell loop runs
    int make_sources = 60;  // the C files of the parallel make
    std::string out = "bench/results.md";
    bool short_mode = false;
    bool repetitions_given = false;
    std::vector<std::string> only; // the sections to run (all when empty)
};

Settings parse_settings(int argc, char** argv);

// A directory of its own under the system's temporary directory, removed with
// everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class Bench {
public:
    explicit Bench(Settings settings);

    const Settings& settings() const { return settings_; }
    int repetitions() const { return settings_.repetitions; }
    // A program built beside cleave-bench (a demo, a helper, procscope).
    std::string program(const std::string& name) const { return (bin_ / name).string(); }
    std::string procscope() const { return program("procscope"); }
    // A path in the bench's temporary directory.
    std::string temp_path(const std::string& name) const { return (temp_.path() / name).string(); }
    // A new empty file there, of a name no other has.
    std::string new_temp_file(const std::string& prefix) const;
    const std::filesystem::path& temp_dir() const { return temp_.path(); }
    // The command line as the results show it: the programs built beside
    // cleave-bench by name alone, the temporary directory as TMP.
    std::string shown(const std::vector<std::string>& argv) const;

private:
    Settings settings_;
    std::filesystem::path bin_;
    TempDir temp_;
};

// The program's path as found on PATH, if it is there.
using posix::find_program;

// The cores this process may run on (as nproc counts them).
int usable_cores();

// The machine, as one line: cores, CPU model, kernel.
std::string machine_line();

// The machine's load average over the last minute, from /proc/loadavg.
double load_average();

} // namespace bench
