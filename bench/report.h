// SPDX-License-Identifier: MIT
// Figures and the Markdown they are written as.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
};

// The median, least and greatest of values (all zero for none).
Stats stats_of(std::vector<double> values);

std::string number(double value, const char* format = "%.2f");
// "median (min to max)", each scaled by scale and written with format.
std::string spread(const Stats& s, double scale = 1, const char* format = "%.2f");
std::string milliseconds(const Stats& s);
// "1 run", "5 runs".
std::string count_of(long n, const std::string& noun);

// A goal a figure is held to: at most `limit`.
struct Goal {
    double limit = 0;
    std::string text; // how the table states it, e.g. "at most 1.10"
};
// "at most 1.10: met" or "... : missed".
std::string verdict(double value, const Goal& goal);
// The same for several figures held to goals at once: met only if all are.
std::string verdict(const std::vector<std::pair<double, Goal>>& figures);

// A section of the results: rows for the lead table of ratios, and the
// section's own heading, text and detail tables.
struct Section {
    std::ostringstream lead;   // rows "| ratio | value | goal |"
    std::ostringstream detail; // Markdown, starting with a "## " heading
    bool failed = false;       // a run went wrong, and the section could not be measured

    // A row that could not be measured: said on the bench's error output and in
    // the details, never silently left out.
    void skipped(const std::string& what, const std::string& why);
};

} // namespace bench
