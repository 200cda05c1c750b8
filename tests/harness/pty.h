// SPDX-License-Identifier: MIT
// A pseudo-terminal for a demo run, with echo and output post-processing turned
// off, so that what is read from the master is exactly what the demo wrote.
#pragma once

#include "posix/pty.h"

namespace harness {

// The harness keeps the slave open for the whole run: it keeps the terminal from
// hanging up while the run's processes come and go, and it lets the harness ask
// how much typed input is still unread.
using Pty = posix::Pty;

// Opens a pty whose slave is not anyone's controlling terminal: a demo's processes
// then read and write it without job control, as a shell's foreground job would.
Pty open_pty();

// Bytes typed at the terminal that no process has read yet.
int unread_input(const Pty& pty);

} // namespace harness
