// SPDX-License-Identifier: MIT
#include "bench.h"

#include "timing.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace bench {
namespace {

// Turns the command line into Settings and gives the sections what they share while running: paths
// beside the executable, temporary files, and facts about the machine. The settings are parsed
// first and moved into a Bench, which owns the TempDir, so files made through it last only as long
// as the Bench. Bad options and failed directory or file creation are thrown.
long positive_number(const std::string& option, const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // "abc" and "12x" leave end on a letter. "" leaves it on the terminator, as a full parse does,
    // so it needs its own test.
    if (*text == '\0' || *end != '\0' || value < 1)
        throw std::invalid_argument(option + " needs a positive number, not '" + text + "'");
    return value;
}

// Leaves out and only alone, so --short may follow --out or --only.
void set_short_mode(Settings& settings)
{
    settings.short_mode = true;
    settings.repetitions = 1;
    settings.hold_seconds = 2;
    settings.held_processes = 1024;
    settings.output_bytes = 5'000'000;
    settings.true_runs = 300;
    settings.make_sources = 12;
}

} // namespace

Settings parse_settings(int argc, char** argv)
{
    const std::string usage = "usage: cleave-bench [--short] [--repetitions N] [--only SECTION]... [--out FILE]";
    Settings settings;
    std::optional<long> repetitions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value as the last argument fails the i + 1 < argc test and ends
        // in the usage error.
        if (arg == "--short")
            set_short_mode(settings);
        else if (arg == "--out" && i + 1 < argc)
            settings.out = argv[++i];
        else if (arg == "--repetitions" && i + 1 < argc)
            repetitions = positive_number(arg, argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            settings.only.emplace_back(argv[++i]);
        else
            throw std::invalid_argument(usage);
    }
    if (repetitions) { // also in short mode, whatever order the options came in
        settings.repetitions = static_cast<int>(*repetitions);
        // Lets the driver's reproduce command name the option only when it was given.
        settings.repetitions_given = true;
    }
    return settings;
}

TempDir::TempDir()
{
    std::string name = (std::filesystem::temp_directory_path() / "cleave-bench-XXXXXX").string();
    if (!mkdtemp(name.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    path_ = name;
}

TempDir::~TempDir()
{
    // An exception leaving a destructor would end the program, so removal errors go into this code
    // instead.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Bench::Bench(Settings settings)
    : settings_(std::move(settings)), bin_(std::filesystem::read_symlink("/proc/self/exe").parent_path())
{
}

std::string Bench::new_temp_file(const std::string& prefix) const
{
    std::string name = temp_path(prefix + "-XXXXXX");
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp " + name);
    // The empty file stays behind and keeps its name taken.
    close(fd);
    return name;
}

std::string Bench::shown(const std::vector<std::string>& argv) const
{
    const std::string bin = bin_.string() + "/";
    const std::string temp = temp_.path().string();
    std::vector<std::string> words;
    for (std::string word : argv) {
        if (word.starts_with(bin))
            word.erase(0, bin.size());
        // The directory may sit inside a word, as in --out=DIR/x, so it is replaced anywhere,
        // while bin is cut only at the front.
        for (auto at = word.find(temp); at != std::string::npos; at = word.find(temp))
            word.replace(at, temp.size(), "TMP");
        words.push_back(std::move(word));
    }
    return command_line(words);
}

int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail where the kernel has more CPUs than cpu_set_t holds; the online count then
    // stands in.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

std::string machine_line()
{
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            // Skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname name{};
    uname(&name);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int usable = usable_cores();
    return std::to_string(online) + " cores" + (usable < online ? " (" + std::to_string(usable) + " of them for this run)" : "") +
           ", " + model + ", Linux " + name.release;
}

double load_average()
{
    std::ifstream file("/proc/loadavg");
    double one_minute = 0;
    // The driver calls this outside a section's try block, so a failure ends the whole bench.
    if (!(file >> one_minute))
        throw std::runtime_error("cannot read the load average in /proc/loadavg");
    return one_minute;
}

} // namespace bench
