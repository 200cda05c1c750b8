// SPDX-License-Identifier: MIT
// A test program that waits in select for its standard input to be readable,
// as an older event loop does, then reads it once and says what the read
// returned: 0 at end of input.
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval limit{30, 0};
    const int ready = select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &limit);
    if (ready != 1) {
        std::printf("select_reader: select returned %d\n", ready);
        return 1;
    }
    char buffer[64];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    std::printf("select_reader: ready, read returned %zd\n", got);
    return 0;
}
