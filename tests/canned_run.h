// SPDX-License-Identifier: MIT
// A tracker fed a fixed run, for tests of what procscope draws and says from the
// tracker's facts: the command (1001 demo, watched by procscope as 1000) started
// at t0, then events at times after t0, applied in the order of those times (a
// table of cases may list them by process).
#pragma once

#include "tracker.h"

#include <sys/types.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace canned {

inline constexpr pid_t self = 1000;
inline constexpr pid_t root = 1001;

using Events = std::vector<std::pair<procscope::Clock::duration, procscope::EventData>>;

struct CannedRun {
    procscope::Clock::time_point t0 = procscope::Clock::now();
    procscope::Tracker tracker{self};

    CannedRun()
    {
        std::vector<procscope::Change> changes;
        tracker.started(root, "demo", t0, changes);
    }
    void feed(Events events)
    {
        std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [at, what] : events) {
            std::vector<procscope::Change> changes;
            tracker.apply({t0 + at, what}, changes);
        }
    }
};

} // namespace canned
