// SPDX-License-Identifier: MIT
#include "view.h"

#include "posix/argv.h"
#include "procfs/procfs.h"
#include "sanitize.h"

#include <seccomp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace procscope {

using procfs::Activity;

// Puts the tracker's facts into English for the displays and the end-of-run summary. Small helpers
// word a status, a name, a span or an age, and the larger sentences are built from them. For a
// reaping, change_in_words gathers the time bounds into ReapingFacts, reaping_kind decides what
// those bounds prove, and reaping_in_words claims no more than that. No state is kept between
// calls: apart from the boot clock, the tick rate and the system call table, the words depend on
// the arguments alone. An empty optional means there is no line to show.
std::string syscall_name(long number)
{
    // libseccomp hands back a malloc'd string that the caller owns, so it must go to free, not
    // delete.
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    // The result is null for a number the native table does not have; such a call is shown by its
    // number, as in "syscall 9999".
    const std::unique_ptr<char, Free> name(seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(number)));
    return name ? std::string(name.get()) : "syscall " + std::to_string(number);
}

std::string state_in_words(Activity activity, long call)
{
    switch (activity) {
    case Activity::Running: return "running";
    case Activity::Paused: return "paused, reading input";
    case Activity::Waiting: return "waiting for a child";
    case Activity::Sleeping: return "sleeping";
    case Activity::Locked: return "waiting on a lock or a thread join";
    case Activity::Polling: return "waiting for input or events";
    // Only here does call matter: it is -1 when none is known, and a negative number must not
    // reach the lookup.
    case Activity::Blocked: return call >= 0 ? "blocked in " + syscall_name(call) : "blocked";
    case Activity::Unknown: return "unknown"; // asleep, but procscope may not read in what
    case Activity::Stopped: return "stopped";
    case Activity::Zombie: return "zombie: ended, not yet reaped by its parent";
    case Activity::Gone: return "gone";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks switches can point out a new Activity left unworded.
    return "unknown";
}

// Takes a raw wait status, not an exit code: 768 reads "status 3" and 9 reads "killed by signal
// 9". A status that is neither an exit nor a death by signal is given as its raw number.
std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Gives a verb phrase to follow a name or "the command". "killed by signal 9" already is one,
// while a bare "status 3" needs "ended with" before it.
std::string ending_in_words(const std::optional<int>& status)
{
    if (!status)
        return "ended (its status was not seen)";
    if (WIFEXITED(*status))
        return "ended with " + describe_status(*status);
    return describe_status(*status);
}


std::string name_in_words(const std::string& name)
{
    return printable(name);
}

// Splits at the NULs, each of which ends a word rather than separating two: "ls\0-l\0" gives two
// words, with no empty third. An empty argument is kept: "a\0\0b\0" gives "a", "" and "b". Empty
// input gives no words.
std::vector<std::string> command_words(const std::string& cmdline)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        const auto end = cmdline.find('\0', start);
        words.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // The last word had no NUL after it, so substr took all the rest; going on would compute a
        // start from npos.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return words;
}

std::string command_line_in_words(const std::string& cmdline)
{
    return quoted_command(command_words(cmdline));
}

std::string age_in_words(std::optional<std::uint64_t> start_ticks)
{
    // Start ticks count from boot, so the present must be read from a clock with the same origin,
    // one that also counts time spent suspended. The wall clock would not do.
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return "";
    return age_in_words(start_ticks, now);
}

