// SPDX-License-Identifier: MIT
// Whether this machine lets the bench hold many processes alive at once.
#pragma once

#include <optional>
#include <string>

namespace bench {

// Why `processes` more processes cannot exist at once here, if they cannot: the
// kernel's pid and thread limits, the user's process limit (raised to its hard
// limit if need be), and the pids limits of the cgroups the bench runs in.
std::optional<std::string> why_cannot_hold(long processes);

} // namespace bench
