// SPDX-License-Identifier: MIT
#include "posix/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace posix {
namespace {

// The error is a parameter because ptsname_r returns its error number, while the other calls leave
// theirs in errno.
[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

// Both descriptors belong to pty from the moment they are opened, so a throw at any step closes
// what was already open.
Pty open_pty(const PtyOptions& options)
{
    Pty pty;
    const int master_flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (options.nonblocking_master ? O_NONBLOCK : 0);
    pty.master.reset(posix_openpt(master_flags));
    if (!pty.master)
        fail(errno, "posix_openpt");
    // The slave cannot be opened until the master has unlocked it, so this comes before the open
    // below.
    if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0)
        fail(errno, "grantpt/unlockpt");
    char name[128];
    if (const int error = ptsname_r(pty.master.get(), name, sizeof name); error != 0)
        fail(error, "ptsname_r");
    // O_NOCTTY leaves the choice of a controlling terminal to the ioctl below, made only when the
    // options ask for it.
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave)
        fail(errno, std::string("open ") + name);
    if (options.controlling && ioctl(pty.slave.get(), TIOCSCTTY, 0) != 0)
        fail(errno, std::string("make ") + name + " the controlling terminal");

    // The current modes are read first and only the bits the options turn off are cleared, so line
    // editing and signal keys keep their defaults.
    termios modes{};
    if (tcgetattr(pty.slave.get(), &modes) != 0)
        fail(errno, std::string("tcgetattr ") + name);
    if (!options.echo)
        modes.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    if (!options.output_processing)
        modes.c_oflag &= ~OPOST;
    if (tcsetattr(pty.slave.get(), TCSANOW, &modes) != 0)
        fail(errno, std::string("tcsetattr ") + name);
    set_window_size(pty.master.get(), options.size);
    return pty;
}

std::optional<WindowSize> window_size(int fd)
{
    winsize size{};
    // A terminal whose size was never set reports 0 by 0, which counts as having none.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return std::nullopt;
    return WindowSize{size.ws_row, size.ws_col};
}

// When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
void set_window_size(int fd, WindowSize size)
{
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.columns;
    if (ioctl(fd, TIOCSWINSZ, &window) != 0)
        fail(errno, "set the window size");
}

} // namespace posix
