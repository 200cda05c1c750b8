// SPDX-License-Identifier: MIT
#include "end_tree.h"

#include "procfs/procfs.h"
#include "view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace procscope {
namespace {

// The cast to a floating-point duration keeps the fraction: a span of 1500 ms gives 1.5, where a
// cast to whole seconds would give 1.
double seconds(Clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

// A process of the run at the end: reaped (with its reaping), or still there.
struct Entry {
    // Both pointers are borrowed from the tracker's records, so an Entry is good only while the
    // tracker lives and those records stay where they are.
    const Process* process = nullptr;
    const Lived* lived = nullptr; // none while it is still there
};

// Joins the reaped processes and those still in the tracker's table into one list in creation
// order. Whether a process was reaped is told from here on by lived being set or null, not by
// which container it came from. Both end_tree and time_summary start from this list.
std::vector<Entry> every_process(const Tracker& tracker)
{
    std::vector<Entry> entries;
    entries.reserve(tracker.history().size() + tracker.processes().size());
    for (const Lived& lived : tracker.history())
        entries.push_back({&lived.process, &lived});
    for (const auto& [pid, process] : tracker.processes())
        entries.push_back({&process, nullptr});
    // Sorting by creation order mixes the reaped with the ones still there; without it every
    // reaped process would come before every remaining one. Pids could not serve as the key, since
    // they are handed out again.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.process->order < b.process->order; });
    return entries;
}

// Why an end is known only from above.
enum class EndBound { None, Look, LateReport, Reaping };

// known says how to read span: as the exact lifetime, an upper bound, a lower bound, or, for
// NotKnown, as a zero that means nothing. end is other than None only with AtMost and NotKnown,
// the two cases where the end came from a look, a late report or the reaping.
struct Life {
    LifetimeKnown known = LifetimeKnown::Exact;
    Clock::duration span{};
    EndBound end = EndBound::None;
};

// From its start to its end: a start found by a look came later than the real
// one, an end found by a look (or known only by the reaping) later too.
Life lifetime_of(const Entry& entry, Clock::time_point watch_ended)
{
    const Process& p = *entry.process;
    const bool start_exact = !p.found_running;
    // watch_ended stays the end only for a process neither exited nor reaped; the branches below
    // replace it for all others.
    Clock::time_point end = watch_ended;
    EndBound bound = EndBound::None;
    if (p.exited) {
        end = p.exited_at;
        if (p.end_found_by_look)
            bound = EndBound::Look;
        else if (p.end_reported_late())
            bound = EndBound::LateReport;
    } else if (entry.lived != nullptr) {
        end = entry.lived->reaped_at; // reaped with no end seen: it ended by then
        bound = EndBound::Reaping;
    }
    // The test of p.exited is needed besides the bound: a process still running has bound None
    // too, yet has no end at all.
    const bool end_exact = p.exited && bound == EndBound::None;
    // An end stamped before the birth gives zero, not a negative lifetime.
    const auto span = std::max(Clock::duration::zero(), end - p.born);
    // A zombie does not come this way: it has exited, so its lifetime is judged below like that of
    // a reaped process. For one found running the lower bound is zero, not the time since it was
    // found.
    if (!p.exited && entry.lived == nullptr) // still running: so far
        return {LifetimeKnown::AtLeast, start_exact ? span : Clock::duration::zero()};
    if (start_exact && end_exact)
        return {LifetimeKnown::Exact, span};
    // The start is right and the end too late, so the span can only be too long. Born at 2 s and
    // found ended by a look at 5 s, it lived at most 3 s.
    if (start_exact)
        return {LifetimeKnown::AtMost, span, bound};
    // The start is too late and the end right, so the span can only be too short. First seen at 2
    // s and ended at 5 s, it lived at least 3 s.
    if (end_exact)
        return {LifetimeKnown::AtLeast, span};
    // A late start shortens the span and a late end lengthens it, so it bounds the lifetime from
    // neither side and is left out.
    return {LifetimeKnown::NotKnown, {}, bound};
}

std::optional<ReapingFacts> reaping_of(const Entry& entry, pid_t self)
{
    if (entry.lived == nullptr)
        return std::nullopt;
    const Process& p = *entry.process;
    const Lived& lived = *entry.lived;
    return ReapingFacts{.by = reaper_in_words(lived.reaper, lived.by_kernel, self),
                        .exited = p.exited,
                        .end_found_by_look = p.end_found_by_look,
                        .at_the_latest = lived.reaped_at_the_latest,
                        .least = lived.reaped_not_before - p.exited_at,
                        .most = lived.reaped_at - p.exited_not_before,
                        .end_bounded = p.end_reported_late()};
}

// A reaping decides first, even if no end was seen; without one, p.exited parts a zombie from a
// process still running.
std::string ending_of(const Entry& entry, const std::optional<ReapingFacts>& reaping)
{
    const Process& p = *entry.process;
    if (reaping)
        return ending_in_words(p.exit_status) + reaping_in_words(*reaping);
    if (p.exited)
        return ending_in_words(p.exit_status) + ", not reaped when the watch ended";
    return "still running when the watch ended";
}

// Why a lone process's end is known only from above.
std::string end_bound_in_words(EndBound bound)
{
    // Look and None leave the switch and share the last sentence, so a caller should ask only
    // about an end that is bounded.
    switch (bound) {
    case EndBound::LateReport: return "the kernel reported its end late: when it ended is known within a bound";
    case EndBound::Reaping: return "its end was told only by its reaping";
    case EndBound::Look:
    case EndBound::None: break;
    }
    return "its end was found by a look at /proc";
}

// A row's lifetime: bounded is how many of its count processes had an end known
// from above only (found by a look, reported late, told by the reaping), and
// looked how many of those were found by a look; bound is the lone one's why.
std::string lifetime_in_words(LifetimeKnown known, Clock::duration shortest, Clock::duration longest, bool running,
                              std::size_t bounded = 1, std::size_t looked = 1, std::size_t count = 1,
                              EndBound bound = EndBound::Look)
{
    const std::string from = span_in_words(shortest);
    const std::string to = span_in_words(longest);
    switch (known) {
    // The spans are compared as words, not as durations: two that differ by less than the wording
    // shows give one figure, not a range from a figure to itself.
    case LifetimeKnown::Exact: return "lived " + (from == to ? to : from + " to " + to);
    // Only the longest span is told, since it alone is an upper bound for the whole row. The order
    // of the tests matters: once looked < bounded is ruled out, every bounded end came from a
    // look. Of 5 processes, 3 bounded with 2 looks gives "the ends of 3 of them are known from
    // above only"; 2 bounded with 2 looks gives "the ends of 2 of them were found by looks"; 5
    // with 5 gives "their ends".
    case LifetimeKnown::AtMost:
        if (count == 1)
            return "lived at most " + to + " (" + end_bound_in_words(bound) + ")";
        if (looked < bounded)
            return "lived at most " + to + " (the ends of " + std::to_string(bounded) + " of them are known from above only)";
        if (looked == count)
            return "lived at most " + to + " (their ends were found by looks at /proc)";
        return "lived at most " + to + " (the ends of " + std::to_string(looked) + " of them were found by looks at /proc)";
    // The shortest of several lower bounds is the one that holds for every process of the row.
    case LifetimeKnown::AtLeast:
        return running ? "lived at least " + from + " so far" : "lived at least " + from + " (found running by a look at /proc)";
    case LifetimeKnown::NotKnown: break;
    }
    // Found running (by a look, or as the watch began), and ended unseen.
    if (count == 1)
        return "lifetime not known (it was running when procscope first saw it, and " + end_bound_in_words(bound) + ")";
    return "lifetime not known (they were running when procscope first saw them, and their ends are known from above "
           "only)";
}

// Who reaped the processes of a folded row whose reapings differ: each way
// with how many, or the one way alone.
std::string reapers_in_words(std::size_t by_parent, std::size_t by_kernel, std::size_t by_procscope)
{
    const std::pair<std::size_t, const char*> ways[] = {{by_parent, "by their parent"},
                                                        {by_kernel, "by the kernel (their parent ignores SIGCHLD)"},
                                                        {by_procscope, "by procscope"}};
    // Counts the ways in use before any is written, as a number is put only where there are
    // several: 3, 0, 2 gives "3 by their parent, 2 by procscope", while 3, 0, 0 gives just "by
    // their parent".
    const auto used = std::count_if(std::begin(ways), std::end(ways), [](const auto& way) { return way.first > 0; });
    std::string words;
    for (const auto& [count, way] : ways) {
        if (count == 0)
            continue;
        words += words.empty() ? "" : ", ";
        words += used > 1 ? std::to_string(count) + " " + way : way;
    }
    return words;
}

} // namespace

// Works in two passes: the first judges each process and makes a node for it, the second turns
// each row that fold_rows returns into words. With mode None the tree comes back empty, its
// process count included.
EndTree end_tree(const Tracker& tracker, TreeAtEnd mode, Clock::time_point watch_ended)
{
    EndTree tree;
    if (mode == TreeAtEnd::None)
        return tree;
    tree.folded = mode == TreeAtEnd::Folded;
    const auto entries = every_process(tracker);
    tree.processes = entries.size();
    // Parents are looked up by creation order, since a pid may by now stand for a later process.
    std::unordered_map<std::uint64_t, std::size_t> by_order;
    for (std::size_t i = 0; i < entries.size(); ++i)
        by_order[entries[i].process->order] = i;

    // These three lists run parallel to entries: index i is the same process in all of them, and
    // the indices in a row's nodes are used on each. An entry skipped or added in one list alone
    // would give processes the facts of others.
    std::vector<Life> lives;
    std::vector<std::optional<ReapingFacts>> reapings;
    std::vector<TreeNode> nodes;
    lives.reserve(entries.size());
    reapings.reserve(entries.size());
    nodes.reserve(entries.size());
    for (const Entry& entry : entries) {
        const Process& p = *entry.process;
        lives.push_back(lifetime_of(entry, watch_ended));
        reapings.push_back(reaping_of(entry, tracker.self()));
        // A process whose parent is unknown or not among the entries keeps no parent here.
        TreeNode node{.parent = std::nullopt, .order = p.order, .key = {}};
        if (p.parent_order)
            if (const auto parent = by_order.find(*p.parent_order); parent != by_order.end())
                node.parent = parent->second;
        // Alike: the same program, ended the same way, its lifetime known the
        // same way (an end found by a look bounds it from above, which holds for
        // an exact one too: the row then says how many were looks). Who reaped
        // each, how soon and whether it was adopted the folded row tells as counts
        // where they differ.
        const LifetimeKnown kind =
            lives.back().known == LifetimeKnown::AtMost ? LifetimeKnown::Exact : lives.back().known;
        // The last part keeps reaped, zombie and running processes in different rows, so that
        // still_there and the ending, taken below from a row's first process, hold for the rest of
        // it.
        if (tree.folded)
            node.key = fold_key({p.name, p.name_as_last_seen ? "as last seen" : "",
                                 std::to_string(static_cast<int>(kind)), ending_in_words(p.exit_status),
                                 std::string(entry.lived ? "reaped" : p.exited ? "zombie" : "running")});
        nodes.push_back(std::move(node));
    }

    const auto folded = fold_rows(nodes, tree.folded, true);
    for (const auto& row : folded) {
        // The limit holds for the folded tree only; the full one is given whole. Rows past it are
        // still counted, with their processes, so that the totals come out right.
        if (tree.folded && tree.rows.size() == end_tree_row_limit) {
            ++tree.rows_cut;
            tree.processes_cut += row.nodes.size();
            continue;
        }
        const Entry& first = entries[row.nodes.front()];
        EndRow out;
        out.depth = row.depth;
        out.name = name_in_words(first.process->name);
        out.name_as_last_seen = first.process->name_as_last_seen;
        out.command = command_line_in_words(first.process->cmdline);
        out.known = lives[row.nodes.front()].known;
        out.still_there = first.lived == nullptr;
        // The extremes start reversed, so the first process sets both.
        auto shortest = Clock::duration::max();
        auto longest = Clock::duration::min();
        // A copy, because the loop widens its figures to cover the whole row: waits of 0.1 to 0.3
        // s and 0.2 to 0.5 s become 0.1 to 0.5 s. The list in reapings keeps each process's own.
        std::optional<ReapingFacts> reaping = reapings[row.nodes.front()];
        bool alike_reapings = true;
        bool alike_marks = true;
        std::size_t bounded = 0; // ends known from above only
        std::size_t looked = 0;  // of those, ends found by a look
        for (const std::size_t node : row.nodes) {
            out.pids.push_back(entries[node].process->pid);
            bounded += lives[node].known == LifetimeKnown::AtMost;
            looked += lives[node].known == LifetimeKnown::AtMost && lives[node].end == EndBound::Look;
            shortest = std::min(shortest, lives[node].span);
            longest = std::max(longest, lives[node].span);
            const auto& other = reapings[node];
            alike_marks = alike_marks && marks_in_words(*entries[node].process) == marks_in_words(*first.process);
            if (!reaping || !other)
                continue;
            alike_reapings = alike_reapings && other->by == reaping->by && reaping_kind(*other) == reaping_kind(*reaping);
            // Where the reapings differ only in their figures, the least of the
            // leasts and the most of the mosts hold for each.
            reaping->least = std::min(reaping->least, other->least);
            reaping->most = std::max(reaping->most, other->most);
        }
        // One bounded end makes the whole row bounded, even if the first process's lifetime is
        // exact: with exact lives of 1 s and 2 s and one of at most 3 s, the row says at most 3 s.
        if (bounded > 0)
            out.known = LifetimeKnown::AtMost;
        // For NotKnown the spans are only zeros, which must not pass for measured lifetimes.
        if (out.known != LifetimeKnown::NotKnown) {
            out.shortest_seconds = seconds(shortest);
            out.longest_seconds = seconds(longest);
        }
        // "So far" is for a process still running, not for a zombie, though both are still there.
        // The first process's bound is enough, as it is used only for a row of one.
        out.lifetime = lifetime_in_words(out.known, shortest, longest, out.still_there && !first.process->exited,
                                         bounded, looked, row.nodes.size(), lives[row.nodes.front()].end);
        // A row with nothing reaped also comes here, since the loop compares no reapings for it.
        if (alike_reapings) {
            out.ending = ending_of(first, reaping);
        } else {
            // The reapers may all be the same here, where only the kind of reaping differs; then
            // one count is above zero and the text names that way without a number.
            std::size_t by_parent = 0, by_kernel = 0, by_procscope = 0;
            for (const std::size_t node : row.nodes) {
                if (const Lived* lived = entries[node].lived) {
                    const bool procscope = lived->reaper == tracker.self();
                    by_procscope += procscope;
                    by_kernel += lived->by_kernel;
                    by_parent += !procscope && !lived->by_kernel;
                }
            }
            out.ending = ending_in_words(first.process->exit_status) + ", reaped " +
                         reapers_in_words(by_parent, by_kernel, by_procscope) +
                         " (how soon, row by row with --tree-at-end=full)";
        }
        if (alike_marks) {
            out.marks = marks_in_words(*first.process);
        } else {
            std::size_t adopted = 0;
            for (const std::size_t node : row.nodes)
                adopted += entries[node].process->adopted;
            out.marks = "  (" + std::to_string(adopted) + " of them adopted)";
        }
        tree.rows.push_back(std::move(out));
    }
    return tree;
}

std::vector<std::string> end_tree_lines(const EndTree& tree)
{
    // The heading counts the cut rows too, so it may tell of more rows than are listed below it.
    const std::size_t rows = tree.rows.size() + tree.rows_cut;
    std::vector<std::string> lines{std::to_string(tree.processes) + (tree.processes == 1 ? " process" : " processes") +
                                   " in " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                                   (tree.folded ? ", alike siblings folded" : "")};
    for (const EndRow& row : tree.rows) {
        const std::string name = row.name + (row.name_as_last_seen ? " (as last seen)" : "");
        // Three processes named sh give "3*[sh] (" with their pids and ")"; a lone one with pid 10
        // gives "10 sh".
        const std::string label = row.pids.size() > 1 ? std::to_string(row.pids.size()) + "*[" + name + "] (" +
                                                            pid_list(row.pids, 40) + ")"
                                                      : std::to_string(row.pids.front()) + " " + name;
        // Nothing is put between the ending and the marks, so marks must bring their own leading
        // spaces, as the adopted count in end_tree does.
        lines.push_back(indentation(row.depth) + label + "  " + row.lifetime + ", " + row.ending + row.marks);
    }
    if (tree.rows_cut > 0)
        lines.push_back("... " + std::to_string(tree.rows_cut) + " more rows (" + std::to_string(tree.processes_cut) +
                        (tree.processes_cut == 1 ? " process" : " processes") +
                        ") not shown: --tree-at-end=full shows every process");
    return lines;
}

// Adds up runs, lifetimes and cpu time for each program name, then makes two lists of at most top
// programs from the sums. The overall figures take in every process, including those of programs
// that make neither list.
TimeSummary time_summary(const Tracker& tracker, std::size_t top)
{
    const long ticks_per_second = procfs::ticks_per_second();
    TimeSummary summary;
    summary.most_alive = tracker.tally().most_alive;
    std::map<std::pair<std::string, bool>, ProgramTime> programs; // by name, and whether it is as last seen
    std::optional<Clock::time_point> command_start;
    for (const Entry& entry : every_process(tracker)) {
        const Process& p = *entry.process;
        // Creation order 0 marks the command itself, whose birth is the zero point for the time of
        // the peak. If it was found running, that point is when the watch first saw it, and
        // watched changes the wording to match.
        if (p.order == 0) {
            command_start = p.born;
            summary.watched = p.found_running;
        }
        ++summary.processes;
        // A name a look last saw (sampling, an end unseen) is counted apart.
        ProgramTime& program = programs[{p.name, p.name_as_last_seen}];
        program.name = name_in_words(p.name);
        program.name_as_last_seen = p.name_as_last_seen;
        ++program.runs;
        // Only a lifetime known from start to end adds up; the rest are counted out.
        if (entry.lived != nullptr) {
            // The empty time point is not used: a reaped entry takes its end from its exit or its
            // reaping, and the watch's end matters only for one still running.
            const Life life = lifetime_of(entry, Clock::time_point{});
            if (life.known == LifetimeKnown::Exact) {
                ++program.lifetimes_known;
                program.lifetime_seconds += seconds(life.span);
                program.longest_seconds = std::max(program.longest_seconds, seconds(life.span));
            }
        }
        // Unlike lifetimes, cpu time counts for processes not yet reaped too, wherever it is
        // known. At 100 ticks a second, 250 ticks are 2.5 s; the test of the rate keeps a zero
        // from being divided by.
        if (p.cpu_ticks && ticks_per_second > 0) {
            const double cpu = static_cast<double>(*p.cpu_ticks) / static_cast<double>(ticks_per_second);
            ++program.cpu_known;
            program.cpu_seconds += cpu;
            ++summary.cpu_known;
            summary.cpu_seconds += cpu;
        }
    }
    // A peak stamped before the command's birth is given as 0 s, not as a negative time.
    if (command_start && summary.most_alive > 0)
        summary.most_alive_after_seconds = std::max(0.0, seconds(tracker.tally().most_alive_at - *command_start));
    std::vector<ProgramTime> all;
    for (auto& [name, program] : programs)
        all.push_back(std::move(program));
    // A copy, since all is filtered and sorted again for the cpu list. It is in the map's name
    // order, which the stable sorts keep among programs with equal figures, so ties come out the
    // same each time.
    summary.most_run = all;
    std::stable_sort(summary.most_run.begin(), summary.most_run.end(),
                     [](const ProgramTime& a, const ProgramTime& b) { return a.runs > b.runs; });
    // The min matters: resize to a larger top would pad the list with blank programs.
    summary.most_run.resize(std::min(top, summary.most_run.size()));
    // A program with no cpu figure must not be listed as having used 0 s; one whose known figure
    // is zero stays.
    std::erase_if(all, [](const ProgramTime& p) { return p.cpu_known == 0; });
    std::stable_sort(all.begin(), all.end(),
                     [](const ProgramTime& a, const ProgramTime& b) { return a.cpu_seconds > b.cpu_seconds; });
    all.resize(std::min(top, all.size()));
    summary.most_cpu = std::move(all);
    return summary;
}

namespace {

std::string figure(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// Says how many runs a sum rests on when it is not all of them: 3 known of 5 gives " (of 3 of 5)".
// The callers deal with none known before they get here.
std::string of_runs(std::size_t known, std::size_t runs)
{
    return known == runs ? std::string() : " (of " + std::to_string(known) + " of " + std::to_string(runs) + ")";
}

std::string lifetimes(const ProgramTime& p)
{
    if (p.lifetimes_known == 0)
        return "lifetimes not known exactly";
    return "lived " + figure(p.lifetime_seconds) + " in all, the longest " + figure(p.longest_seconds) +
           of_runs(p.lifetimes_known, p.runs);
}

std::string cpu(const ProgramTime& p)
{
    if (p.cpu_known == 0)
        return "cpu not known";
    return "cpu " + figure(p.cpu_seconds) + of_runs(p.cpu_known, p.runs);
}

} // namespace

std::vector<std::string> time_summary_lines(const TimeSummary& summary)
{
    // A name seen exactly and the same name as last seen are separate entries, so both may be
    // listed; the suffix tells them apart.
    const auto name_of = [](const ProgramTime& p) { return p.name + (p.name_as_last_seen ? " (as last seen)" : ""); };
    std::vector<std::string> lines;
    for (const ProgramTime& p : summary.most_run)
        lines.push_back("ran most: " + name_of(p) + " " + std::to_string(p.runs) + (p.runs == 1 ? " time, " : " times, ") +
                        lifetimes(p) + "; " + cpu(p));
    for (const ProgramTime& p : summary.most_cpu)
        lines.push_back("most cpu: " + name_of(p) + " " + cpu(p) + ", " + std::to_string(p.runs) +
                        (p.runs == 1 ? " run" : " runs"));
    // The outer parentheses close the choice before the explanation is added, so that it follows
    // either wording.
    lines.push_back("cpu known: " +
                    (summary.cpu_known == 0
                         ? std::string("of none of the ") + std::to_string(summary.processes) + " processes"
                         : figure(summary.cpu_seconds) + ", the cpu of " + std::to_string(summary.cpu_known) + " of " +
                               std::to_string(summary.processes) + " processes") +
                    " (read at each end: from procscope's wait that took it, from /proc while it was a zombie, or "
                    "from the kernel's record of it; that of a process reaped before any of them is not known)");
    lines.push_back("most alive at once: " + std::to_string(summary.most_alive) + ", first " +
                    figure(summary.most_alive_after_seconds) +
                    (summary.watched ? " after the watch began" : " after the command started"));
    return lines;
}

} // namespace procscope
