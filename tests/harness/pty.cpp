#include "pty.h"

#include "fds.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace harness {

Pty open_pty()
{
    Pty pty;
    pty.master = checked_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "grantpt/unlockpt");
    char name[128];
    if (int error = ptsname_r(pty.master.get(), name, sizeof name); error != 0)
        throw std::system_error(error, std::generic_category(), "ptsname_r");
    pty.slave = checked_fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), std::string("open ") + name);

    termios modes{};
    if (tcgetattr(pty.slave.get(), &modes) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    // Line editing (ICANON) stays on: a typed line is delivered whole to one reader.
    modes.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    modes.c_oflag &= ~OPOST; // no "\n" -> "\r\n"
    if (tcsetattr(pty.slave.get(), TCSANOW, &modes) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");

    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ioctl(pty.slave.get(), TIOCSWINSZ, &size);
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
