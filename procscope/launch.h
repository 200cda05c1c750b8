// Starting the command: a child on the command's terminal, in a process group of
// its own in the foreground, that waits until procscope has set up its watch
// (release), then runs the program. Whether the program could be run comes back
// through a pipe that closes on exec: empty means it runs, an errno that it could
// not.
#pragma once

#include "posix/argv.h"
#include "posix/unique_fd.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace procscope {

class Launch {
public:
    // terminal is the slave of the command's pty; mask the signal mask it starts with.
    Launch(const posix::Argv& argv, int terminal, const sigset_t& mask);
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t pid() const { return pid_; }
    // Lets the child go on to run the program.
    void release();
    // When it was let go: the start of the command's life as the run sees it.
    std::chrono::steady_clock::time_point released_at() const { return released_at_; }

    enum class Outcome { Pending, Running, Failed };
    // What came of the exec so far; never blocks.
    Outcome outcome();
    // What came of it when last asked.
    Outcome known_outcome() const { return outcome_; }
    // The errno of the failed exec.
    int error() const { return error_; }
    // Readable once the outcome is known; -1 after that.
    int fd() const { return outcome_ == Outcome::Pending ? result_.get() : -1; }

private:
    pid_t pid_ = -1;
    posix::UniqueFd go_;
    posix::UniqueFd result_;
    Outcome outcome_ = Outcome::Pending;
    int error_ = 0;
    std::chrono::steady_clock::time_point released_at_{};
};

} // namespace procscope
