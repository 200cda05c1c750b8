// SPDX-License-Identifier: MIT
// A test program that behaves as a full-screen program does: it takes the
// terminal's alternate screen, reads its keys in raw mode, and writes the name of
// each function key it recognises (F1 to F4 and F10 as xterm sends them). F10
// quits it, as F10 quits htop: it leaves the alternate screen and ends with 0.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main()
{
    termios modes{};
    if (tcgetattr(STDIN_FILENO, &modes) != 0) {
        std::perror("key_reader: tcgetattr");
        return 2;
    }
    termios raw = modes;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::printf("\x1b[?1049h\x1b[Hkey_reader: ready\r\n");
    std::fflush(stdout);
    const struct {
        const char* sequence;
        const char* name;
    } keys[] = {{"\x1bOP", "F1"}, {"\x1bOQ", "F2"}, {"\x1bOR", "F3"}, {"\x1bOS", "F4"}, {"\x1b[21~", "F10"}};
    std::string pending;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        pending += c;
        for (const auto& key : keys) {
            if (!pending.ends_with(key.sequence))
                continue;
            pending.clear();
            if (std::strcmp(key.name, "F10") == 0) {
                tcsetattr(STDIN_FILENO, TCSANOW, &modes);
                std::printf("\x1b[?1049lkey_reader: F10, quitting\n");
                return 0;
            }
            std::printf("key_reader: got %s\r\n", key.name);
            std::fflush(stdout);
        }
        if (c == 0x1d) {
            std::printf("key_reader: got Ctrl-]\r\n");
            std::fflush(stdout);
        }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    std::printf("\x1b[?1049lkey_reader: end of input\n");
    return 1;
}
