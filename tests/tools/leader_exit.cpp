// SPDX-License-Identifier: MIT
// A test program whose main thread ends (pthread_exit) while another thread goes
// on: the thread writes "tick N" ten times, a tenth of a second apart. The
// process lives until that thread ends.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

void* ticker(void*)
{
    for (int i = 0; i < 10; ++i) {
        std::printf("tick %d\n", i);
        std::fflush(stdout);
        usleep(100000);
    }
    return nullptr;
}

} // namespace

int main()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ticker, nullptr) != 0)
        return 1;
    pthread_exit(nullptr);
}
