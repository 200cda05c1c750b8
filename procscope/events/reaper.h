// SPDX-License-Identifier: MIT
// procscope reaps its own children: the command, and every orphan of the run it
// took over as the run's child subreaper. A source that does not trace the run
// (whose waits would do it) reaps them with this.
#pragma once

#include "event.h"
#include "source.h"

#include <span>
#include <vector>

namespace procscope {

// Reaps up to limit of procscope's ended children, each as a ProcessReaped;
// More when the limit was reached. The children in `ended` (known to have
// ended, from a report) are waited for first, each by its pid: a wait for any
// child walks all of procscope's children, and a run that leaves hundreds of
// orphans to procscope would make each reaping cost as many looks.
Pending reap_children(pid_t self, std::vector<Event>& out, std::size_t limit, std::span<const pid_t> ended = {});

} // namespace procscope
