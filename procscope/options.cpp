// SPDX-License-Identifier: MIT
#include "options.h"

#include "sanitize.h"
#include "version.h"

#include <getopt.h>

#include <algorithm>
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
    "                   alone when standard output is not a terminal); the file\n"
    "                   is joined with '=': in --log FILE, FILE is the command\n"
    "  --log-format=FORMAT  write the log as text (the default) or as json: one\n"
    "                   JSON object a line, for scripts\n"
    "  --record=FILE    record the run to FILE as a trace (Chrome Trace Event\n"
    "                   Format JSON: open it in Perfetto's UI or draw it with\n"
    "                   procscope-picture)\n"
    "  --interval=MS    sample /proc and redraw the tree every MS milliseconds (1 to\n"
    "                   10000; default 100)\n"
    "  --tree-at-end=HOW  at the end, before the summary, the tree of every process\n"
    "                   that lived: folded (alike siblings on one row, at most 50\n"
    "                   rows; the default), full (every process) or none\n"
    "  -V, --version    print procscope's version, licence and libraries\n"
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
    "  F5 (or Ctrl-] F5) gives every key to the tree until Esc or F5, and none to\n"
    "  the command: Up/Down, PgUp/PgDn and Home/End move the selection, - + and\n"
    "  Space fold, f shows only the selected process's subtree, / searches (n the\n"
    "  next), \\ filters by name or command line, k sends the selected process a\n"
    "  signal from a list (asking before SIGKILL). With -p the tree starts\n"
    "  focused on the watched process.\n"
    "\n"
    "Options may be abbreviated where the prefix is unambiguous (--rec=FILE).\n"
    "\n"
    "Exit status: the command's (128 + N when signal N killed it); 127 when it\n"
    "was not found, 126 when it was found but could not be run, 125 when\n"
    "procscope itself could not go on, 2 for a usage error, 141 when the log's\n"
    "reader went away; 0 after watching with -p.\n";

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

std::optional<TreeAtEnd> parse_tree_at_end(const std::string& text)
{
    if (text == "none")
        return TreeAtEnd::None;
    if (text == "folded")
        return TreeAtEnd::Folded;
    if (text == "full")
        return TreeAtEnd::Full;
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
// escape sequence cannot reach the terminal through the message. One line, and
// where to read more, as GNU tools say it.
ParsedArguments usage_failure(const std::string& problem)
{
    return {std::nullopt, "procscope: " + problem + "\nTry 'procscope --help' for more information.\n", usage_error};
}

// What one option does to the settings: nothing to return (go on parsing), or
// what parse_arguments returns at once (help, version, a bad value). value is
// the option's argument, null where it has none.
using Apply = std::optional<ParsedArguments> (*)(Settings&, const char* value);

struct OptionRow {
    const char* name;  // the long name, without its "--"
    char short_name;   // the one-letter form, or 0
    int value;         // getopt's no_argument, required_argument or optional_argument
    Apply apply;
};

// procscope's options, one row each: the help text above says what they do.
const OptionRow option_rows[] = {
    {"pid", 'p', required_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         if (*value == '\0')
             return usage_failure("--pid needs a process id");
         const auto pid = parse_pid(value);
         if (!pid)
             return usage_failure("not a process id: " + printable(value));
         s.attach = pid;
         return std::nullopt;
     }},
    {"events", 0, required_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         const auto events = parse_events(value);
         if (!events)
             return usage_failure("--events takes connector, ptrace or sample: " + printable(value));
         s.events = *events;
         return std::nullopt;
     }},
    // Optional, so joined with '=' only: --log alone writes to standard output.
    {"log", 0, optional_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         if (value == nullptr)
             s.log = true;
         else if (*value == '\0')
             return usage_failure("--log= needs a file name");
         else
             s.log_file = value;
         return std::nullopt;
     }},
    {"log-format", 0, required_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         const std::string_view format(value);
         if (format != "text" && format != "json")
             return usage_failure("--log-format takes text or json: " + printable(value));
         s.log_format = format == "json" ? LogFormat::Json : LogFormat::Text;
         return std::nullopt;
     }},
    {"tree-at-end", 0, required_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         const auto how = parse_tree_at_end(value);
         if (!how)
             return usage_failure("--tree-at-end takes none, folded or full: " + printable(value));
         s.tree_at_end = *how;
         return std::nullopt;
     }},
    {"record", 0, required_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         if (*value == '\0')
             return usage_failure("--record needs a file name");
         s.record_file = value;
         return std::nullopt;
     }},
    {"interval", 0, required_argument,
     [](Settings& s, const char* value) -> std::optional<ParsedArguments> {
         const auto interval = parse_interval(value);
         if (!interval)
             return usage_failure("--interval takes milliseconds from 1 to 10000: " + printable(value));
         s.interval = *interval;
         return std::nullopt;
     }},
    {"version", 'V', no_argument,
     [](Settings&, const char*) -> std::optional<ParsedArguments> {
         return ParsedArguments{std::nullopt, version_text(), 0};
     }},
    {"help", 'h', no_argument,
     [](Settings&, const char*) -> std::optional<ParsedArguments> { return ParsedArguments{std::nullopt, usage, 0}; }},
};

