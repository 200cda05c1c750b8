// SPDX-License-Identifier: MIT
// A test program: one process whose THREADS threads each make and join ROUNDS
// short-lived threads, one after another. The process never forks.
//
//   thread_storm THREADS ROUNDS
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long rounds = 0;

void* nothing(void*)
{
    return nullptr;
}

void* storm(void*)
{
    for (long i = 0; i < rounds; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, nothing, nullptr) != 0) {
            std::fputs("thread_storm: pthread_create failed\n", stderr);
            std::exit(1);
        }
        pthread_join(thread, nullptr);
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: thread_storm THREADS ROUNDS\n", stderr);
        return 2;
    }
    const long threads = std::strtol(argv[1], nullptr, 10);
    rounds = std::strtol(argv[2], nullptr, 10);
    std::vector<pthread_t> stormers(static_cast<std::size_t>(threads));
    for (auto& thread : stormers) {
        if (pthread_create(&thread, nullptr, storm, nullptr) != 0) {
            std::fputs("thread_storm: pthread_create failed\n", stderr);
            return 1;
        }
    }
    for (auto& thread : stormers)
        pthread_join(thread, nullptr);
    return 0;
}
