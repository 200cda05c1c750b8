// SPDX-License-Identifier: MIT
#include "log_writer.h"

#include "posix/io.h"
#include "sanitize.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace procscope {

std::string LogWriter::stamp(Clock::time_point at)
{
    // An event the kernel timed before the entry above it was seen after that
    // entry: it is stamped with the entry's time, so the stamps read in order.
    at = std::max(at, last_stamp_);
    last_stamp_ = at;
    const double seconds = std::chrono::duration<double>(at - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "[%8.3f]", seconds);
    return text;
}

void LogWriter::write(const std::string& text)
{
    if (out_.error() != 0 || text.empty())
        return;
    written_since_tree_ += text.size();
    out_.hold(text); // written by the observer's flush before it waits, with the rest of its turn
}

std::string LogWriter::name() const
{
    return file_.empty() ? "the log" : "the log " + printable(file_);
}

void LogWriter::started(const RunInfo& run)
{
    self_ = getpid();
    watched_ = run.command.empty();
    const std::string what = run.command.empty() ? "watching " + std::to_string(run.root) + " and its descendants"
                                                 : "started " + quoted_command(run.command) + " as " +
                                                       std::to_string(run.root);
    write(stamp(run.started_at) + " " + what + " (events: " + source_in_words(run.source, Tally{}) + ")\n");
}

void LogWriter::output(std::string_view bytes)
{
    output_since_refresh_ = true;
    std::string text;
    const std::string at = stamp(Clock::now());
    for (const auto& line : lines_.add(bytes))
        text += at + " | " + line + "\n";
    write(text);
}

void LogWriter::changed(const Change& change)
{
    if (const auto words = change_in_words(change, self_))
        write(stamp(change.at) + " event " + *words + "\n");
}

void LogWriter::refresh(const Tracker& tracker)
{
    // A prompt left without a newline while the command waits for input (and
    // writes nothing more for a whole tick) is written as it stands, as a
    // terminal would show it.
    if (lines_.has_partial() && !output_since_refresh_ && waits_for_input(tracker))
        write(stamp(Clock::now()) + " | " + lines_.take_partial() + "\n");
    output_since_refresh_ = false;
    // Once, when the command has ended and processes of the run live on.
    if (!told_left_behind_) {
        if (const auto words = left_behind_in_words(tracker, watched_)) {
            write(stamp(Clock::now()) + " note  " + *words + "\n");
            told_left_behind_ = true;
        }
    }
    if (tracker.version() != written_version_)
        write_tree(tracker, false);
}

bool LogWriter::waits_for_input(const Tracker& tracker)
{
    return std::any_of(tracker.processes().begin(), tracker.processes().end(), [](const auto& item) {
        return item.second.activity == procfs::Activity::Paused || item.second.activity == procfs::Activity::Polling;
    });
}

void LogWriter::write_tree(const Tracker& tracker, bool forced)
{
    constexpr std::size_t small_tree = 4096;
    constexpr auto shortest_wait = std::chrono::seconds(1);
    constexpr auto longest_wait = std::chrono::seconds(10);
    if (built_version_ != tracker.version()) {
        built_tree_ = tally_line(tracker.tally()) + "\n";
        for (const auto& row : tree_rows(tracker, false))
            built_tree_ += "  " + indentation(row.depth) + row_text(row) + "\n";
        built_version_ = tracker.version();
    }
    std::string tree = built_tree_;
    const auto now = Clock::now();
    const bool its_turn = now - last_tree_at_ >= shortest_wait &&
                          (tree.size() <= small_tree || written_since_tree_ >= tree.size() ||
                           now - last_tree_at_ >= longest_wait);
    if (!forced && !its_turn)
        return; // the version stays unwritten: a later tick tries again
    written_version_ = tracker.version();
    if (tree == last_tree_)
        return;
    write(stamp(now) + " tree  " + tree);
    last_tree_ = std::move(tree);
    written_since_tree_ = 0;
    last_tree_at_ = now;
}

void LogWriter::finish(const Tracker& tracker, const std::vector<std::string>& summary)
{
    if (lines_.has_partial())
        write(stamp(Clock::now()) + " | " + lines_.take_partial() + "\n");
    if (summary.empty())
        return; // the command never ran: there is nothing to sum up
    write_tree(tracker, true);
    std::string text;
    if (tree_at_end_ != TreeAtEnd::None) {
        const auto now = Clock::now();
        const auto tree = end_tree_lines(end_tree(tracker, tree_at_end_, now));
        text += stamp(now) + " history  " + tree.front() + "\n";
        for (std::size_t i = 1; i < tree.size(); ++i)
            text += "  " + tree[i] + "\n";
        text += stamp(now) + " time  where the run's time went\n";
        for (const auto& line : time_summary_lines(time_summary(tracker)))
            text += "  " + line + "\n";
    }
    text += stamp(Clock::now()) + " summary\n";
    for (const auto& line : summary)
        text += "  " + line + "\n";
    write(text);
}

} // namespace procscope
