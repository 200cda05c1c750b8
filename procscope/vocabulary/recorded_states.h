// SPDX-License-Identifier: MIT
// The states a recording gives its processes (`procscope --record`): the key a
// state slice carries in `args.state`, and the words procscope-picture's legend
// gives it. The recorder writes these keys and the picture reads them back, so
// both take them from this one table. A key is part of the file format
// (docs/trace-format.md): changing one changes what every recording already
// made means.
//
// The standard library only, and no source file: the picture tool includes it
// and links nothing of the observer. Which activity of a process becomes which
// state is the recorder's to say (recorded_state in display/recorder.h); how a
// state is drawn is the picture's.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace procscope::recorded {

// The version of the file's layout, written as `otherData.format`. A file
// without one is version 1: instants written "i", and the main thread's life as
// a thread slice of its own beside the process slice. procscope-picture reads
// both, and refuses a version newer than this one.
inline constexpr int format_version = 2;

enum class State { Running, Paused, Waiting, Sleeping, Locked, Polling, Blocked, Stopped, Zombie, Unknown, Gone };

struct StateWords {
    State state;
    std::string_view key;    // in the file
    std::string_view legend; // the picture's legend entry
};

// Every state, in the order of the enum and of the picture's legend.
inline constexpr StateWords states[] = {
    {State::Running, "running", "running"},
    {State::Paused, "paused", "paused, reading input"},
    {State::Waiting, "waiting", "waiting for a child"},
    {State::Sleeping, "sleeping", "sleeping"},
    {State::Locked, "locked", "waiting on a lock or a thread join"},
    {State::Polling, "polling", "waiting for input or events"},
    {State::Blocked, "blocked", "blocked in another call"},
    {State::Stopped, "stopped", "stopped"},
    {State::Zombie, "zombie", "zombie: ended, not yet reaped"},
    // Asleep in a call procscope may not read (another user's process), or
    // between an end and a reaping found only later by a look at /proc.
    {State::Unknown, "unknown", "not known (a call procscope may not read, or a reaping found later)"},
    // Caught in its last moment (state X), neither alive nor a zombie.
    {State::Gone, "gone", "gone (its last moment)"},
};

constexpr bool indexed_by_state()
{
    for (std::size_t i = 0; i < std::size(states); ++i) {
        if (states[i].state != static_cast<State>(i))
            return false;
    }
    return true;
}
static_assert(indexed_by_state(), "states[] must list the states in the order of the enum");

constexpr const StateWords& words_of(State state)
{
    return states[static_cast<std::size_t>(state)];
}

constexpr std::string_view key_of(State state)
{
    return words_of(state).key;
}

// The state a key of the file names; nothing for a key this table does not have.
constexpr std::optional<State> state_of_key(std::string_view key)
{
    for (const StateWords& words : states) {
        if (words.key == key)
            return words.state;
    }
    return std::nullopt;
}

} // namespace procscope::recorded
