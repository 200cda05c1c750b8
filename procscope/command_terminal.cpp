// SPDX-License-Identifier: MIT
#include "command_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace procscope {

// Ties a pty master to the queue of keys bound for it. open makes both, the queue second since it
// needs the master's descriptor; before that, type and write_queued do nothing.
void CommandTerminal::open(posix::WindowSize size, bool echo)
{
    pty_ = posix::open_pty({.controlling = true, .echo = echo, .nonblocking_master = true, .size = size});
    input_.emplace(pty_.master.get());
}

short CommandTerminal::poll_events() const
{
    // POLLOUT is asked for only while keys wait: a master with room would otherwise end every poll
    // at once.
    return static_cast<short>(POLLIN | (input_ && input_->waiting() ? POLLOUT : 0));
}

std::string_view CommandTerminal::read(std::span<char> buffer)
{
    const ssize_t got = ::read(pty_.master.get(), buffer.data(), buffer.size());
    return got > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(got)) : std::string_view();
}

void CommandTerminal::type(std::string_view keys)
{
    if (input_)
        input_->type(keys);
}

void CommandTerminal::write_queued()
{
    if (input_)
        input_->write_queued();
}

void CommandTerminal::resize(posix::WindowSize size)
{
    if (pty_.master)
        posix::set_window_size(pty_.master.get(), size);
}

std::optional<pid_t> CommandTerminal::foreground_group() const
{
    if (!pty_.master)
        return std::nullopt;
    // tcgetpgrp's -1 on failure becomes 0, so nullopt is left to mean that no terminal is open.
    return std::max(tcgetpgrp(pty_.master.get()), 0);
}

} // namespace procscope
