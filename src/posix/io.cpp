// SPDX-License-Identifier: MIT
#include "posix/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace posix {

int write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        // Data is never empty here, so a write that takes nothing would repeat forever; it is
        // reported as an error instead.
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
        // A full pipe or terminal is no failure: what was written so far, perhaps 0, is returned.
        // On any other error the negative errno replaces that count.
        if (wrote < 0)
            return errno == EAGAIN ? static_cast<long>(done) : -errno;
        if (wrote == 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    return static_cast<long>(done);
}

UniqueFd nonblocking_copy(int fd)
{
    // A regular file never blocks a write, and opened again it would not share
    // the offset that others sharing fd have moved on.
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    const int mode = fcntl(fd, F_GETFL);
    // The new open asks for the access fd already has, or for writing where its flags cannot be
    // read.
    const int access = mode >= 0 ? (mode & O_ACCMODE) : O_WRONLY;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // A new open file starts with flags of its own, so O_APPEND has to be carried over. O_NOCTTY
    // keeps a terminal opened here from becoming the controlling one.
    UniqueFd copy(::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (mode >= 0 ? mode & O_APPEND : 0)));
    if (copy)
        return copy;
    // The duplicate shares its open file with fd, so the flag set below reaches everyone using it.
    // The 3 keeps the copy's number clear of the standard descriptors.
    copy.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (copy && mode >= 0)
        fcntl(copy.get(), F_SETFL, mode | O_NONBLOCK);
    return copy;
}

std::array<bool, 3> open_missing_standard_fds()
{
    std::array<bool, 3> missing{};
    // Going upwards is what makes fd the lowest free number: with 0 and 2 closed, 0 is filled
    // first, so the next open gives 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        missing[static_cast<std::size_t>(fd)] = true;
        // open takes the lowest free number, which is fd itself.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
    return missing;
}

void replace_with_dev_null(int fd)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // On failure fd stays as it was, and the caller is not told.
    if (null < 0)
        return;
    // dup2 does not pass on close-on-exec, so fd stays open across an exec.
    dup2(null, fd);
    ::close(null);
}

std::vector<int> open_descriptors(int from)
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // The listing includes the descriptor opendir made, which closedir is about to close.
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." have no digits to parse and are dropped here.
        if (end != entry->d_name && *end == '\0' && fd >= from && fd != own)
            fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    // readdir promises no order.
    std::sort(fds.begin(), fds.end());
    return fds;
}

} // namespace posix
