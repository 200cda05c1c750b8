// SPDX-License-Identifier: MIT
// procscope's own job control. Its front process is the one the user's shell
// started and waits for: the shell stops it (Ctrl-Z), continues it (fg) or sends
// it to the background (bg) as any job. The observer follows the front's state
// from /proc: while the front is stopped nothing may be read from or drawn on the
// user's terminal, and while it is in the background the terminal is the shell's.
#pragma once

#include "procfs/proc_file.h"

#include <sys/types.h>

#include <string>

namespace procscope {

class FrontWatch {
public:
    // user_terminal: procscope's standard input is the user's terminal, the only
    // one on which a job can be sent to the background.
    FrontWatch(pid_t front, bool user_terminal);
    pid_t pid() const { return front_; }

    // What changed since the last look.
    enum class Turn {
        None,       // nothing
        Stopped,    // the front was stopped
        Background, // the front's job was sent to the background
        Back,       // the front goes on in the foreground after either
    };
    Turn look();
    // Looks, and says whether keys may be read now (the front runs in the foreground).
    bool allows_keys();

    bool stopped() const { return stopped_; }
    bool away() const { return away_; }
    bool hidden() const { return stopped_ || away_; }

    // The front has died: nobody waits for procscope, and there is nothing more to follow.
    void gone();
    bool is_gone() const { return gone_; }

private:
    struct State {
        bool stopped = false;
        bool foreground = true;
    };
    State read_state();

    pid_t front_;
    bool user_terminal_;
    procfs::FdBudget budget_{1};
    procfs::ProcFile stat_;
    std::string text_;
    bool stopped_ = false;
    bool away_ = false;
    bool gone_ = false;
};

} // namespace procscope
