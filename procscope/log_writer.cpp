/*
 * Turns a run into time-stamped plain text on a descriptor. Command output passes through text_,
 * which keeps an unfinished line until later bytes or finish() bring it out, while update() takes
 * events and the process tree from the tracker. Both paths end in write(), where the first failure
 * sets broken_ and later text is dropped. finish() belongs last, as it closes the record with the
 * summary.
 */
#include "log_writer.h"

#include "view.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace procscope {

LogWriter::LogWriter(int fd, Clock::time_point start) : fd_(fd), start_(start) {}

std::string LogWriter::stamp(Clock::duration since_start) const
{
    const double seconds = std::chrono::duration<double>(since_start).count();
    char text[32];
    // Eight characters wide with three decimals: 0.105 s gives "[   0.105]"; from 10000 s on the
    // field grows and the columns shift.
    std::snprintf(text, sizeof text, "[%8.3f]", seconds);
    return text;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

void LogWriter::write(const std::string& text)
{
    broken_ = broken_ || !write_all(fd_, text);
}

void LogWriter::note(const std::string& text)
{
    write(stamp() + " " + text + "\n");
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
    // Each event at the time it was seen, not the time it is written.
    for (const auto& event : tracker.take_events())
        text += stamp(event.at) + " event " + event.text + "\n";
    std::string tree = tally_line(tracker.tally()) + "\n";
    for (const auto& row : tree_rows(tracker.processes(), false))
        tree += std::string(2 + 2 * static_cast<std::size_t>(row.depth), ' ') + row_text(row) + "\n";
    // The stamp is kept out of the comparison, or the passing of time alone would log the same
    // tree again.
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
