#include "options.h"

#include "sanitize.h"
#include "version.h"

#include <charconv>

namespace procscope {
namespace {

const char* const usage =
    "usage: procscope [OPTIONS] [--] COMMAND [ARG...]\n"
    "       procscope [OPTIONS] -p PID\n"
    "Runs COMMAND under a terminal of its own and shows its processes and threads\n"
    "live beside its output. Exits with COMMAND's exit status. With -p, watches\n"
    "the running process PID and its descendants instead, and leaves them be.\n"
    "\n"
    "  -p, --pid=PID    watch PID and all its descendants, existing and future\n"
    "  --events=SOURCE  follow the run with SOURCE: connector (the kernel's\n"
    "                   process-event connector; needs CAP_NET_ADMIN), ptrace, or\n"
    "                   sample (/proc only; may miss short-lived processes);\n"
    "                   default: the first of these the system allows\n"
    "  --log            write a plain-text record (events, output lines, tree\n"
    "                   snapshots, summary) instead of the split screen; also the\n"
    "                   default when standard output is not a terminal\n"
    "  --log=FILE       write the record to FILE, beside the split screen (or\n"
    "                   alone when standard output is not a terminal)\n"
    "  --record=FILE    record the run to FILE as a trace (Chrome Trace Event\n"
    "                   Format JSON: open it in Perfetto's UI or draw it with\n"
    "                   procscope-picture)\n"
    "  --interval=MS    sample /proc and redraw every MS milliseconds (1 to 10000;\n"
    "                   default 100)\n"
    "  --version        print procscope's version\n"
    "  -h, --help       print this help\n"
    "\n"
    "Keys in the split screen:\n"
    "  F1 help   F2 names or command lines   F3/F4 scroll the tree (also PgUp/PgDn)\n"
    "  F7/F8 scroll the output (also Shift-PgUp/Shift-PgDn)   F9 continue a stopped\n"
    "  run   F10 end the run: hang up on it, kill what is left after 2 s (with -p:\n"
    "  stop watching, and leave the processes be). Every other key, Ctrl-C, Ctrl-Z\n"
    "  and Ctrl-D too, goes to the command. While a full-screen program (htop, vim,\n"
    "  less) has the output pane, every key is its own, F-keys too: procscope's\n"
    "  then take the prefix Ctrl-] (Ctrl-] F10; Ctrl-] Ctrl-] sends one Ctrl-]).\n"
    "\n"
    "Exit status: the command's (128 + N when signal N killed it); 127 when it\n"
    "could not be run, 125 when procscope itself could not go on, 2 for a usage\n"
    "error, 141 when the log's reader went away; 0 after watching with -p.\n";

std::optional<std::chrono::milliseconds> parse_interval(const std::string& text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 10000)
        return std::nullopt;
    return std::chrono::milliseconds(value);
}

std::optional<EventsChoice> parse_events(const std::string& text)
{
    if (text == "connector")
        return EventsChoice::Connector;
    if (text == "ptrace")
        return EventsChoice::Ptrace;
    if (text == "sample")
        return EventsChoice::Sample;
    return std::nullopt;
}

std::optional<pid_t> parse_pid(const std::string& text)
{
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

// problem names what the user gave only through printable(): an argument is
// shown as typed, but its control characters as escapes, so that one holding an
// escape sequence cannot reach the terminal through the message.
ParsedArguments usage_failure(const std::string& problem)
{
    return {std::nullopt, "procscope: " + problem + "\n" + usage, usage_error};
}

// An option that takes a value, given as --name=VALUE or as --name VALUE (and -p
// VALUE for --pid): the value, or nothing when this argument is not that option.
// A missing value is an empty one.
std::optional<std::string> value_of(const std::string& name, const std::string& short_name,
                                    const std::vector<std::string>& arguments, std::size_t& i)
{
    const auto& argument = arguments[i];
    if (argument.starts_with(name + "="))
        return argument.substr(name.size() + 1);
    if (argument != name && (short_name.empty() || argument != short_name))
        return std::nullopt;
    return i + 1 < arguments.size() ? arguments[++i] : std::string();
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
        // --log alone writes to standard output, so a file is only ever --log=FILE.
        if (argument == "--log") {
            settings.log = true;
        } else if (argument.starts_with("--log=")) {
            if (argument.size() == 6)
                return usage_failure("--log= needs a file name");
            settings.log_file = argument.substr(6);
        } else if (const auto file = value_of("--record", "", arguments, i)) {
            if (file->empty())
                return usage_failure("--record needs a file name");
            settings.record_file = *file;
        } else if (const auto value = value_of("--interval", "", arguments, i)) {
            const auto interval = parse_interval(*value);
            if (!interval)
                return usage_failure("--interval takes milliseconds from 1 to 10000: " + printable(*value));
            settings.interval = *interval;
        } else if (const auto value = value_of("--events", "", arguments, i)) {
            const auto events = parse_events(*value);
            if (!events)
                return usage_failure("--events takes connector, ptrace or sample: " + printable(*value));
            settings.events = *events;
        } else if (const auto value = value_of("--pid", "-p", arguments, i)) {
            const auto pid = parse_pid(*value);
            if (!pid)
                return usage_failure(value->empty() ? printable(argument) + " needs a process id"
                                                     : "not a process id: " + printable(*value));
            settings.attach = pid;
        } else if (argument == "--help" || argument == "-h") {
            return {std::nullopt, usage, 0};
        } else if (argument == "--version") {
            return {std::nullopt, std::string("procscope ") + version + "\n", 0};
        } else if (argument.starts_with("-")) {
            return usage_failure("unknown option " + printable(argument));
        } else {
            break;
        }
    }
    settings.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    if (settings.attach && !settings.command.empty())
        return usage_failure("-p watches a running process: it takes no command");
    if (!settings.attach && settings.command.empty())
        return usage_failure("no command to run");
    return {settings, "", 0};
}

} // namespace procscope
