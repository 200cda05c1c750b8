#include "options.h"

namespace procscope {

const char* const usage =
    "usage: procscope [--log] [--] COMMAND [ARG...]\n"
    "Runs COMMAND under a terminal of its own and shows its processes and threads\n"
    "live beside its output. Exits with COMMAND's exit status.\n"
    "  --log   write a plain-text record (output lines, tree snapshots, events,\n"
    "          summary) instead of the split screen; also the default when\n"
    "          standard output is not a terminal\n";

ParsedArguments parse_arguments(const std::vector<std::string>& arguments)
{
    Settings settings;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument == "--log") {
            settings.log = true;
        } else if (argument == "--help" || argument == "-h") {
            return {std::nullopt, usage, 0};
        } else if (argument.starts_with("-")) {
            return {std::nullopt, "procscope: unknown option " + argument + "\n" + usage, 2};
        } else {
            break;
        }
    }
    settings.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    if (settings.command.empty())
        return {std::nullopt, std::string("procscope: no command to run\n") + usage, 2};
    return {settings, "", 0};
}

} // namespace procscope
