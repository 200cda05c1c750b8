// procscope's command line: procscope [--log] [--] COMMAND [ARG...]
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace procscope {

struct Settings {
    bool log = false; // plain-text record instead of the split screen
    std::vector<std::string> command;
};

struct ParsedArguments {
    std::optional<Settings> settings; // set when there is a command to run
    std::string message;              // usage or error text otherwise
    int exit_code = 0;                // for when there is nothing to run
};

ParsedArguments parse_arguments(const std::vector<std::string>& arguments);

extern const char* const usage;

} // namespace procscope
