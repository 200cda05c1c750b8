#include "displays.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace procscope {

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

} // namespace procscope
