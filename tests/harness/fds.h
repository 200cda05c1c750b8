// SPDX-License-Identifier: MIT
// Small checked wrappers for creating file descriptors.
#pragma once

#include "posix/unique_fd.h"

#include <string>
#include <utility>

namespace harness {

// Wraps fd, throwing std::system_error with what (and errno) when it is negative.
// The result is never 0, 1 or 2: the test process may run with its standard
// streams closed, and a demo's streams are put in place with dup2.
posix::UniqueFd checked_fd(int fd, const std::string& what);

// A pipe: first is the read end, second the write end; both close on exec.
std::pair<posix::UniqueFd, posix::UniqueFd> make_pipe();

// Writes all of data to fd, retrying after short writes; throws std::system_error
// with what on a failure.
void write_all(int fd, std::string_view data, const std::string& what);

} // namespace harness
