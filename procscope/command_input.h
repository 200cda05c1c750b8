// The way into the command's terminal: what the user types, queued and written
// to the pty master as the terminal takes it (the master is non-blocking, so a
// full input queue is a wait, never a freeze), and, once procscope's own input
// has ended, the end of input kept there for every later read.
//
// In canonical mode each queued end-of-file character (VEOF) ends one read, as
// Ctrl-D does. A queue of them cannot be counted (FIONREAD leaves them out), so
// once the terminal holds no unread line the old ones are flushed and a fixed
// number written again, at each tick: the queue never fills. A program that reads
// its terminal in raw mode gets one Ctrl-D byte whenever it has read the last,
// which line editors (readline, Python's prompt, bash) take as the end of input;
// one that keeps reading on regardless has its terminal hung up after a while,
// which ends any read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace procscope {

class CommandInput {
public:
    // master and slave are the two ends of the command's pty (not owned).
    CommandInput(int master, int slave) : master_(master), slave_(slave) {}

    // Queues keys for the command's terminal.
    void type(std::string_view keys);
    // Whether keys wait to be written: poll the master for POLLOUT.
    bool waiting() const { return !queued_.empty(); }
    // Whether the queue is too long to take more keys now.
    bool full() const { return queued_.size() >= queue_limit; }
    // Writes what the terminal takes now. Returns false if the terminal is gone.
    bool write_queued();

    // procscope's own input has ended.
    void end();
    bool ended() const { return ended_; }
    // Keeps the command's input ended; call at each tick once it has.
    void keep_ended();
    // A raw-mode reader took no notice of the end: its terminal should be hung up.
    bool hang_up_due() const { return raw_ends_taken_ >= raw_ends_before_hang_up; }

    static constexpr std::size_t queue_limit = 65536;
    static constexpr std::size_t canonical_ends = 64;
    static constexpr int raw_ends_before_hang_up = 20;

private:
    int master_;
    int slave_;
    std::string queued_;
    bool ended_ = false;
    bool canonical_ends_sent_ = false;
    bool raw_end_pending_ = false; // a Ctrl-D written in raw mode, not yet seen read
    int raw_ends_taken_ = 0;
};

} // namespace procscope
