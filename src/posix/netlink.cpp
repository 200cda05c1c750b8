// SPDX-License-Identifier: MIT
#include "posix/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace posix {

UniqueFd open_netlink(int type, int protocol, std::uint32_t groups, std::size_t receive_buffer,
                      NetlinkFailure& failure)
{
    UniqueFd socket(::socket(AF_NETLINK, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!socket) {
        failure = {"socket", errno};
        return socket;
    }
    sockaddr_nl address{};
    // nl_pid stays 0, which lets the kernel choose the socket's address.
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before the return closes the socket, since a close may change it.
        failure = {"bind", errno};
        return UniqueFd();
    }
    const int size = static_cast<int>(receive_buffer);
    // Forcing the size takes CAP_NET_ADMIN. Without it the plain option is tried, which the kernel
    // caps at its system limit; a smaller queue is accepted without a word.
    if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return socket;
}

// The count is clamped before buffers_ is sized from it, which relies on the order the members are
// declared in. The headers point into this object's own arrays, so it cannot be copied, and they
// are set up once for every read.
DatagramBatch::DatagramBatch(std::size_t count, std::size_t size)
    : count_(std::min(count, most)), size_(size), buffers_(count_ * size)
{
    for (std::size_t i = 0; i < count_; ++i) {
        vectors_[i] = {buffers_.data() + i * size_, size_};
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
}

int DatagramBatch::drain(int fd, const std::function<void(std::span<const char> datagram, bool cut)>& take)
{
    int overflows = 0;
    for (;;) {
        const int got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(count_), MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == EINTR)
            continue;
        // The kernel reports an overflow once, and the datagrams that did fit are still queued, so
        // reading goes on.
        if (got < 0 && errno == ENOBUFS) {
            ++overflows;
            continue;
        }
        // An empty queue (EAGAIN) ends the loop, and so does any other error.
        if (got <= 0)
            return overflows;
        // The spans point into buffers the next recvmmsg overwrites, so take must copy what it
        // wants to keep.
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
            take({buffers_.data() + i * size_, std::min<std::size_t>(headers_[i].msg_len, size_)},
                 (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0);
    }
}

} // namespace posix