// Takes the present as an argument, so that one clock reading can serve many processes. An empty
// result means the age is not known: no start was read, or the tick rate is unusable as a divisor.
std::string age_in_words(std::optional<std::uint64_t> start_ticks, const timespec& boot_now)
{
    const long ticks_per_second = procfs::ticks_per_second();
    if (!start_ticks || ticks_per_second <= 0)
        return "";
    const double started = static_cast<double>(*start_ticks) / static_cast<double>(ticks_per_second);
    // The whole seconds it has lived, from now to the nanosecond (the second's
    // fraction left out once showed an age up to a second short).
    const double now = static_cast<double>(boot_now.tv_sec) + static_cast<double>(boot_now.tv_nsec) / 1e9;
    // With 100 ticks a second, a start at tick 12345 is 123.45 s; at 200 s after boot the age is
    // 76.55 s, cut to 76 and shown as "1m16s". A start that seems later than now counts as 0.
    const long seconds = std::max(0L, static_cast<long>(now - started));
    char text[32];
    // Two units at most: from an hour on the seconds are dropped, so 3725 s reads "1h02m".
    if (seconds < 60)
        std::snprintf(text, sizeof text, "%lds", seconds);
    else if (seconds < 3600)
        std::snprintf(text, sizeof text, "%ldm%02lds", seconds / 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%ldh%02ldm", seconds / 3600, seconds / 60 % 60);
    return text;
}

namespace {

// Both the end and the reaping may be known only as a range. least runs from the latest end to the
// earliest reaping, most from the earliest end to the latest reaping. An end between 100 and 104
// ms and a reaping between 110 and 115 ms give 6 and 15 ms. The spans mean nothing where the end
// was not seen or the reaping has no earliest moment; reaping_kind tests for those first.
ReapingFacts reaping_facts(const Change& change, pid_t self)
{
    const auto& p = change.process;
    return {.by = reaper_in_words(change.other, change.by_kernel, self),
            .exited = p.exited,
            .end_found_by_look = p.end_found_by_look,
            .at_the_latest = change.at_the_latest,
            .least = change.not_before - p.exited_at,
            .most = change.at - p.exited_not_before,
            .end_bounded = p.end_reported_late()};
}

} // namespace

// Precision falls as the span grows: 0.34 ms reads "0.3 ms", 12.3 ms reads "12 ms" and 1530 ms
// reads "1.5 s". Different spans can therefore read the same, which reaping_in_words relies on.
std::string span_in_words(Clock::duration span)
{
    const double ms = std::chrono::duration<double, std::milli>(span).count();
    char text[32];
    if (ms < 10)
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    else if (ms < 1000)
        std::snprintf(text, sizeof text, "%.0f ms", ms);
    else
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
    return text;
}

std::string reaper_in_words(pid_t reaper, bool by_kernel, pid_t self)
{
    if (by_kernel)
        return "the kernel (its parent " + std::to_string(reaper) + " ignores SIGCHLD)";
    return reaper == self ? "procscope" : "its parent " + std::to_string(reaper);
}

// The order of the tests is the logic: the first two sort out reapings whose bounds are missing,
// the third those with only a lower bound, and the rest may then use both. zombie_threshold is the
// line between a reaping at once and a zombie.
ReapingKind reaping_kind(const ReapingFacts& facts)
{
    if (facts.at_the_latest)
        return ReapingKind::Found;
    if (!facts.exited)
        return ReapingKind::EndNotSeen;
    // A look gives only the latest moment of the end, so the process may have been a zombie for
    // longer than most says. Only least is a true bound, and AtOnce can never be concluded.
    if (facts.end_found_by_look)
        return facts.least >= zombie_threshold ? ReapingKind::AfterLookAtLeast : ReapingKind::AfterLookWithin;
    // Even the longest possible wait is under the threshold, so it was surely no zombie; the next
    // test is the mirror of this, with the shortest possible wait.
    if (facts.most < zombie_threshold)
        return ReapingKind::AtOnce;
    if (facts.least >= zombie_threshold)
        return ReapingKind::AsZombie;
    // The bounds lie on both sides of the threshold: with 6 and 15 ms against 10 ms, neither
    // answer is proved.
    return ReapingKind::Late;
}

// Returns the tail of a sentence, beginning with a comma: the caller puts how the process ended
// before it.
std::string reaping_in_words(const ReapingFacts& facts)
{
    const std::string& by = facts.by;
    // Between least and most after its end: one figure where the two read the same.
    switch (reaping_kind(facts)) {
    case ReapingKind::Found: return ", found reaped by " + by + " (when is not known: at the latest now)";
    case ReapingKind::EndNotSeen: return ", reaped by " + by;
    case ReapingKind::AfterLookAtLeast:
        // It ended at the latest when a look found it a zombie: how long before is not known.
        return ", reaped by " + by + " after at least " + span_in_words(facts.least) +
               " as a zombie (its end was found by a look at /proc)";
    case ReapingKind::AfterLookWithin:
        return ", reaped by " + by + " within " + span_in_words(facts.most) +
               " of a look at /proc that found it ended (how long it was a zombie is not known)";
    case ReapingKind::AtOnce: return ", reaped by " + by + " at once (within " + span_in_words(facts.most) + " of its end)";
    case ReapingKind::AsZombie: {
        const std::string from = span_in_words(facts.least);
        const std::string to = span_in_words(facts.most);
        // The texts are compared, not the spans: 20.1 and 20.4 ms both read "20 ms" and give one
        // figure, where 12 and 20 ms give "12 ms to 20 ms".
        return ", reaped by " + by + " after " + (from == to ? to : from + " to " + to) + " as a zombie";
    }
    case ReapingKind::Late: break;
    }
    return ", reaped by " + by + " within " + span_in_words(facts.most) +
           " of its end (whether it stayed a zombie is not known: " +
           (facts.end_bounded ? "the kernel reported its end late, so its end" : "its reaping") +
           " could not be timed more closely)";
}

// Has something to say only once the command's status is known while others of the run remain.
// Zombies count among those left, since they have not been reaped.
std::optional<std::string> left_behind_in_words(const Tracker& tracker, bool watched)
{
    const auto& command = tracker.command_status();
    const auto left = tracker.tally().alive + tracker.tally().zombies;
    if (!command || left == 0)
        return std::nullopt;
    if (watched)
        return "watched process " + ending_in_words(*command) + "; " + std::to_string(left) + " left, still watched";
    return "the command " + ending_in_words(*command) + "; " + std::to_string(left) +
           (left == 1 ? " process of the run still lives" : " processes of the run still live");
}

// Words one change as a line of the log, or returns nothing for a kind that has no line. The
// process in the change is a copy from just after it, so p.parent is already the new parent and
// change.other the former one.
std::optional<std::string> change_in_words(const Change& change, pid_t self)
{
    const auto& p = change.process;
    const std::string who = std::to_string(p.pid) + " " + name_in_words(p.name) +
                            (p.name_as_last_seen ? " (as last seen)" : "") + ": ";
    // procscope adopts orphans and so can be a parent itself; it is then named, since its pid
    // would tell the reader little.
    const auto parent = [&](pid_t pid) { return pid == self ? std::string("procscope") : std::to_string(pid); };
    switch (change.kind) {
    case ChangeKind::Created:
        if (p.order == 0)
            return std::nullopt; // the command: its start has a line of its own
        // Made with CLONE_PARENT: its parent is its maker's parent.
        if (p.maker > 0)
            return who + "created by " + std::to_string(p.maker) + " as a child of " + parent(change.other) +
                   " (CLONE_PARENT)";
        if (p.maker < 0)
            return who + "created as a child of " + parent(change.other) + " by another of its children (CLONE_PARENT)";
        // Found by a look, not told at its fork: its parent then is known, not
        // who made it (a sibling with CLONE_PARENT, or a parent that ended and
        // left it to a reaper, may have).
        if (p.found_running && p.adopted)
            return who + "found by a look at /proc, already adopted by procscope (its parent had ended; who made it is "
                         "not known)";
        if (p.found_running)
            return who + "found by a look at /proc, a child of " + parent(change.other);
        // What is left is the ordinary fork, told as it happened, where the parent is also the
        // maker.
        return who + "created by " + parent(change.other);
    case ChangeKind::Ran:
        if (p.name == unknown_name)
            return who + "ran a new program, and ended before procscope could read which";
        if (p.named_at_end)
            return who + "ran a new program, and ended running " + name_in_words(p.name) +
                   " (named at its end by the kernel; its command line was not read)";
        // Its name stands in for a command line not read (it ended first), and says so.
        return who + "ran " +
               (p.cmdline.empty() ? name_in_words(p.name) + " (its command line was not read)"
                                  : command_line_in_words(p.cmdline)) +
               (p.without_privilege ? " (set-user-ID or set-group-ID, but run without its privilege: it is traced)"
                                    : "");
    case ChangeKind::Reparented: {
        // Completes the parenthesis opened in the sentences below: "(its parent 41 ended)", or
        // "(its parent had ended)" where the former parent is not known or was procscope.
        const std::string former =
            change.other > 0 && change.other != self ? " " + std::to_string(change.other) + " ended)" : " had ended)";
        if (p.parent == self)
            return who + "adopted by procscope (its parent" + former;
        return who + "taken over by " + std::to_string(p.parent) + " (its parent" + former;
    }
    case ChangeKind::Exited: {
        // Whether it stays a zombie for a while or is reaped at once, its reaping says.
        std::string words = who + ending_in_words(change.status) + " (its parent is " + parent(p.parent) + ")";
        // The two cases differ in what is known: a late report still gives an earliest moment, so
        // a width can be told; a look gives only the latest.
        if (p.end_reported_late())
            words += ", within " + span_in_words(p.exited_at - p.exited_not_before) +
                     " before this (the kernel reported its end late)";
        else if (p.end_found_by_look)
            words += ", by this at the latest (a look at /proc found it ended)";
        return words;
    }
    case ChangeKind::Reaped:
        // A whole line reads, for example, "42 sh: ended with status 0, reaped by its parent 41 at
        // once (within 0.4 ms of its end)".
        return who + ending_in_words(change.status) + reaping_in_words(reaping_facts(change, self));
    case ChangeKind::EventsLost:
        // Left without a pid and name, because a loss concerns the whole run and no one process.
        return std::string("the event source lost events: the counts from here on are not exact");
    case ChangeKind::ThreadCreated:
    case ChangeKind::ThreadEnded:
    case ChangeKind::StateChanged:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string tally_line(const Tally& tally)
{
    return "created " + std::to_string(tally.created) + "  alive " + std::to_string(tally.alive) + "  zombies " +
           std::to_string(tally.zombies) + "  ended " + std::to_string(tally.ended) + "  adopted " +
           std::to_string(tally.adopted) + "  most alive " + std::to_string(tally.most_alive);
}

std::string source_in_words(const SourceFacts& source, const Tally& tally)
{
    std::string words = source.name;
    // Loss is tested before exactness, so even a source that is exact by nature is called inexact
    // once it has lost reports. Their number is added only when above 0, as the source may not
    // know it.
    if (tally.lost_events)
        words += " (not exact: it lost events" +
                 (tally.events_lost > 0 ? ", " + std::to_string(tally.events_lost) + " of them" : std::string()) + ")";
    else if (!source.exact)
        words += " (not exact: processes and threads that lived less than a sample may be missing)";
    if (!source.why.empty())
        words += "; " + source.why;
    return words;
}

std::string reapings_in_words(const Tally& tally, const SourceFacts& source)
{
    // A reason here means the source finds all its reapings by looks, so the counts below would
    // add nothing.
    if (!source.reapings_why.empty())
        return "found by looks at /proc, so each is timed at the latest and zombie times are bounded, not exact (" +
               source.reapings_why + ")";
    // The second opening ends in "but" and needs at least one of the clauses below to finish it;
    // the condition guarantees that. With 2 found and 1 late, both follow, joined by "and".
    std::string words = tally.reapings_found == 0 && tally.reapings_late == 0
                            ? "each seen when it happened (a pidfd per process)"
                            : "seen when they happened (a pidfd per process), but";
    if (tally.reapings_found > 0)
        words += " " + std::to_string(tally.reapings_found) +
                 " found by a look at /proc (timed at the latest: their zombie times are bounded, not exact)";
    if (tally.reapings_late > 0)
        words += std::string(tally.reapings_found > 0 ? " and" : "") + " " + std::to_string(tally.reapings_late) +
                 " not timed closely enough to say whether it stayed a zombie (none such is counted as one)";
    return words;
}

// found_running holds a value only for a watched process, even if that value is 0; it then also
// decides the wording of the command line, whatever command_status says.
std::vector<std::string> summary_lines(const Tally& tally, std::optional<int> command_status, const SourceFacts& source,
                                       const ObserverCost& cost, std::optional<std::size_t> found_running,
                                       const std::string& ended_by)
{
    char cpu[128];
    // The share is guarded against a run of zero length: 0.05 s of CPU in 10 s gives 0.50 %, and
    // no elapsed time gives 0.00 %.
    std::snprintf(cpu, sizeof cpu, "%.3f s in %.3f s (%.2f %% of one core), %zu sample%s", cost.cpu_seconds,
                  cost.wall_seconds, cost.wall_seconds > 0 ? 100 * cost.cpu_seconds / cost.wall_seconds : 0.0,
                  cost.samples, cost.samples == 1 ? "" : "s");
    std::string statuses;
    // The map sorts by raw wait status, with the unseen ones first: "not seen", then status 0,
    // then signal 9 (raw 9), then status 1 (raw 256).
    for (const auto& [status, count] : tally.exit_statuses) {
        if (!statuses.empty())
            statuses += ", ";
        statuses += (status ? describe_status(*status) : "not seen") + " (" + std::to_string(count) +
                    (count == 1 ? " process)" : " processes)");
    }
    const std::string found =
        found_running ? " (" + std::to_string(*found_running) + " of them running when the watch began)" : "";
    std::vector<std::string> lines{
        "processes created: " + std::to_string(tally.created) + found,
        "threads created: " + std::to_string(tally.threads_created) + " (besides each process's main thread)",
        "most alive at once: " + std::to_string(tally.most_alive),
        "zombies seen: " + std::to_string(tally.zombies_seen),
        "reapings: " + reapings_in_words(tally, source),
        "orphans adopted: " + std::to_string(tally.adopted),
        "exit statuses: " + (statuses.empty() ? std::string("none") : statuses),
        "command: " + (found_running ? std::string("none (a running process watched with -p)")
                       : command_status ? describe_status(*command_status)
                                        : std::string("its status was not seen")),
        "events: " + source_in_words(source, tally),
        std::string("procscope cpu: ") + cpu,
    };
    // Two before the end is just ahead of the "events:" line, so that line and the CPU line must
    // stay last in the list above. The privilege line is placed the same way, and so comes after
    // this one.
    if (!ended_by.empty())
        lines.insert(lines.end() - 2, "ended by procscope: on " + ended_by +
                                          ", it sent SIGHUP to every process of the run, and SIGKILL to any still "
                                          "there 2 s later");
    if (tally.runs_without_privilege > 0)
        lines.insert(lines.end() - 2, "privilege: " + std::to_string(tally.runs_without_privilege) +
                                          " set-user-ID or set-group-ID program" +
                                          (tally.runs_without_privilege == 1 ? " ran" : "s ran") +
                                          " without it, being traced (--events=sample traces nothing)");
    return lines;
}

// The words are quoted first, while their boundaries are still known, and the joined text is then
// made printable.
std::string quoted_command(const std::vector<std::string>& words)
{
    return printable(posix::shell_quoted(words));
}

} // namespace procscope
