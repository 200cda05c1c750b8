// The way into the command's terminal: what the user types, queued and written
// to the pty master as the terminal takes it (the master is non-blocking, so a
// full input queue is a wait, never a freeze), and, once procscope's own input
// has ended, the end of input given to every read of the terminal.
//
// In canonical (line) mode an end-of-file character (VEOF) ends one read at once,
// as Ctrl-D does. Such characters cannot be counted once queued (FIONREAD leaves
// them out), and any left over when a program switches the terminal to raw mode
// would reach it as NUL bytes, keys nobody typed. So they are given only to
// readers seen waiting on the terminal, one each, after flushing any left over,
// and looked for again a moment later while a program goes on reading: the queue
// never fills, and nothing is left in it.
//
// Raw mode has no end of file. A reader in raw mode gets a Ctrl-D byte first, as
// if typed, which line editors (readline, Python, bash) take as the end of input.
// If it reads on, the terminal is put back in line mode (only ICANON changes),
// and from then on every read ends with end of file; a read begun in raw mode,
// which waits for a byte whatever the mode, is ended with an empty line.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

class CommandInput {
public:
    // master and slave are the two ends of the command's pty (not owned).
    CommandInput(int master, int slave);

    // Queues keys for the command's terminal.
    void type(std::string_view keys);
    // Whether keys wait to be written: poll the master for POLLOUT.
    bool waiting() const { return !queued_.empty(); }
    // Whether the queue is too long to take more keys now.
    bool full() const { return queued_.size() >= queue_limit; }
    // Writes what the terminal takes now. Returns false if the terminal is gone.
    bool write_queued();

    // procscope's own input has ended.
    void end() { ended_ = true; }
    // procscope's input ended before the command started (input from /dev/null,
    // or a pipe already closed): the terminal is set so that every read returns
    // at once with nothing (non-canonical, VMIN and VTIME 0), as a read of
    // /dev/null does, with no reader to wait for. Once a reader is seen waiting
    // all the same (in poll or select, or one that set modes of its own), the
    // terminal goes back to line mode and the ends are given one by one.
    void end_before_start();
    bool ended() const { return ended_; }
    // A process of the run waiting for input on its standard input: blocked in a
    // read of it, or in poll, select or the like.
    struct Reader {
        pid_t pid = 0;
        bool polling = false;
    };
    // Gives the end of input to those of these readers that read this terminal.
    void keep_ended(std::span<const Reader> readers);
    // The readers given an end of file last: looked at again soon, since a
    // program that reads in a loop reads again at once.
    std::vector<pid_t> recent_readers() const;
    bool had_readers() const { return !recent_readers_.empty(); }

    // Which of pids wait for input now, as /proc shows them.
    static std::vector<Reader> readers_among(std::span<const pid_t> pids);

    static constexpr std::size_t queue_limit = 65536;

private:
    bool reads_this_terminal(pid_t pid) const;
    // Leaves the mode end_before_start set, if it is still on.
    void leave_reads_at_once(termios& modes);

    int master_;
    int slave_;
    std::string terminal_name_; // /dev/pts/N
    std::string queued_;
    bool ended_ = false;
    bool ends_sent_ = false;    // end-of-file characters were written
    bool raw_end_sent_ = false; // a Ctrl-D was written to a raw-mode reader
    bool reads_return_at_once_ = false; // the mode end_before_start sets is on
    std::vector<Reader> recent_readers_;
    std::chrono::steady_clock::time_point last_write_{}; // of anything to the master
};

} // namespace procscope
