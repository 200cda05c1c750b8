// SPDX-License-Identifier: MIT
// The sections of the results, each measured and written by one function.
#pragma once

#include "bench.h"
#include "report.h"

namespace bench {

// The demos against the floors the kernel sets (demo_sections.cpp).
Section whole_runs(const Bench& bench);
Section start_up(const Bench& bench);
Section threads(const Bench& bench);
// Loops inside this process, with Google Benchmark (loop_section.cpp).
Section in_process_loops(const Bench& bench);

// procscope (procscope_sections.cpp and the files named after each).
Section procscope_held(const Bench& bench);    // a steady 1024-process run, and cleavecascade paired
Section event_sources(const Bench& bench);     // source_section.cpp
Section steady_cost(const Bench& bench);       // steady_section.cpp
Section pane_throughput(const Bench& bench);   // throughput_section.cpp
Section recording(const Bench& bench);         // recording_section.cpp
Section teardown(const Bench& bench);          // teardown_section.cpp

} // namespace bench
