// SPDX-License-Identifier: MIT
// A test program that waits in poll for its standard input to be readable, as an
// event loop does, then reads it once and says what the read returned: 0 at end
// of input.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 30000);
    if (ready != 1) {
        std::printf("poll_reader: poll returned %d\n", ready);
        return 1;
    }
    char buffer[64];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    std::printf("poll_reader: ready, read returned %zd\n", got);
    return 0;
}
