// SPDX-License-Identifier: MIT
#include "posix/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>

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
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure = {"bind", errno};
        return UniqueFd();
    }
    const int size = static_cast<int>(receive_buffer);
    if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return socket;
}

} // namespace posix