// getopt_long tells a long option by its val: the row's index from here on, so
// that an error can say whether it was typed long or short.
constexpr int long_key = 256;

// getopt_long's view of the rows: the long options, and the short ones led by
// '+' (stop at the command's first word, as strace does: what follows is the
// command's) and ':' (a missing value is told apart from an unknown option).
struct GetoptTables {
    std::vector<option> longs;
    std::string shorts = "+:";

    GetoptTables()
    {
        for (std::size_t i = 0; i < std::size(option_rows); ++i) {
            const auto& row = option_rows[i];
            longs.push_back({row.name, row.value, nullptr, long_key + static_cast<int>(i)});
            if (row.short_name != 0)
                shorts += std::string(1, row.short_name) + (row.value == required_argument ? ":" : "");
        }
        longs.push_back({nullptr, 0, nullptr, 0});
    }
};

const OptionRow* row_of_key(int key)
{
    if (key >= long_key && key < long_key + static_cast<int>(std::size(option_rows)))
        return &option_rows[key - long_key];
    const auto found = std::find_if(std::begin(option_rows), std::end(option_rows),
                                    [&](const OptionRow& row) { return row.short_name != 0 && row.short_name == key; });
    return found == std::end(option_rows) ? nullptr : found;
}

std::string quoted(const std::string& text)
{
    return "'" + printable(text) + "'";
}

// The message for an option getopt_long would not take, in its own words
// (glibc's), but with the argument escaped: it says them itself only raw.
// key is what it returned ('?' or ':'), argument the word it was looking at.
std::string option_problem(int key, int optopt_now, const std::string& argument)
{
    if (key == ':') {
        if (optopt_now >= long_key)
            return "option " + quoted(std::string("--") + row_of_key(optopt_now)->name) + " requires an argument";
        return "option requires an argument -- " + quoted(std::string(1, static_cast<char>(optopt_now)));
    }
    if (optopt_now >= long_key)
        return "option " + quoted(std::string("--") + row_of_key(optopt_now)->name) + " doesn't allow an argument";
    if (optopt_now != 0)
        return "invalid option -- " + quoted(std::string(1, static_cast<char>(optopt_now)));
    // A long option that is no prefix of any, or of more than one.
    const std::string typed = argument.substr(2, argument.find('=') - 2);
    std::string possibilities;
    int matches = 0;
    for (const auto& row : option_rows)
        if (std::string_view(row.name).starts_with(typed)) {
            possibilities += " " + quoted(std::string("--") + row.name);
            ++matches;
        }
    if (matches > 1)
        return "option " + quoted("--" + typed) + " is ambiguous; possibilities:" + possibilities;
    return "unrecognized option " + quoted(argument);
}

} // namespace

ParsedArguments parse_arguments(const std::vector<std::string>& arguments)
{
    // getopt_long wants a C argument vector, and keeps its place in globals of
    // the C library's: optind = 0 starts it afresh, opterr = 0 keeps it quiet
    // (the messages are made here, escaped).
    std::vector<std::string> words{"procscope"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    const GetoptTables tables;
    optind = 0;
    opterr = 0;

    Settings settings;
    for (;;) {
        const int key = getopt_long(argc, argv.data(), tables.shorts.c_str(), tables.longs.data(), nullptr);
        if (key == -1)
            break;
        if (key == '?' || key == ':')
            return usage_failure(option_problem(key, optopt, words[static_cast<std::size_t>(optind - 1)]));
        if (auto done = row_of_key(key)->apply(settings, optarg))
            return *done;
    }
    settings.command.assign(words.begin() + optind, words.end());
    if (settings.attach && !settings.command.empty())
        return usage_failure("-p watches a running process: it takes no command");
    if (!settings.attach && settings.command.empty())
        return usage_failure("no command to run");
    return {settings, "", 0};
}

std::string version_text()
{
    return std::string("procscope ") + version + "\n" + licence + "\nBuilt with " + libraries + ".\n";
}

} // namespace procscope
