// SPDX-License-Identifier: MIT
// A netlink socket to listen on: made, bound to the groups asked for, and given a
// large receive queue, so that a burst of messages read a moment later loses
// nothing. The process-event connector and the kernel's records of ends each
// listen on one.
#pragma once

#include "posix/unique_fd.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace posix {

// Which call failed, and its errno.
struct NetlinkFailure {
    const char* call = "";
    int error = 0;
};

// A non-blocking, close-on-exec socket of type (SOCK_DGRAM or SOCK_RAW) and
// protocol, bound to groups, its queue receive_buffer bytes (forced past the
// system's limit where the caller may); none where the socket or its bind
// failed, with failure saying which.
UniqueFd open_netlink(int type, int protocol, std::uint32_t groups, std::size_t receive_buffer,
                      NetlinkFailure& failure);

// Datagrams read many to a call (recvmmsg): a burst of thousands of small
// messages, as a fork storm brings, costs a call for each `count` of them
// rather than one each. A datagram longer than `size` is cut to it, and says so.
// The buffers are kept under 64 KiB in all, no more than one read took before.
class DatagramBatch {
public:
    static constexpr std::size_t most = 64;

    // count datagrams (at most `most`) of size bytes each.
    DatagramBatch(std::size_t count, std::size_t size);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Reads every datagram queued on fd now, without waiting, handing each to
    // take with whether it was cut. Returns how many times the queue was found to
    // have overflowed (ENOBUFS: some datagrams were dropped before they were read).
    int drain(int fd, const std::function<void(std::span<const char> datagram, bool cut)>& take);

private:
    std::size_t count_;
    std::size_t size_;
    std::vector<char> buffers_; // count_ datagrams of size_ bytes each
    std::array<iovec, most> vectors_{};
    std::array<mmsghdr, most> headers_{};
};

} // namespace posix
