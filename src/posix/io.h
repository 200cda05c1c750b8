// SPDX-License-Identifier: MIT
// Reading and writing whole buffers on file descriptors.
#pragma once

#include "posix/unique_fd.h"

#include <array>
#include <string_view>
#include <vector>

namespace posix {

// Writes all of data to fd, resuming after short writes and signals. Returns 0
// once everything is written, or the errno of the write that failed (EAGAIN for a
// non-blocking fd that takes no more now, EPIPE when the reader went away).
int write_all(int fd, std::string_view data);

// Writes as much of data as fd takes now, resuming after signals; for a
// non-blocking fd. Returns how much was written, or -errno on a failure other
// than EAGAIN.
long write_some(int fd, std::string_view data);

// A descriptor for the same file as fd that never blocks a write: a pipe or a
// terminal opened again (through /proc/self/fd) with O_NONBLOCK, so that the
// flag does not reach whoever else shares fd's open file (a shell's pipe); a
// regular file, which never blocks, as it is. What cannot be opened again (a
// socket) is made non-blocking itself.
UniqueFd nonblocking_copy(int fd);

// Opens /dev/null on whichever of standard input, output and error is closed, so
// that no file the program opens later takes one of their numbers (and is then
// read as input, or written to as output, by mistake). Says which were closed.
std::array<bool, 3> open_missing_standard_fds();

// Puts /dev/null in fd's place (for a process that must let go of the file fd
// is, keeping the number taken).
void replace_with_dev_null(int fd);

// The descriptors this process has open, from `from` up, in increasing order, as
// /proc/self/fd lists them (the listing's own descriptor left out).
std::vector<int> open_descriptors(int from);

} // namespace posix
