// SPDX-License-Identifier: MIT
#include "fds.h"

#include "posix/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace harness {

// Hands out owned descriptors numbered 3 or higher and turns failed calls into std::system_error.
// make_pipe passes both ends through checked_fd, so pipes keep the same number rule.
posix::UniqueFd checked_fd(int fd, const std::string& what)
{
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), what);
    posix::UniqueFd owned(fd);
    if (fd <= 2) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            throw std::system_error(errno, std::generic_category(), what + ": F_DUPFD_CLOEXEC");
        owned.reset(moved);
    }
    return owned;
}

std::pair<posix::UniqueFd, posix::UniqueFd> make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    // Both ends have an owner before either is checked, so if moving the first one throws, the
    // second is still owned.
    posix::UniqueFd read_end(ends[0]);
    posix::UniqueFd write_end(ends[1]);
    return {checked_fd(read_end.release(), "pipe2"), checked_fd(write_end.release(), "pipe2")};
}

void write_all(int fd, std::string_view data, const std::string& what)
{
    // The error comes from the return value here, not from errno.
    if (const int error = posix::write_all(fd, data); error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

} // namespace harness
