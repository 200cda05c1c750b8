// SPDX-License-Identifier: MIT
// Reading what /proc says about processes: their stat line, the system call they
// are blocked in, and their I/O counters.
//
// Every reader returns std::nullopt when the process is gone (or was never there),
// because a process may end between listing /proc and reading its files.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace procfs {

// The fields of /proc/PID/stat that this project looks at.
struct ProcessStat {
    pid_t pid = 0;
    std::string name{};  // the command name between the parentheses
    char state = '?';    // R, S, D, T, t, Z, X, ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    std::uint64_t terminal = 0; // its controlling terminal's device number (tty_nr), 0 for none
    pid_t terminal_group = 0;   // the foreground process group of that terminal (tpgid)
    long threads = 0;
    std::uint64_t cpu_ticks = 0;  // user and system time of all its threads, in clock ticks
    std::uint64_t start_time = 0; // clock ticks after boot
    // Its resident set, in pages (field 24): what statm's second field shows, read
    // with the stat line at no extra cost. 0 for a zombie, whose memory is gone.
    std::optional<std::uint64_t> resident_pages{};
    // The signals it ignores (field 33, a bitmap: bit N-1 for signal N). A
    // parent that ignores SIGCHLD has its children reaped by the kernel as they end.
    std::uint64_t ignored_signals = 0;
    bool ignores(int signal) const { return signal > 0 && signal <= 64 && (ignored_signals >> (signal - 1) & 1) != 0; }
    // The wait status of a task that has ended (a zombie), as waitpid() would give
    // it; the kernel shows it only to a process allowed to trace this one.
    std::optional<int> exit_status{};
};

// Parses the text of a stat file. The command name may itself contain ')' and
// spaces, so the fields are read after the last ')'.
std::optional<ProcessStat> parse_stat(std::string_view text);

// The clock ticks in a second, the unit of stat's times (0 where the system
// does not say).
long ticks_per_second();

std::optional<ProcessStat> read_stat(pid_t pid);
// Its stat where the process is a zombie now (its figures, CPU time among them,
// are final); none where it runs, is gone, or cannot be read.
std::optional<ProcessStat> read_zombie_stat(pid_t pid);
// One thread's stat line (/proc/PID/task/TID/stat).
std::optional<ProcessStat> read_thread_stat(pid_t pid, pid_t tid);

// The numeric entries of /proc, or of /proc/PID/task.
std::vector<pid_t> list_pids();
std::vector<pid_t> list_threads(pid_t pid);

// What /proc/PID/syscall shows: the call a blocked task is in, with its arguments.
struct SyscallState {
    bool running = false; // the task was on a CPU: no call to report
    long number = -1;     // -1: blocked, but not in a system call
    std::array<std::uint64_t, 6> args{};
};

std::optional<SyscallState> parse_syscall(std::string_view text);
std::optional<SyscallState> read_syscall(pid_t pid);
std::optional<SyscallState> read_thread_syscall(pid_t pid, pid_t tid);

// How a process is spending its time, in the terms the demos use.
enum class Activity {
    Running,  // on a CPU or ready to run
    Paused,   // blocked reading standard input (a getchar() pause)
    Waiting,  // blocked in wait() for a child
    Sleeping, // blocked in sleep()
    Locked,   // blocked on a lock or a thread join (futex)
    Polling,  // blocked waiting for input or events (poll, select, epoll_wait)
    Blocked,  // blocked in some other call
    Unknown,  // asleep, in a call that cannot be read (another user's process)
    Stopped,  // stopped by a signal or a tracer
    Zombie,   // ended, not yet reaped by its parent
    Gone,     // no longer in /proc
};

std::string_view to_string(Activity activity);

// The activity that a state letter alone tells: Running, Stopped, Zombie or Gone;
// Blocked for a task asleep (S, D), whose system call says more.
Activity activity_of_state(char state);

// Maps a blocked task's system call to an activity (Paused, Waiting, Sleeping,
// Locked, Polling or Blocked).
Activity activity_of_syscall(const SyscallState& call);

// Combines the state letter with /proc/PID/syscall. The syscall file is read only
// for a task that is asleep, which keeps the cost low for large runs; a task
// asleep whose syscall file cannot be read (EACCES for another user's process, or
// a kernel without the file) is Unknown.
Activity read_activity(const ProcessStat& stat);
Activity read_thread_activity(pid_t pid, const ProcessStat& thread_stat);

// What /proc/TID/status says of a task's place: its name, its state letter, its
// process (Tgid) and its parent's (PPid). It answers for a thread's id too, and
// for a zombie.
struct TaskStatus {
    std::string name;
    pid_t tgid = 0;
    pid_t ppid = 0;
    char state = '?'; // R, S, D, T, t, Z, X, ...
};
std::optional<TaskStatus> parse_status(std::string_view text);
std::optional<TaskStatus> read_status(pid_t tid);

// The thread group (process) a task belongs to: Tgid in /proc/TID/status.
std::optional<pid_t> read_thread_group(pid_t tid);

// The read system calls a process has made so far (syscr in /proc/PID/io).
std::optional<std::uint64_t> read_syscall_reads(pid_t pid);

// Reads a whole small file of /proc (or /sys); std::nullopt when it cannot be
// opened or read. Such a file gives all it has to a read with room for it, so a
// read that leaves room over is its end (as ProcFile takes it), and no read is
// made to find the end of file.
std::optional<std::string> read_file(const std::string& path);

// "/proc/PID/FILE", and "/proc/PID/task/TID/FILE" for one thread.
std::string process_path(pid_t pid, std::string_view file);
std::string thread_path(pid_t pid, pid_t tid, std::string_view file);

// The children the process has now, made by any of its threads (the children
// files of its tasks); empty for one gone.
std::vector<pid_t> children(pid_t pid);
// The process and all its descendants now, each after its parent; each is handed
// to before_children (if given) before its children are read, so that a caller
// can start following it before it can fork more.
std::vector<pid_t> descendants(pid_t root, const std::function<void(pid_t)>& before_children = {});

} // namespace procfs
