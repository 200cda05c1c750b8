// SPDX-License-Identifier: MIT
// The command's terminal, from procscope's side: the master of the pty the
// command runs on, whose output procscope reads and shows, and the way keys go
// in (CommandInput). An attached run has none: its processes keep their own
// terminal.
#pragma once

#include "command_input.h"
#include "posix/pty.h"

#include <sys/types.h>

#include <optional>
#include <span>
#include <string_view>

namespace procscope {

class CommandTerminal {
public:
    // Opens the pty, the slave to be the command's controlling terminal (the
    // caller leads a session of its own). echo: the terminal echoes what is typed.
    void open(posix::WindowSize size, bool echo);
    bool is_open() const { return static_cast<bool>(pty_.master); }

    // The slave, for the command to start on; closed once every process of the
    // run has ended, so that the master hangs up when nobody else holds it.
    int slave() const { return pty_.slave.get(); }
    // The master, to poll (-1 when there is none), for the events poll_events says.
    int master() const { return pty_.master ? pty_.master.get() : -1; }
    short poll_events() const;

    // Reads what the command wrote, up to buffer's size; empty at none.
    std::string_view read(std::span<char> buffer);
    // Queues keys (or the output pane's answers) for the command.
    void type(std::string_view keys);
    void write_queued();
    // Whether the queue of keys is too long to take more now.
    bool full() const { return input_ && input_->full(); }

    void resize(posix::WindowSize size);
    // The process group that has the terminal, as the kernel says now.
    std::optional<pid_t> foreground_group() const;
    // Closes the slave: from now on the master hangs up when the last process that
    // holds the terminal closes it.
    void close_slave() { pty_.slave.reset(); }

private:
    posix::Pty pty_;
    std::optional<CommandInput> input_;
};

} // namespace procscope
