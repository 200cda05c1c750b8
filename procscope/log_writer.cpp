#include "log_writer.h"

#include "view.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace procscope {

LogWriter::LogWriter(int fd, Clock::time_point start) : fd_(fd), start_(start) {}

std::string LogWriter::stamp() const
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "[%8.3f]", seconds);
    return text;
}

void LogWriter::write(const std::string& text)
{
    std::string_view rest = text;
    while (!broken_ && !rest.empty()) {
        const ssize_t wrote = ::write(fd_, rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            broken_ = true;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void LogWriter::output(std::string_view bytes)
{
    std::string text;
    for (const auto& line : text_.add(bytes))
        text += stamp() + " | " + line + "\n";
    write(text);
}

void LogWriter::update(Tracker& tracker)
{
    if (!tracker.take_changed())
        return;
    std::string text;
    for (const auto& event : tracker.take_events())
        text += stamp() + " event " + event.text + "\n";
    std::string tree = tally_line(tracker.tally()) + "\n";
    for (const auto& row : tree_rows(tracker.processes(), false))
        tree += std::string(2 + 2 * static_cast<std::size_t>(row.depth), ' ') + row_text(row) + "\n";
    if (tree != last_tree_) {
        text += stamp() + " tree  " + tree;
        last_tree_ = std::move(tree);
    }
    write(text);
}

void LogWriter::finish(Tracker& tracker, int command_status, const ObserverCost& cost)
{
    if (!text_.partial().empty())
        write(stamp() + " | " + text_.take_partial() + "\n");
    update(tracker);
    std::string text = stamp() + " summary\n";
    for (const auto& line : summary_lines(tracker.tally(), command_status, cost))
        text += "  " + line + "\n";
    write(text);
}

} // namespace procscope
