// SPDX-License-Identifier: MIT
// The runs the event sources are set against: two of the demos' trees, a shell
// loop that runs many short programs one after another, and a parallel build.
#pragma once

#include "bench.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Workload {
    std::string name;              // as the tables name it
    std::vector<std::string> argv; // the run alone
    std::function<void()> prepare; // before every run, untimed (may be empty)
};

// sh -c 'a loop that runs /bin/true `runs` times'.
Workload true_loop(int runs);

// A directory of `sources` tiny C files and a Makefile that compiles them with cc
// into one archive; every run starts from clean sources.
class MakeProject {
public:
    MakeProject(const Bench& bench, int sources);
    // `make -j JOBS` in the project, with the objects removed before each run.
    Workload workload(int jobs) const;
    // Why the build cannot run here (no make, no cc), if it cannot.
    static std::optional<std::string> missing_tools();

private:
    void clean() const;

    std::filesystem::path dir_;
    int sources_;
};

} // namespace bench
