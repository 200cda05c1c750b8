// SPDX-License-Identifier: MIT
#include "procscope_log.h"

#include <algorithm>
#include <charconv>
#include <regex>

namespace harness {

// Sorts the lines of a log into the parts of ProcscopeLog, going by a time stamp and a keyword. A
// stamped line starts a new entry and ends the section before it; the indented lines that follow
// go to the summary, history or time section if one is open, and otherwise to the latest tree.
// What fits nowhere lands in unknown, which checked_procscope_log turns into a test failure. The
// other functions read summary values, set up a procscope run and pick processes by name.
ProcscopeLog parse_procscope_log(const std::string& text)
{
    static const std::regex stamped(R"(\[ *[0-9]+\.[0-9]{3}\] (.*))");
    ProcscopeLog log;
    bool in_summary = false;
    bool in_time = false;
    bool in_history = false;
    for (const auto& line : lines_of(text)) {
        std::smatch match;
        if (std::regex_match(line, match, stamped)) {
            const std::string rest = match[1];
            // All three flags are set afresh on each stamped line, so at most one is true.
            in_summary = rest == "summary";
            in_time = rest == "time  where the run's time went";
            in_history = rest.starts_with("history  ");
            if (in_history)
                log.history = Snapshot{rest.substr(9), {}};
            else if (in_time || in_summary)
                continue;
            else if (rest.starts_with("| "))
                log.output.push_back(rest.substr(2));
            else if (rest.starts_with("tree  "))
                log.trees.push_back({rest.substr(6), {}});
            else if (rest.starts_with("event "))
                log.events.push_back(rest.substr(6));
            else if (rest.starts_with("note  "))
                log.notes.push_back(rest.substr(6));
            else if (!rest.starts_with("started ") && !rest.starts_with("watching ") &&
                     !rest.starts_with("+ "))
                log.unknown.push_back(line);
        } else if (line.starts_with("  ") && in_summary) {
            const auto colon = line.find(": ");
            // "  events: 120" gives the key "events" and the value "120". With no colon, colon - 2
            // is still a huge count, so the whole rest of the line becomes the key.
            log.summary[line.substr(2, colon - 2)] = colon == std::string::npos ? "" : line.substr(colon + 2);
        } else if (line.starts_with("  ") && in_history) {
            log.history->rows.push_back(line.substr(2));
        } else if (line.starts_with("  ") && in_time) {
            log.time.push_back(line.substr(2));
        } else if (line.starts_with("  ") && !log.trees.empty()) {
            // The first group is lazy, so the row ends where the rest is nothing but figures: "42
            // sleep  cpu 3%  mem 1.2 MiB" splits into "42 sleep" and "cpu 3%  mem 1.2 MiB".
            static const std::regex resources(R"((.*?)  ((cpu (<1|[0-9]+)%)(  mem [0-9.]+ [KMG]iB)?|mem [0-9.]+ [KMG]iB))");
            std::smatch parts;
            const std::string row = line.substr(2);
            const bool has = std::regex_match(row, parts, resources);
            log.trees.back().rows.push_back(has ? parts[1].str() : row);
            log.trees.back().resources.push_back(has ? parts[2].str() : "");
        } else {
            log.unknown.push_back(line);
        }
    }
    return log;
}

bool lost_reports(const ProcscopeLog& log)
{
    const auto events = log.summary.find("events");
    return events != log.summary.end() && events->second.find("lost events") != std::string::npos;
}

ProcscopeLog checked_procscope_log(const std::string& text)
{
    auto log = parse_procscope_log(text);
    // EXPECT lets the test go on, so the caller still gets the parsed log.
    EXPECT_TRUE(log.unknown.empty()) << "lines of no known kind in the log:\n"
                                     << testing::PrintToString(log.unknown);
    return log;
}

long leading_number(const std::string& value)
{
    long number = -1;
    // Parsing stops at the first character that is not part of the number. Text that starts with a
    // space or a word, an empty value and a number too large for long all give -1.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    return error == std::errc{} ? number : -1;
}

std::string procscope_path()
{
    return demo_path("procscope");
}

Options procscope_log_run(std::vector<std::string> args, Input input)
{
    args.insert(args.begin(), "--log");
    // follow_descendants makes DemoRun count descendants in any session, not just the leader's.
    return {.input = input, .output = Output::Pipe, .args = std::move(args), .follow_descendants = true};
}

Processes named(const Processes& ps, const std::string& name)
{
    Processes matching;
    std::copy_if(ps.begin(), ps.end(), std::back_inserter(matching), [&](const auto& p) { return p.stat.name == name; });
    return matching;
}

} // namespace harness
