#include "options.h"

#include "version.h"

#include <charconv>

namespace procscope {
namespace {

const char* const usage =
    "usage: procscope [OPTIONS] [--] COMMAND [ARG...]\n"
    "Runs COMMAND under a terminal of its own and shows its processes and threads\n"
    "live beside its output. Exits with COMMAND's exit status.\n"
    "\n"
    "  --log            write a plain-text record (events, output lines, tree\n"
    "                   snapshots, summary) instead of the split screen; also the\n"
    "                   default when standard output is not a terminal\n"
    "  --log=FILE       write the record to FILE, beside the split screen\n"
    "  --interval=MS    sample /proc and redraw every MS milliseconds (1 to 10000;\n"
    "                   default 100)\n"
    "  --version        print procscope's version\n"
    "  -h, --help       print this help\n"
    "\n"
    "Keys in the split screen:\n"
    "  F1 help   F2 names or command lines   F3/F4 scroll the tree (also PgUp/PgDn\n"
    "  unless a full-screen program has the output pane)   F7/F8 scroll the output\n"
    "  (also Shift-PgUp/Shift-PgDn)   F9 continue a stopped run   F10 end the run:\n"
    "  hang up on it, kill what is left after 2 s. Every other key, Ctrl-C, Ctrl-Z\n"
    "  and Ctrl-D too, goes to the command.\n"
    "\n"
    "Exit status: the command's (128 + N when signal N killed it); 127 when it\n"
    "could not be run, 125 when procscope itself could not go on, 2 for a usage error.\n";

std::optional<std::chrono::milliseconds> parse_interval(const std::string& text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 10000)
        return std::nullopt;
    return std::chrono::milliseconds(value);
}

ParsedArguments usage_failure(const std::string& problem)
{
    return {std::nullopt, "procscope: " + problem + "\n" + usage, usage_error};
}

} // namespace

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
        } else if (argument.starts_with("--log=")) {
            if (argument.size() == 6)
                return usage_failure("--log= needs a file name");
            settings.log_file = argument.substr(6);
        } else if (argument.starts_with("--interval=")) {
            const auto interval = parse_interval(argument.substr(11));
            if (!interval)
                return usage_failure("--interval takes milliseconds from 1 to 10000: " + argument);
            settings.interval = *interval;
        } else if (argument == "--help" || argument == "-h") {
            return {std::nullopt, usage, 0};
        } else if (argument == "--version") {
            return {std::nullopt, std::string("procscope ") + version + "\n", 0};
        } else if (argument.starts_with("-")) {
            return usage_failure("unknown option " + argument);
        } else {
            break;
        }
    }
    settings.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    if (settings.command.empty())
        return usage_failure("no command to run");
    return {settings, "", 0};
}

} // namespace procscope
