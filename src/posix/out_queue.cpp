// SPDX-License-Identifier: MIT
#include "posix/out_queue.h"

#include "posix/io.h"

namespace posix {
namespace {

constexpr std::size_t compact_above = 1 << 16; // taken bytes kept at the front at most (about)
constexpr std::size_t hold_at_most = 1 << 16;   // bytes held for the next flush before they are written

} // namespace

void OutQueue::send(std::string_view bytes)
{
    if (error_ != 0 || bytes.empty())
        return;
    queued_.append(bytes);
    flush();
}

void OutQueue::hold(std::string_view bytes)
{
    if (error_ != 0 || bytes.empty())
        return;
    queued_.append(bytes);
    if (waiting() >= hold_at_most)
        flush();
}

void OutQueue::flush()
{
    if (error_ != 0 || waiting() == 0)
        return;
    const long wrote = write_some(fd_, std::string_view(queued_).substr(taken_));
    if (wrote < 0) {
        error_ = static_cast<int>(-wrote);
        queued_.clear();
        taken_ = 0;
        return;
    }
    taken_ += static_cast<std::size_t>(wrote);
    if (taken_ == queued_.size()) {
        queued_.clear();
        taken_ = 0;
    } else if (taken_ > compact_above && taken_ > queued_.size() / 2) {
        queued_.erase(0, taken_);
        taken_ = 0;
    }
}

} // namespace posix
