// SPDX-License-Identifier: MIT
#include "procfs.h"

#include "posix/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>
#include <unordered_set>

namespace procfs {
namespace {

// Splits off the next space-separated field of text.
std::string_view next_field(std::string_view& text)
{
    // Leading spaces are skipped, so a run of them counts as one separator, but a newline is not:
    // at the end of a line the field comes back empty, and callers take an empty field as the end.
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    // The delimiter stays in text. From "12 34\n" the first call gives "12" and leaves " 34\n",
    // the second gives "34" and leaves "\n", and from then on each call gives an empty field.
    const auto end = text.find_first_of(" \n");
    const auto field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

// Succeeds only when the whole of text is one number: "12a", an empty text, a leading space and a
// value too large for Int all return false. Value may have been written even so ("12a" leaves 12),
// so it counts only after true.
template <typename Int>
bool parse_int(std::string_view text, Int& value, int base = 10)
{
    // std::from_chars takes no "0x" prefix even in base 16: it would read the 0, stop at the x and
    // fail the end check below.
    if (base == 16 && text.starts_with("0x"))
        text.remove_prefix(2);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size();
}

std::vector<pid_t> list_numeric_entries(const std::string& directory)
{
    std::vector<pid_t> pids;
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(opendir(directory.c_str()));
    // A directory that cannot be opened, such as the task directory of a process that has gone,
    // gives an empty list, not an error.
    if (!dir)
        return pids;
    while (const dirent* entry = readdir(dir.get())) {
        pid_t pid = 0;
        // The full-match rule of parse_int is the filter here: ".", ".." and names such as "self"
        // are passed over.
        if (parse_int(std::string_view(entry->d_name), pid))
            pids.push_back(pid);
    }
    return pids;
}

// The number on the line "KEY:<spaces or tabs>NUMBER" of a file such as
// /proc/PID/status or /proc/PID/io.
std::optional<std::uint64_t> read_keyed_number(const std::string& path, std::string_view key)
{
    const auto text = read_file(path);
    if (!text)
        return std::nullopt;
    // The newline put in front lets a key on the first line be found like any other, and ties the
    // key to the start of a line: "char" does not match inside "rchar:".
    const std::string lines = "\n" + *text;
    const std::string line_start = "\n" + std::string(key) + ":";
    const auto at = lines.find(line_start);
    if (at == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(lines).substr(at + line_start.size());
    // On a blank value find_first_not_of gives npos, which remove_prefix must not be handed;
    // std::min cuts it to the size, rest becomes empty and parse_int refuses it.
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    std::uint64_t value = 0;
    if (!parse_int(rest.substr(0, rest.find('\n')), value))
        return std::nullopt;
    return value;
}

// Decides both whether the syscall file is read and whether its answer is used. The callers of
// activity_from must use this same test, since a state taken as asleep here with no call handed
// over comes out as Unknown.
bool is_asleep(char state)
{
    return state == 'S' || state == 'D';
}

// call: what the syscall file said of a task asleep, nothing where it could not
// be read; only a sleep has a call to tell.
Activity activity_from(char state, const std::optional<SyscallState>& call)
{
    if (!is_asleep(state))
        return activity_of_state(state);
    return call ? activity_of_syscall(*call) : Activity::Unknown;
}

} // namespace

Activity activity_of_state(char state)
{
    switch (state) {
    case 'Z':
        return Activity::Zombie;
    case 'X':
        return Activity::Gone;
    case 'T':
    case 't':
        return Activity::Stopped;
    case 'R':
        return Activity::Running;
    // The sleeping states S and D end up here, and so does any letter not listed above.
    default:
        return Activity::Blocked;
    }
}

std::optional<std::string> read_file(const std::string& path)
{
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // What was read before an error is dropped with it, so a caller gets a whole file or
            // nothing. An empty file is not an error: it gives an empty string.
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // A full buffer cannot tell whether more follows, so only a shorter read ends the loop.
        // With 5000 bytes to give, reads of 4096 and 904 end it; with exactly 4096, a second read
        // returning 0 does.
        if (static_cast<std::size_t>(got) < sizeof buffer)
            return text;
    }
}

long ticks_per_second()
{
    // sysconf returns -1 on failure, which std::max turns into 0, so a caller must check for 0
    // before dividing. The value is asked for once and kept.
    static const long ticks = std::max(0L, sysconf(_SC_CLK_TCK));
    return ticks;
}

std::optional<ProcessStat> parse_stat(std::string_view text)
{
    // The first '(' and the last ')' bound the name: in "7 (a) b) S 1" they stand at 2 and 7,
    // which gives the name "a) b" and leaves " S 1" for the fields.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;

    ProcessStat stat;
    // The pid ends one character before the '(', at the space between them. With the '(' at the
    // very start the text is empty, and parse_int refuses it.
    if (!parse_int(text.substr(0, open > 0 ? open - 1 : 0), stat.pid))
        return std::nullopt;
    stat.name = std::string(text.substr(open + 1, close - open - 1));

    // Fields 3 onwards, numbered as in proc(5).
    std::string_view rest = text.substr(close + 1);
    const auto state = next_field(rest);
    if (state.size() != 1)
        return std::nullopt;
    stat.state = state[0];
    bool ok = true;
    // Fields 4 to 22 are required: the first one missing or malformed ends the loop and fails the
    // whole parse. Those not kept must still be taken off, since a field is known only by its
    // position.
    for (int field = 4; field <= 22 && ok; ++field) {
        const auto value = next_field(rest);
        switch (field) {
        case 4: ok = parse_int(value, stat.ppid); break;
        case 5: ok = parse_int(value, stat.pgrp); break;
        case 6: ok = parse_int(value, stat.session); break;
        case 7: ok = parse_int(value, stat.terminal); break;
        case 8: ok = parse_int(value, stat.terminal_group); break;
        case 14:
        // User and system time come as two fields and are summed: 120 in field 14 and 30 in field
        // 15 make 150 ticks.
        case 15: {
            std::uint64_t ticks = 0;
            ok = parse_int(value, ticks);
            stat.cpu_ticks += ticks;
            break;
        }
        case 20: ok = parse_int(value, stat.threads); break;
        case 22: ok = parse_int(value, stat.start_time); break;
        default: ok = !value.empty(); break;
        }
    }
    if (!ok)
        return std::nullopt;
    // Field 52, the exit code, exists on Linux 3.5 and later.
    int exit_status = 0;
    // From here on nothing is required: a line that ends early or a field that does not parse
    // leaves the defaults in place, and the stat is still returned.
    for (int field = 23; field <= 52; ++field) {
        const auto value = next_field(rest);
        if (value.empty())
            break;
        // Parsed into a local first, so that resident_pages stays none, not 0, when the field
        // cannot be read.
        if (std::uint64_t pages = 0; field == 24 && parse_int(value, pages))
            stat.resident_pages = pages;
        if (field == 33)
            parse_int(value, stat.ignored_signals);
        // The value is kept for a zombie only; for a live task a 0 here would pass for a
        // successful exit. It is in waitpid's form: 768 is 3 << 8, an exit with status 3.
        if (field == 52 && parse_int(value, exit_status) && stat.state == 'Z')
            stat.exit_status = exit_status;
    }
    return stat;
}

std::optional<ProcessStat> read_stat(pid_t pid)
{
    const auto text = read_file(process_path(pid, "stat"));
    return text ? parse_stat(*text) : std::nullopt;
}

std::optional<ProcessStat> read_zombie_stat(pid_t pid)
{
    auto stat = read_stat(pid);
    if (stat && stat->state != 'Z')
        stat.reset();
    return stat;
}

std::optional<ProcessStat> read_thread_stat(pid_t pid, pid_t tid)
{
    const auto text = read_file(thread_path(pid, tid, "stat"));
    return text ? parse_stat(*text) : std::nullopt;
}

std::vector<pid_t> list_pids()
{
    return list_numeric_entries("/proc");
}

std::vector<pid_t> list_threads(pid_t pid)
{
    return list_numeric_entries(process_path(pid, "task"));
}

std::optional<SyscallState> parse_syscall(std::string_view text)
{
    SyscallState call;
    auto first = next_field(text);
    // A task on a CPU has this one word for its whole line, so there is no number or argument to
    // parse.
    if (first == "running") {
        call.running = true;
        return call;
    }
    if (!parse_int(first, call.number))
        return std::nullopt;
    // After -1 the line has only the stack pointer and program counter, so going on to read six
    // arguments would fail a valid line.
    if (call.number == -1)
        return call;
    // All six hexadecimal arguments must be there. The stack pointer and program counter that
    // follow them are left unread.
    for (auto& arg : call.args) {
        if (!parse_int(next_field(text), arg, 16))
            return std::nullopt;
    }
    return call;
}

std::optional<SyscallState> read_syscall(pid_t pid)
{
    const auto text = read_file(process_path(pid, "syscall"));
    return text ? parse_syscall(*text) : std::nullopt;
}

std::optional<SyscallState> read_thread_syscall(pid_t pid, pid_t tid)
{
    const auto text = read_file(thread_path(pid, tid, "syscall"));
    return text ? parse_syscall(*text) : std::nullopt;
}

Activity activity_of_syscall(const SyscallState& call)
{
    if (call.running)
        return Activity::Running;
    switch (call.number) {
    case SYS_read:
        // The first argument is the descriptor. Only 0 counts as a pause: a program reading the
        // terminal through another descriptor, say 3, shows as Blocked.
        return call.args[0] == 0 ? Activity::Paused : Activity::Blocked;
    case SYS_wait4:
    case SYS_waitid:
        return Activity::Waiting;
    case SYS_clock_nanosleep:
    case SYS_nanosleep:
        return Activity::Sleeping;
    case SYS_futex:
#ifdef SYS_futex_waitv
    case SYS_futex_waitv:
#endif
        return Activity::Locked;
#ifdef SYS_poll
    // Some architectures, arm64 among them, have no poll, select or epoll_wait call, only the
    // variants below, so these names must be tested for before use.
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
        return Activity::Polling;
    // Also reached with number -1, a task blocked outside any system call.
    default:
        return Activity::Blocked;
    }
}

Activity read_activity(const ProcessStat& stat)
{
    // State and call are read at two moments. A task that woke in between has "running" in its
    // syscall file and is reported as Running, though its state letter said asleep.
    return activity_from(stat.state, is_asleep(stat.state) ? read_syscall(stat.pid) : std::nullopt);
}

Activity read_thread_activity(pid_t pid, const ProcessStat& thread_stat)
{
    // In a thread's stat line the first field is the thread's own id, so thread_stat.pid serves as
    // the tid, while pid names the process whose task directory holds it.
    return activity_from(thread_stat.state,
                         is_asleep(thread_stat.state) ? read_thread_syscall(pid, thread_stat.pid) : std::nullopt);
}

std::string_view to_string(Activity activity)
{
    // With no default case, a compiler that checks switches over enums can point out an Activity
    // added without a name. The return after the switch covers a value outside the enum.
    switch (activity) {
    case Activity::Running: return "running";
    case Activity::Paused: return "paused";
    case Activity::Waiting: return "waiting";
    case Activity::Sleeping: return "sleeping";
    case Activity::Locked: return "locked";
    case Activity::Polling: return "polling";
    case Activity::Blocked: return "blocked";
    case Activity::Unknown: return "unknown";
    case Activity::Stopped: return "stopped";
    case Activity::Zombie: return "zombie";
    case Activity::Gone: return "gone";
    }
    return "unknown";
}

std::optional<TaskStatus> parse_status(std::string_view text)
{
    TaskStatus status;
    // Whether each id was found is kept apart from its value, because 0 is a valid PPid (that of
    // init) and cannot stand for missing.
    bool tgid = false;
    bool ppid = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Steps over the newline too, or takes all that is left when the last line has none, so
        // text shrinks on every pass and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only the first colon splits the line, so a name with a colon in it stays whole:
        // "Name:\ta:b" gives "a:b".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto key = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
        if (key == "Name")
            status.name = std::string(value);
        else if (key == "Tgid")
            tgid = parse_int(value, status.tgid);
        else if (key == "PPid")
            ppid = parse_int(value, status.ppid);
        else if (key == "State" && !value.empty())
            status.state = value[0]; // "Z (zombie)"
        if (tgid && ppid)
            break; // Name and State come first; nothing after PPid is needed
    }
    if (!tgid || !ppid)
        return std::nullopt;
    return status;
}

std::optional<TaskStatus> read_status(pid_t tid)
{
    const auto text = read_file(process_path(tid, "status"));
    return text ? parse_status(*text) : std::nullopt;
}

std::optional<pid_t> read_thread_group(pid_t tid)
{
    const auto status = read_status(tid);
    return status ? std::optional<pid_t>(status->tgid) : std::nullopt;
}

std::optional<std::uint64_t> read_syscall_reads(pid_t pid)
{
    return read_keyed_number(process_path(pid, "io"), "syscr");
}

std::string process_path(pid_t pid, std::string_view file)
{
    return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

std::string thread_path(pid_t pid, pid_t tid, std::string_view file)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + std::string(file);
}

std::vector<pid_t> children(pid_t pid)
{
    std::vector<pid_t> found;
    // Each children file lists only what that one thread forked, so all threads are asked. One
    // that ended since the listing has no file to read and is passed over.
    for (const pid_t tid : list_threads(pid)) {
        const auto text = read_file(thread_path(pid, tid, "children"));
        if (!text)
            continue;
        std::string_view rest(*text);
        for (auto word = next_field(rest); !word.empty(); word = next_field(rest)) {
            pid_t child = 0;
            if (parse_int(word, child))
                found.push_back(child);
        }
    }
    return found;
}

std::vector<pid_t> descendants(pid_t root, const std::function<void(pid_t)>& before_children)
{
    std::vector<pid_t> tree;
    // First in, first out gives the tree level by level: for root 1 with children 2 and 3, and 4 a
    // child of 2, the result is 1, 2, 3, 4.
    std::deque<pid_t> queue{root};
    std::unordered_set<pid_t> seen;
    while (!queue.empty()) {
        const pid_t pid = queue.front();
        queue.pop_front();
        // A pid can turn up twice when a process gets a new parent during the walk; seen keeps it
        // from being handed over and listed again. A process already gone is dropped here and its
        // children are not looked for, so a root that is gone gives an empty result. A zombie
        // still has its stat and is kept.
        if (!seen.insert(pid).second || !read_stat(pid))
            continue;
        if (before_children)
            before_children(pid);
        tree.push_back(pid);
        for (const pid_t child : children(pid))
            queue.push_back(child);
    }
    return tree;
}

} // namespace procfs
