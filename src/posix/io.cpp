#include "posix/io.h"

#include <unistd.h>

#include <cerrno>

namespace posix {

int write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        if (wrote == 0)
            return EIO;
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return 0;
}

long write_some(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno == EAGAIN ? static_cast<long>(done) : -errno;
        if (wrote == 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    return static_cast<long>(done);
}

} // namespace posix
