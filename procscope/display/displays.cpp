// SPDX-License-Identifier: MIT
#include "displays.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace procscope {

// Passes each call of the run to the displays in the order they were added. Write failures are not
// looked for there but in check, which drops the display and either returns the failure, if it
// ends the run, or keeps a message and goes on. During the run flush gives each display with bytes
// waiting a chance to write; after it, drain repeats check, poll and flush until nothing waits or
// the grace is over.
void Displays::stop_if(const std::function<bool(const Display&)>& pick)
{
    std::erase_if(displays_, [&](const auto& display) { return pick(*display); });
}

void Displays::started(const RunInfo& run)
{
    for (auto& display : displays_)
        display->started(run);
}

void Displays::changed(const Change& change)
{
    for (auto& display : displays_)
        display->changed(change);
}

void Displays::output(std::string_view bytes)
{
    for (auto& display : displays_)
        display->output(bytes);
}

void Displays::refresh(const Tracker& tracker)
{
    for (auto& display : displays_)
        display->refresh(tracker);
}

void Displays::show_output(const Tracker& tracker)
{
    for (auto& display : displays_)
        display->show_output(tracker);
}

void Displays::ended_by_procscope(const std::string& why)
{
    for (auto& display : displays_)
        display->ended_by_procscope(why);
}

void Displays::finish(const Tracker& tracker, const std::vector<std::string>& summary)
{
    for (auto& display : displays_)
        display->finish(tracker, summary);
}

std::optional<Displays::Failure> Displays::check()
{
    for (auto it = displays_.begin(); it != displays_.end();) {
        const int error = (*it)->write_error();
        if (error == 0) {
            ++it;
            continue;
        }
        // The name is taken first, since erase destroys the display.
        std::string name = (*it)->name();
        it = displays_.erase(it);
        // A reader that went away ends the run, as in a pipeline; so does any
        // failure of the last display, which leaves nothing to show the run on.
        if (error == EPIPE || displays_.empty())
            return Failure{error, std::move(name)};
        failures_.push_back("procscope: cannot write " + name + ": " + std::strerror(error) +
                            "; the run goes on without it");
    }
    return std::nullopt;
}

void Displays::flush()
{
    for (const auto& display : displays_) {
        if (display->waiting() > 0)
            display->flush();
    }
}

Display* Displays::waiting() const
{
    for (const auto& display : displays_) {
        if (display->waiting() > 0)
            return display.get();
    }
    return nullptr;
}

bool Displays::backlogged() const
{
    return std::any_of(displays_.begin(), displays_.end(), [](const auto& d) { return d->backlogged(); });
}

std::optional<Displays::Failure> Displays::drain(std::chrono::milliseconds grace, bool ending, int wake,
                                                 const std::function<bool()>& stopping)
{
    std::optional<Failure> failure;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        // Only the first failure is kept, but check runs every turn, so that a display failing
        // later is dropped too and no longer waited for.
        if (auto failed = check(); failed && !failure)
            failure = std::move(failed);
        Display* display = waiting();
        if (display == nullptr)
            return failure;
        // Set once, on the first turn that finds the run ending or a failure; later turns do not
        // extend it.
        if ((ending || failure) && !deadline)
            deadline = std::chrono::steady_clock::now() + grace;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            // An earlier failure keeps its errno and name; only without one does the slow reader
            // become the failure.
            if (!failure)
                failure = Failure{ETIMEDOUT, display->name()};
            failure->unwritten = display->waiting();
            return failure;
        }
        pollfd fds[2] = {{display->fd(), POLLOUT, 0}, {wake, POLLIN, 0}};
        // The 100 ms limit brings the loop back to the deadline even when neither descriptor
        // stirs. After EINTR both revents are still 0, so the turn does nothing more.
        if (poll(fds, 2, 100) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll for the log's reader");
        // Any event counts: poll reports POLLERR and POLLHUP unasked, and a flush then lets the
        // display meet the error.
        if (fds[0].revents != 0)
            display->flush();
        // stopping() stands first so that it is called even when ending is already true; ending
        // never turns false again.
        if (fds[1].revents != 0)
            ending = stopping() || ending;
    }
}

} // namespace procscope
