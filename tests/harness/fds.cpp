#include "fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace harness {

procfs::UniqueFd checked_fd(int fd, const std::string& what)
{
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), what);
    procfs::UniqueFd owned(fd);
    if (fd <= 2) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            throw std::system_error(errno, std::generic_category(), what + ": F_DUPFD_CLOEXEC");
        owned.reset(moved);
    }
    return owned;
}

std::pair<procfs::UniqueFd, procfs::UniqueFd> make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    procfs::UniqueFd read_end(ends[0]);
    procfs::UniqueFd write_end(ends[1]);
    return {checked_fd(read_end.release(), "pipe2"), checked_fd(write_end.release(), "pipe2")};
}

void write_all(int fd, std::string_view data, const std::string& what)
{
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), what);
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

} // namespace harness
