// SPDX-License-Identifier: MIT
// A process of the run the user chose to signal from the split screen, held by
// a pidfd. The pidfd is opened only once the tracker's facts and /proc agree that
// the pid names that very process (its start time is the one the tracker knows),
// so that a signal sent through it reaches that process or nobody: a pid handed
// to another process since is never signalled.
#pragma once

#include "posix/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace procscope {

// The signals the screen offers, in the order it lists them.
struct SignalChoice {
    int number;
    const char* name;    // "SIGTERM"
    const char* meaning; // "ask it to end"
};
std::span<const SignalChoice> signal_choices();

// What the tracker knows of the process to signal.
struct SignalCandidate {
    pid_t pid = 0;
    std::optional<std::uint64_t> start_ticks; // its start, in clock ticks after boot
    bool ended = false;                       // it has ended (a zombie, or gone)
    std::string name;                         // as the screen shows it
};

class SignalTarget {
public:
    // The process, held; or why it is refused: procscope's own processes (the
    // observer self and its front), a process that has ended, one whose start
    // is not known, and a pid that /proc shows with another start (reused).
    struct Opened;
    static Opened open(const SignalCandidate& candidate, pid_t self, pid_t front);

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    // Sends the signal through the pidfd; says what came of it.
    std::string send(int number) const;

private:
    SignalTarget(posix::UniqueFd fd, pid_t pid, std::string name)
        : fd_(std::move(fd)), pid_(pid), name_(std::move(name)) {}

    posix::UniqueFd fd_;
    pid_t pid_;
    std::string name_;
};

struct SignalTarget::Opened {
    std::optional<SignalTarget> target;
    std::string refusal; // why there is none
};

} // namespace procscope
