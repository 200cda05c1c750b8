// SPDX-License-Identifier: MIT
// procscope-picture: draws a run recorded by `procscope --record FILE` as one
// self-contained SVG picture, from the recording alone.
#include "lanes.h"
#include "recording.h"
#include "svg.h"
#include "version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: procscope-picture RUN.json [-o RUN.svg]\n"
    "Draws a run recorded by `procscope --record RUN.json` as an SVG picture: one lane per\n"
    "process, nested under its parent, coloured by state over time. Without -o, or with\n"
    "-o -, the picture goes to standard output.\n"
    "\n"
    "  -o, --output FILE  write the picture to FILE\n"
    "  -V, --version      print the version, licence and libraries\n"
    "  -h, --help         print this help\n";

struct Arguments {
    std::string input;
    std::string output = "-";
};

// Always returns nullopt, so that parse_arguments can report a problem and give up in one return
// statement. The text goes to standard error with status 2, while help that was asked for goes to
// standard output with status 0.
std::optional<Arguments> usage_error(const std::string& problem, int& status)
{
    std::fprintf(stderr, "procscope-picture: %s\n%s", problem.c_str(), usage);
    status = 2;
    return std::nullopt;
}

// The arguments, or nullopt after printing usage (asked for, or to say what is wrong).
std::optional<Arguments> parse_arguments(const std::vector<std::string>& words, int& status)
{
    Arguments arguments;
    // Kept apart from input, since an empty word is also a name given.
    bool have_input = false;
    bool options_done = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is too short to be an option and counts as a plain word; after "--" so does a
        // word such as -run.json.
        const bool option = !options_done && word.size() > 1 && word.starts_with("-");
        if (option && (word == "-h" || word == "--help")) {
            std::fputs(usage, stdout);
            status = 0;
            return std::nullopt;
        }
        if (option && (word == "-V" || word == "--version")) {
            std::printf("procscope-picture %s\n%s\nBuilt with %s.\n", procscope::version, procscope::licence,
                        procscope::picture_libraries);
            status = 0;
            return std::nullopt;
        }
        if (option && word == "--") {
            options_done = true;
        } else if (option && (word == "-o" || word == "--output")) {
            if (i + 1 == words.size())
                return usage_error(word + " needs a file name", status);
            // Taking the next word here keeps the loop from reading it as an option, so "-o -"
            // works. A repeated -o overrides the earlier one.
            arguments.output = words[++i];
        } else if (option) {
            return usage_error("unknown option " + word, status);
        } else if (have_input) {
            return usage_error("one recording at a time, not also " + word, status);
        } else {
            arguments.input = word;
            have_input = true;
        }
    }
    if (!have_input)
        return usage_error("no recording given", status);
    return arguments;
}

// False on any failure; main then words the message from errno. Standard output is flushed here
// because an error can stay hidden in the buffer until then.
bool write_all(const std::string& path, const std::string& text)
{
    if (path == "-")
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write; a
    // failure while closing counts as a failed write too.
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char** argv)
{
    int status = 0;
    const auto arguments = parse_arguments(std::vector<std::string>(argv + 1, argv + argc), status);
    if (!arguments)
        return status;
    // The whole picture is built in memory before the output is opened, so a recording that cannot
    // be read leaves an existing output file as it was. Failing to read or to write gives status
    // 1, apart from the 2 of a usage error.
    try {
        const picture::Recording recording = picture::read_recording(arguments->input);
        const std::string svg = picture::svg_picture(recording, picture::lay_out(recording));
        if (!write_all(arguments->output, svg)) {
            std::fprintf(stderr, "procscope-picture: cannot write %s: %s\n",
                         arguments->output == "-" ? "standard output" : arguments->output.c_str(), std::strerror(errno));
            return 1;
        }
    } catch (const picture::RecordingError& error) {
        std::fprintf(stderr, "procscope-picture: %s\n", error.what());
        return 1;
    }
    return 0;
}
