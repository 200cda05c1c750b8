// SPDX-License-Identifier: MIT
// Bytes on their way to a non-blocking descriptor whose reader takes them in its
// own time (a pager reading a log, a terminal taking keys): queued, written as far
// as the reader takes them now, the rest kept, in order, for when it takes more.
// The first failed write ends it: what is queued then is dropped, and so is every
// later byte (a reader that went away takes nothing more).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace posix {

class OutQueue {
public:
    explicit OutQueue(int fd) : fd_(fd) {}

    // Queues the bytes and writes what the descriptor takes now.
    void send(std::string_view bytes);
    // Queues the bytes for the next flush: a writer of many short pieces in a
    // row (a log line for each of a burst of events) makes one write of them,
    // not one each. Past a chunk held, what is queued is written at once.
    void hold(std::string_view bytes);
    // Writes what the descriptor takes now of what is queued.
    void flush();

    // Bytes queued and not yet taken: poll the descriptor for POLLOUT while any are.
    std::size_t waiting() const { return queued_.size() - taken_; }
    // The errno of the write that failed; 0 while none has.
    int error() const { return error_; }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string queued_;
    // How much of queued_ the reader has taken: dropped from its front only now and
    // then, so that a slow reader of a long queue does not make each write move it all.
    std::size_t taken_ = 0;
    int error_ = 0;
};

} // namespace posix
