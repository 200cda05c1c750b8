// SPDX-License-Identifier: MIT
// Pseudo-terminals: opening a pair with every error checked, and window sizes.
#pragma once

#include "posix/unique_fd.h"

#include <optional>

namespace posix {

struct WindowSize {
    unsigned short rows = 24;
    unsigned short columns = 80;
    bool operator==(const WindowSize&) const = default;
};

struct PtyOptions {
    // Make the slave the calling process's controlling terminal; the caller must
    // lead a session that has none (after setsid).
    bool controlling = false;
    bool echo = true;
    bool output_processing = true; // OPOST: "\n" written as "\r\n"
    bool nonblocking_master = false;
    WindowSize size{};
};

struct Pty {
    UniqueFd master;
    UniqueFd slave;
};

// Opens a pty pair (both ends close on exec) set up as options say. Throws
// std::system_error naming the step that failed.
Pty open_pty(const PtyOptions& options);

// The window size of the terminal on fd, if it is a terminal that has one.
std::optional<WindowSize> window_size(int fd);
// Sets the window size of the terminal on fd (either end of a pty). Throws
// std::system_error when fd is no terminal.
void set_window_size(int fd, WindowSize size);

} // namespace posix
