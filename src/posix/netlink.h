// SPDX-License-Identifier: MIT
// A netlink socket to listen on: made, bound to the groups asked for, and given a
// large receive queue, so that a burst of messages read a moment later loses
// nothing. The process-event connector and the kernel's records of ends each
// listen on one.
#pragma once

#include "posix/unique_fd.h"

#include <cstddef>
#include <cstdint>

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

} // namespace posix
