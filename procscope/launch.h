// SPDX-License-Identifier: MIT
// Starting the command: a child on the command's terminal, in a process group of
// its own in the foreground, that waits until procscope has set up its watch
// (release), then runs the program. Whether the program could be run comes back
// through a pipe that closes on exec: empty means it runs, an errno that it could
// not.
//
// The command inherits from procscope's caller what it would inherit alone: its
// standard input (unless that is a terminal: then it reads its own terminal,
// where procscope types the keys), the descriptors from 3 up, the descriptor
// limit, the signal mask and the signals ignored. Its standard output and error
// are its terminal, which procscope reads.
#pragma once

#include "posix/argv.h"
#include "posix/unique_fd.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace procscope {

// procscope's exit status for a command whose exec failed with exec_error, as
// env(1) and timeout(1) give it: 127 when no such file was found, 126 when one
// was but could not be run (not executable, a folder, busy being written, ...).
int exec_failure_status(int exec_error);
// What procscope says of it: "cannot run PROGRAM: REASON" (program as quoted for
// the user), and where the name looks like a log file's, that --log takes its
// file joined with '=' (as in `procscope --log out.log cmd`, which runs out.log).
std::string exec_failure_message(const std::string& program, int exec_error);

// What procscope's caller gave it, for the command: taken as procscope starts,
// before it changes any of it.
struct Inheritance {
    sigset_t mask{};              // the signal mask
    sigset_t ignored{};           // those of the signals procscope ignores that the caller ignored
    rlimit open_files{};          // the descriptor limit, which procscope raises for itself
    std::vector<int> descriptors; // the open descriptors from 3 up
    bool input_is_terminal = false;
    // Standard input when it is no terminal, set aside for the command (none when
    // it was closed); procscope's own standard input is then the terminal of its
    // standard output, for the keys, as a pager's is, or /dev/null.
    posix::UniqueFd input;

    // This process's now; closed says which standard streams were closed, and
    // keys whether procscope wants keys from the user's terminal.
    static Inheritance take(const std::array<bool, 3>& closed, bool keys);
    // Closes in this process the descriptors from 3 up and the input set aside,
    // which it has no use for: a pipe's end held here would keep its other end
    // from seeing it closed.
    void let_go();
};

class Launch {
public:
    // terminal is the slave of the command's pty; terminal_type, where given,
    // is the command's TERM, in place of the one procscope was given.
    Launch(const posix::Argv& argv, int terminal, const Inheritance& inherited,
           const std::optional<std::string>& terminal_type = std::nullopt);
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
    // What came of the exec, waiting for it at most timeout (it is known the
    // moment the exec comes out, so a report that the program runs means it is
    // known, or about to be).
    Outcome outcome_within(std::chrono::milliseconds timeout);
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
