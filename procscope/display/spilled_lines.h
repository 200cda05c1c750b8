// SPDX-License-Identifier: MIT
// The oldest lines of the command's output, which scrolled off the pane past what
// it keeps in memory: plain text in an unlinked temporary file (in TMPDIR, else
// /tmp), written a chunk at a time, so that the whole output can be shown when
// procscope ends however much the command wrote.
#pragma once

#include "posix/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace procscope {

class SpilledLines {
public:
    // Keeps one line (its text, without the newline).
    void add(std::string_view line);
    // Hands every line kept, in order, to out, a chunk at a time; then a line
    // saying how many could not be kept, if any.
    void write_to(const std::function<void(std::string_view)>& out);

    static constexpr std::size_t chunk = 65536;

private:
    void write_buffer();

    posix::UniqueFd file_;
    off_t size_ = 0; // bytes of whole lines in it
    bool failed_ = false;
    std::string buffer_;
    std::size_t buffered_lines_ = 0; // in buffer_
    std::size_t lost_ = 0;           // lines that could not be kept
};

} // namespace procscope
