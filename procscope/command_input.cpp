// SPDX-License-Identifier: MIT
#include "command_input.h"

#include "posix/io.h"

namespace procscope {

// Queues keys and writes at once what the terminal takes; a partial write, say 3 of 10 bytes,
// leaves the other 7 queued in order.
void CommandInput::type(std::string_view keys)
{
    queued_.append(keys);
    write_queued();
}

bool CommandInput::write_queued()
{
    if (queued_.empty())
        return true;
    const long wrote = posix::write_some(master_, queued_);
    if (wrote < 0)
        return false;
    queued_.erase(0, static_cast<std::size_t>(wrote));
    return true;
}

} // namespace procscope
