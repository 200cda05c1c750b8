#include "command_input.h"

#include "posix/io.h"
#include "procfs.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <utility>

namespace procscope {

CommandInput::CommandInput(int master, int slave) : master_(master), slave_(slave)
{
    char name[128];
    if (ptsname_r(master, name, sizeof name) == 0)
        terminal_name_ = name;
}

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
    if (wrote > 0)
        last_write_ = std::chrono::steady_clock::now();
    return true;
}

void CommandInput::end_before_start()
{
    ended_ = true;
    termios modes{};
    if (tcgetattr(slave_, &modes) != 0 || !(modes.c_lflag & ICANON))
        return;
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    reads_return_at_once_ = tcsetattr(slave_, TCSANOW, &modes) == 0;
}

void CommandInput::leave_reads_at_once(termios& modes)
{
    if (!std::exchange(reads_return_at_once_, false))
        return;
    // Still as end_before_start left it: a reader that waits in it polls, and
    // line mode gives it a true end of file. A program that set modes of its
    // own keeps them.
    if ((modes.c_lflag & ICANON) || modes.c_cc[VMIN] != 0 || modes.c_cc[VTIME] != 0)
        return;
    modes.c_lflag |= ICANON;
    if (tcsetattr(slave_, TCSANOW, &modes) != 0)
        modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
}

bool CommandInput::reads_this_terminal(pid_t pid) const
{
    char target[128];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == terminal_name_;
}

std::vector<CommandInput::Reader> CommandInput::readers_among(std::span<const pid_t> pids)
{
    std::vector<Reader> readers;
    for (const pid_t pid : pids) {
        const auto stat = procfs::read_stat(pid);
        const auto activity = stat ? procfs::read_activity(*stat) : procfs::Activity::Gone;
        if (activity == procfs::Activity::Paused || activity == procfs::Activity::Polling)
            readers.push_back({pid, activity == procfs::Activity::Polling});
    }
    return readers;
}

std::vector<pid_t> CommandInput::recent_readers() const
{
    std::vector<pid_t> pids;
    for (const auto& reader : recent_readers_)
        pids.push_back(reader.pid);
    return pids;
}

void CommandInput::keep_ended(std::span<const Reader> readers)
{
    recent_readers_.clear();
    if (!ended_ || !queued_.empty())
        return; // what was typed before the end goes first
    for (const auto& reader : readers) {
        if (reads_this_terminal(reader.pid))
            recent_readers_.push_back(reader);
    }
    termios modes{};
    int unread = 0;
    if (tcgetattr(slave_, &modes) != 0 || ioctl(slave_, FIONREAD, &unread) != 0 || unread > 0)
        return; // a reader has input to take yet
    // No line is waiting: only end-of-file characters can be, left by a reader
    // that went away. The first time, there may be a line typed without its
    // newline, which the first end of file hands over as it is; and what was
    // written to the master a moment ago may not have reached the line
    // discipline yet (it goes through the terminal's buffer), so that too waits.
    const bool settled = std::chrono::steady_clock::now() - last_write_ > std::chrono::milliseconds(50);
    if (ends_sent_ && settled)
        tcflush(slave_, TCIFLUSH);
    if (recent_readers_.empty())
        return;
    leave_reads_at_once(modes);
    const char end_of_file = static_cast<char>(modes.c_cc[VEOF]);
    if (!(modes.c_lflag & ICANON)) {
        if (!std::exchange(raw_end_sent_, true)) {
            queued_.assign(recent_readers_.size(), end_of_file); // a Ctrl-D each, as if typed
            write_queued();
            return;
        }
        // The Ctrl-D may still be on its way to the line discipline: in line
        // mode it would arrive as an end of file, not as the byte it was.
        if (!settled)
            return;
        modes.c_lflag |= ICANON;
        if (tcsetattr(slave_, TCSANOW, &modes) != 0)
            return;
        raw_end_sent_ = false;
        for (const auto& reader : recent_readers_)
            queued_ += reader.polling ? end_of_file : '\n';
    } else {
        queued_.assign(recent_readers_.size(), end_of_file);
    }
    ends_sent_ = true;
    write_queued();
}

} // namespace procscope
