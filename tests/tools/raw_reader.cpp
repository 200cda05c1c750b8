// A test program that reads its terminal in raw mode, a byte at a time, until a
// read returns end of file (0) or fails, the way a full-screen program reads its
// keys; it takes no notice of Ctrl-D, which in raw mode is a byte like any other.
#include <termios.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    termios modes{};
    if (tcgetattr(STDIN_FILENO, &modes) != 0) {
        std::perror("raw_reader: tcgetattr");
        return 2;
    }
    modes.c_lflag &= ~(ICANON | ECHO);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
        std::perror("raw_reader: tcsetattr");
        return 2;
    }
    long bytes = 0;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1)
        ++bytes;
    std::printf("raw_reader: end of input after %ld bytes\n", bytes);
    return 0;
}
