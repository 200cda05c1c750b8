// SPDX-License-Identifier: MIT
// procscope's --log record taken apart, for the tests of procscope.
#pragma once

#include "run.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// A tree snapshot: its tally line and its rows (with their indentation below the
// first level). A live tree's rows end in what each process uses ("cpu 12%  mem
// 3.4 MiB"), figures that change from run to run: that column is taken off each
// row into resources, row for row ("" where a row has none).
struct Snapshot {
    std::string tally;
    std::vector<std::string> rows;
    std::vector<std::string> resources{};
};

struct ProcscopeLog {
    std::vector<std::string> output; // the command's lines
    std::vector<Snapshot> trees;
    std::vector<std::string> events;
    std::vector<std::string> notes; // "note  " entries: facts about the whole run
    // The end of the run: the tree of every process that lived (its first line,
    // "676 processes in 9 rows, ...", and its rows), and where the time went.
    std::optional<Snapshot> history;
    std::vector<std::string> time;
    std::map<std::string, std::string> summary;
    std::vector<std::string> unknown; // lines of no known kind
};

ProcscopeLog parse_procscope_log(const std::string& text);
// The same, as a test reads a whole log: a line of no known kind fails the test.
ProcscopeLog checked_procscope_log(const std::string& text);

// Whether the summary says the event source lost reports. The connector reports
// every process on the machine: other work (a parallel test suite) can outrun
// its queue while procscope waits for a processor, and procscope then says its
// counts are not exact.
bool lost_reports(const ProcscopeLog& log);

// The leading number of a summary value ("100 (besides ...)" -> 100), or -1.
long leading_number(const std::string& value);

// The path of procscope and of the programs the build puts beside it.
std::string procscope_path();

// Options for `procscope --log ARGS...` with the given input, its log in a pipe.
Options procscope_log_run(std::vector<std::string> args, Input input = Input::EndOfFile);

// The processes among ps with this name.
Processes named(const Processes& ps, const std::string& name);

} // namespace harness
