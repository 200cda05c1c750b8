// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace bench {

// Takes its own copy of the values because it sorts them; the caller's order is left as it was.
Stats stats_of(std::vector<double> values)
{
    // front() and back() below need at least one value.
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    // An odd count has a middle value (1, 2, 9 gives 2); an even one takes the mean of the middle
    // two (1, 2, 4, 9 gives 3).
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string number(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string spread(const Stats& s, double scale, const char* format)
{
    return number(s.median * scale, format) + " (" + number(s.min * scale, format) + " to " +
           number(s.max * scale, format) + ")";
}

std::string milliseconds(const Stats& s)
{
    // Takes seconds: a median of 0.002 from 0.001 to 0.004 becomes "2.000 (1.000 to 4.000)".
    return spread(s, 1e3, "%.3f");
}

std::string count_of(long n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string verdict(double value, const Goal& goal)
{
    // The limit itself still counts as met.
    return goal.text + ": " + (value <= goal.limit ? "met" : "**missed**");
}

std::string verdict(const std::vector<std::pair<double, Goal>>& figures)
{
    std::string text;
    bool met = true;
    for (const auto& [value, goal] : figures) {
        text += (text.empty() ? "" : ", ") + goal.text;
        met = met && value <= goal.limit;
    }
    return text + ": " + (met ? "met" : "**missed**");
}

void Section::skipped(const std::string& what, const std::string& why)
{
    // Said at once on the error output, and kept for the report; it does not set failed.
    std::cerr << "skipping " << what << ": " << why << "\n";
    detail << "\n*Not measured: " << what << ", since " << why << ".*\n";
}

} // namespace bench
