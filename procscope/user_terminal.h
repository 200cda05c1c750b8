// SPDX-License-Identifier: MIT
// The user's terminal while procscope reads it in the log mode: raw input, so
// that each key goes on to the command's terminal at once (output stays as it
// was), given back as it was at the end.
#pragma once

#include <termios.h>

namespace procscope {

class RawInput {
public:
    // Saves the terminal's modes; raw input only from reapply() on.
    RawInput();
    ~RawInput() { restore(); }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

    // Raw input again, after the user's shell had the terminal meanwhile.
    void reapply();
    void restore();

private:
    termios saved_{};
    bool has_terminal_ = false;
    bool active_ = false;
};

} // namespace procscope
