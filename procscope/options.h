// SPDX-License-Identifier: MIT
// procscope's command line: procscope [OPTIONS] [--] COMMAND [ARG...], or -p PID
#pragma once

#include "end_tree.h"
#include "events/choose_source.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace procscope {

// How the log (--log, --log=FILE) is written: prose for people, or JSON Lines
// for scripts (docs/json-log.md).
enum class LogFormat { Text, Json };

struct Settings {
    bool log = false; // the plain-text record on standard output instead of the split screen
    std::optional<std::string> log_file{}; // the plain-text record to this file, beside the split screen
    LogFormat log_format = LogFormat::Text; // --log-format: of the log, wherever it goes
    std::optional<std::string> record_file{}; // the run recorded to this file (Chrome Trace Event Format)
    std::chrono::milliseconds interval{100}; // between two samples and redraws
    EventsChoice events = EventsChoice::Best;
    TreeAtEnd tree_at_end = TreeAtEnd::Folded; // the tree of every process of the run, at its end
    std::optional<pid_t> attach{}; // -p PID: a running process to watch, instead of a command
    std::vector<std::string> command;
};

struct ParsedArguments {
    std::optional<Settings> settings{}; // set when there is a command to run
    // Otherwise: the help or version text, or for a usage error one line saying
    // what is wrong and one pointing to --help.
    std::string message{};
    int exit_code = 0;                  // for when there is nothing to run
};

ParsedArguments parse_arguments(const std::vector<std::string>& arguments);

// What --version prints: the version, the licence, and the libraries procscope
// was built with.
std::string version_text();

// procscope's own exit codes, beside the command's status that it passes on; 125,
// 126 and 127 as env(1) and timeout(1) have them.
inline constexpr int usage_error = 2;
inline constexpr int procscope_failed = 125; // procscope itself could not go on
inline constexpr int cannot_invoke = 126;    // the command's file was found but could not be run
inline constexpr int cannot_run = 127;       // no such command was found

} // namespace procscope
