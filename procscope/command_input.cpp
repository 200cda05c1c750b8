#include "command_input.h"

#include "posix/io.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace procscope {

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

void CommandInput::end()
{
    if (ended_)
        return;
    ended_ = true;
    keep_ended();
}

void CommandInput::keep_ended()
{
    if (!ended_ || !queued_.empty())
        return; // what was typed before the end goes first
    termios modes{};
    int unread = 0;
    if (tcgetattr(slave_, &modes) != 0 || ioctl(slave_, FIONREAD, &unread) != 0 || unread > 0)
        return;
    const char end_of_file = static_cast<char>(modes.c_cc[VEOF]);
    if (modes.c_lflag & ICANON) {
        // No line is waiting: only end-of-file characters can be, and a fresh
        // batch replaces them.
        // The first batch goes after whatever was typed last, so that a line left
        // without its newline is still read.
        raw_end_pending_ = false;
        raw_ends_taken_ = 0;
        if (canonical_ends_sent_)
            tcflush(slave_, TCIFLUSH);
        canonical_ends_sent_ = true;
        queued_.assign(canonical_ends, end_of_file);
    } else {
        if (raw_end_pending_)
            ++raw_ends_taken_; // the last one was read, and the reader goes on
        raw_end_pending_ = true;
        queued_.assign(1, end_of_file);
    }
    write_queued();
}

} // namespace procscope
