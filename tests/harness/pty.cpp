// SPDX-License-Identifier: MIT
#include "pty.h"

#include "fds.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

namespace harness {

Pty open_pty()
{
    // Line editing (ICANON) stays on: a typed line is delivered whole to one reader.
    Pty pty = posix::open_pty({.controlling = false, .echo = false, .output_processing = false});
    pty.master = checked_fd(pty.master.release(), "the pty master");
    pty.slave = checked_fd(pty.slave.release(), "the pty slave");
    return pty;
}

int unread_input(const Pty& pty)
{
    int count = 0;
    if (ioctl(pty.slave.get(), FIONREAD, &count) != 0)
        throw std::system_error(errno, std::generic_category(), "FIONREAD on the pty slave");
    return count;
}

} // namespace harness
