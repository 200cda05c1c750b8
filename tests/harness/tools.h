// SPDX-License-Identifier: MIT
// Programs a test runs to their end for what they print (readelf, dpkg-deb, man, a
// shell line), each under a DemoRun so that every process they start is accounted for.
#pragma once

#include "run.h"

#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Finished {
    std::optional<int> exit_code; // none when it was killed by a signal or did not end
    std::string output;
    std::string errors;
};

// Runs program until it and every process it started have ended; a run still going
// after timeout fails the test and is killed.
Finished run_to_end(const std::string& program, const Options& options, Clock::duration timeout = default_timeout);
// The same with input at end of file and output into a pipe.
Finished run_to_end(const std::string& program, const std::vector<std::string>& args,
                    Clock::duration timeout = default_timeout);

// The NEEDED entries of an ELF file's dynamic section, as readelf -d lists them.
std::vector<std::string> needed_libraries(const std::string& path);

// The non-empty items of a comma-separated list, such as the build passes in.
std::vector<std::string> split_list(const std::string& text);

} // namespace harness
