// SPDX-License-Identifier: MIT
// The way into the command's terminal: the keys the user types (when procscope's
// own input is a terminal) and the answers of the output pane to a program's
// queries (cursor position, device attributes), queued and written to the pty
// master as the terminal takes them. The master is non-blocking, so a full input
// queue is a wait, never a freeze.
//
// Input that is not a terminal (a pipe, a file, /dev/null) never comes here: the
// command reads it itself, as it would alone.
#pragma once

#include "posix/out_queue.h"

#include <cstddef>
#include <string_view>

namespace procscope {

class CommandInput {
public:
    // master is the command's pty master (not owned).
    explicit CommandInput(int master) : out_(master) {}

    // Queues keys for the command's terminal.
    void type(std::string_view keys) { out_.send(keys); }
    // Whether keys wait to be written: poll the master for POLLOUT.
    bool waiting() const { return out_.waiting() > 0; }
    // Whether the queue is too long to take more keys now.
    bool full() const { return out_.waiting() >= queue_limit; }
    // Writes what the terminal takes now. Returns false if the terminal is gone.
    bool write_queued()
    {
        out_.flush();
        return out_.error() == 0;
    }

    static constexpr std::size_t queue_limit = 65536;

private:
    posix::OutQueue out_;
};

} // namespace procscope
