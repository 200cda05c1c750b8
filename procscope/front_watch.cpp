// SPDX-License-Identifier: MIT
#include "front_watch.h"

#include "procfs/procfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace procscope {

FrontWatch::FrontWatch(pid_t front, bool user_terminal)
    : front_(front), user_terminal_(user_terminal), stat_(procfs::process_path(front, "stat"), budget_)
{
}

FrontWatch::State FrontWatch::read_state()
{
    // A stat that cannot be read or parsed gives the State defaults, running and in the
    // foreground, so a failed read hides nothing.
    if (stat_.read(text_) != procfs::ReadResult::Ok)
        return {};
    const auto stat = procfs::parse_stat(text_);
    if (!stat)
        return {};
    // Only on its controlling terminal can a job be sent to the background.
    struct stat input {};
    const bool controlling = fstat(STDIN_FILENO, &input) == 0 && stat->terminal != 0 &&
                             static_cast<std::uint64_t>(input.st_rdev) == stat->terminal;
    return {stat->state == 'T' || stat->state == 't', !controlling || stat->terminal_group == stat->pgrp};
}

FrontWatch::Turn FrontWatch::look()
{
    if (gone_)
        return Turn::None;
    const auto state = read_state();
    const bool was_hidden = hidden();
    stopped_ = state.stopped;
    away_ = user_terminal_ && !state.foreground;
    // Only the combined value counts: a stopped front continued by bg goes from stopped_ to away_
    // and stays hidden, so this returns None although both flags are already up to date.
    if (hidden() == was_hidden)
        return Turn::None;
    if (!hidden())
        return Turn::Back;
    return stopped_ ? Turn::Stopped : Turn::Background;
}

bool FrontWatch::allows_keys()
{
    if (gone_)
        return false;
    // Leaves stopped_ and away_ untouched, so that the next look() can still report the change as
    // a Turn.
    const auto state = read_state();
    return !state.stopped && (!user_terminal_ || state.foreground);
}

void FrontWatch::gone()
{
    // With both flags cleared hidden() is false, yet no Back is reported: look() returns None from
    // here on.
    gone_ = true;
    stopped_ = false;
    away_ = false;
}

} // namespace procscope
