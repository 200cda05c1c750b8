// SPDX-License-Identifier: MIT
#include "tools.h"

#include <regex>
#include <sstream>

namespace harness {

Finished run_to_end(const std::string& program, const Options& options, Clock::duration timeout)
{
    DemoRun run(program, options);
    const auto ended = run.ends_within(timeout);
    EXPECT_TRUE(ended) << program << ": " << ended.message();
    // EXPECT_TRUE does not return, so a run that timed out gets here too, with no exit code and
    // only the output it had written so far.
    return {ended ? run.exit_code(run.leader()) : std::nullopt, run.output(), run.errors()};
}

Finished run_to_end(const std::string& program, const std::vector<std::string>& args, Clock::duration timeout)
{
    return run_to_end(program, {.input = Input::EndOfFile, .output = Output::Pipe, .args = args}, timeout);
}

std::vector<std::string> needed_libraries(const std::string& path)
{
    const auto readelf = run_to_end("/usr/bin/readelf", {"-d", path});
    EXPECT_EQ(readelf.exit_code, 0) << readelf.errors;
    std::vector<std::string> needed;
    // The group captures the text between the brackets: a line with (NEEDED) Shared library:
    // [libm.so.6] gives libm.so.6.
    const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(readelf.output.begin(), readelf.output.end(), entry), end; it != end; ++it)
        needed.push_back((*it)[1]);
    return needed;
}

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> items;
    std::istringstream stream(text);
    // Empty items are dropped, so "a,,b," gives a and b, and an empty text gives no items; spaces
    // around an item are kept.
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

} // namespace harness
