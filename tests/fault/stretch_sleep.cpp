// SPDX-License-Identifier: MIT
// Preload library for the tests: the first call to sleep() in a process sleeps
// STRETCH_SLEEP_SECONDS more than asked, so that one thread of a thread demo is
// held after the others have ended. It links against the C library only.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

using SleepFunction = unsigned (*)(unsigned);

std::atomic<bool> stretched{false};

} // namespace

extern "C" unsigned sleep(unsigned seconds)
{
    static const auto real_sleep = reinterpret_cast<SleepFunction>(dlsym(RTLD_NEXT, "sleep"));
    const char* extra = getenv("STRETCH_SLEEP_SECONDS");
    if (extra != nullptr && !stretched.exchange(true))
        seconds += static_cast<unsigned>(strtoul(extra, nullptr, 10));
    return real_sleep(seconds);
}
