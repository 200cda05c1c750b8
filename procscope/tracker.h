// Follows the processes of one run through /proc: which exist, what each is doing,
// which were adopted, and how each ended.
//
// Only the run's own processes are read on each sample, through files kept open
// (one pread each). New processes are found among the pids the kernel handed out
// since the last sample, which /proc/loadavg names, so a sample costs little more
// than the number of processes in the run.
#pragma once

#include "procfs.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace procscope {

using Clock = std::chrono::steady_clock;

// A /proc file of one process, read again on every sample.
class ProcFile {
public:
    ProcFile() = default;
    ProcFile(pid_t pid, const char* name);
    // The whole file now; std::nullopt once the process is gone.
    std::optional<std::string> read();

private:
    std::string path_;
    procfs::UniqueFd fd_;
    bool tried_open_ = false;
};

enum class Reaper { Parent, Procscope };

struct TrackedProcess {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string name;
    std::uint64_t order = 0; // creation order: the order in which forks were seen
    long threads = 1;
    procfs::Activity activity = procfs::Activity::Running;
    // For a process with more than one thread: how many threads do what.
    std::map<procfs::Activity, long> thread_activities;
    bool adopted = false;
    std::optional<int> exit_status; // a raw wait status, once it has ended
};

struct Event {
    Clock::duration at{};
    std::string text;
};

struct Tally {
    std::size_t created = 0;
    std::size_t alive = 0;   // not yet ended, zombies excluded
    std::size_t zombies = 0; // now
    std::size_t ended = 0;   // reaped
    std::size_t adopted = 0;
    std::size_t most_alive = 0;
    std::size_t threads_created = 0;
    std::size_t samples = 0; // reads of /proc so far
    std::size_t zombies_seen = 0;
    std::map<std::string, std::size_t> exit_statuses; // "0", "1", "killed by signal 9", "unknown"
};

class Tracker {
public:
    // root is the started command; self is the process that adopts orphans.
    Tracker(pid_t root, pid_t self, Clock::time_point start);

    // Reads /proc once and records what changed.
    void sample();
    // Records that this process reaped pid with the given wait status.
    void reaped(pid_t pid, int status);

    // With tracing, the tracer reports every fork and clone and every exit, so no
    // process of the run goes uncounted, however short its life; new processes
    // are then not looked for among the pids.
    void set_traced(bool traced) { traced_ = traced; }
    bool traced() const { return traced_; }
    void created(pid_t parent, pid_t child, bool thread);
    // A process has died: its children that are left now belong to procscope.
    void parent_ended(pid_t pid);
    // A process ran a new program: it has a new name.
    void executed(pid_t pid);
    // The wait status a task reported as it ended, before anyone reaped it.
    void exiting(pid_t tid, int status);

    // The processes that exist now (zombies included), by pid.
    const std::map<pid_t, TrackedProcess>& processes() const { return live_; }
    const Tally& tally() const { return tally_; }
    // The events since the last call, oldest first.
    std::vector<Event> take_events();
    // Whether anything shown has changed since the last call.
    bool take_changed() { return std::exchange(changed_, false); }

    pid_t root() const { return root_; }
    bool tracks(pid_t pid) const { return entries_.count(pid) != 0; }
    // The parent a process had when last seen (0 if unknown).
    pid_t parent_of(pid_t pid) const
    {
        const auto it = entries_.find(pid);
        return it == entries_.end() ? 0 : it->second.process.ppid;
    }

private:
    struct Entry {
        TrackedProcess process;
        ProcFile stat;
        ProcFile syscall;
        ProcFile schedstat;
        std::string last_schedstat; // its run time when last read in full
        long process_threads_seen = 0; // threads beyond the main one, counted so far
        bool seen_call = false;        // a system call other than restart_syscall was seen
    };

    void discover();
    void consider(pid_t pid, std::vector<procfs::ProcessStat>& waiting);
    void add(const procfs::ProcessStat& stat);
    bool update(Entry& entry);
    void end(Entry& entry, Reaper reaper, pid_t reaped_by);
    void event(std::string text);
    void count_status(const std::optional<int>& status);
    void count_alive();
    // former_parent is 0 when it ended before procscope saw the process.
    void adopt(TrackedProcess& process, pid_t former_parent);
    // A thread beyond the main one was made in process.
    void count_thread(pid_t process);

    pid_t root_;
    pid_t self_;
    Clock::time_point start_;
    pid_t last_pid_;
    bool traced_ = false;
    bool changed_ = true;
    std::uint64_t next_order_ = 0;
    std::map<pid_t, Entry> entries_;
    std::map<pid_t, TrackedProcess> live_;
    std::vector<Event> events_;
    Tally tally_;
};

// A wait status in words: "status 0", "killed by signal 9".
std::string describe_status(int status);

} // namespace procscope
