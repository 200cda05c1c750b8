// SPDX-License-Identifier: MIT
// A /proc file of one process that is read again and again (on every sample),
// kept open between reads where the descriptor budget allows.
#pragma once

#include "posix/unique_fd.h"

#include <cstddef>
#include <string>

namespace procfs {

// How many /proc files may stay open at once. Past the budget a file is opened for
// each read instead, so that a large run cannot use up the descriptors procscope
// needs for anything else.
class FdBudget {
public:
    explicit FdBudget(std::size_t limit) : limit_(limit) {}
    FdBudget(const FdBudget&) = delete;
    FdBudget& operator=(const FdBudget&) = delete;

    bool take();
    void give_back();
    std::size_t in_use() const { return used_; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
};

enum class ReadResult {
    Ok,
    Gone,       // the process no longer exists
    Unreadable, // it may, but the file cannot be read now (no descriptor left, no permission)
};

class ProcFile {
public:
    ProcFile(std::string path, FdBudget& budget) : path_(std::move(path)), budget_(&budget) {}
    ProcFile(ProcFile&& other) noexcept = default;
    ProcFile& operator=(ProcFile&& other) noexcept;
    ProcFile(const ProcFile&) = delete;
    ProcFile& operator=(const ProcFile&) = delete;
    ~ProcFile();

    // Reads the whole file into text with one pread (more only when it does not
    // fit in what text already holds, which then grows).
    ReadResult read(std::string& text);

private:
    ReadResult read_open(int fd, std::string& text);
    void close();

    std::string path_;
    FdBudget* budget_;
    posix::UniqueFd fd_;
};

} // namespace procfs
