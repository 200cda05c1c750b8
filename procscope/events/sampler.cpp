#include "sampler.h"

#include "reaper.h"

#include <charconv>

namespace procscope {
namespace {

// The pid the kernel handed out last, the fifth field of /proc/loadavg ("... 3/211 4242").
std::optional<pid_t> last_pid()
{
    const auto text = procfs::read_file("/proc/loadavg");
    if (!text)
        return std::nullopt;
    const auto space = text->find_last_of(' ', text->find_last_not_of(" \n"));
    if (space == std::string::npos)
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text->data() + space + 1, text->data() + text->size(), pid);
    if (error != std::errc{})
        return std::nullopt;
    return pid;
}

pid_t read_pid_max()
{
    const auto text = procfs::read_file("/proc/sys/kernel/pid_max");
    pid_t max = 32768;
    if (text)
        std::from_chars(text->data(), text->data() + text->size(), max);
    return max;
}

} // namespace

Sampler::Sampler(pid_t self, pid_t root, std::size_t fd_budget)
    : self_(self), last_pid_(root), pid_max_(read_pid_max()), probe_(fd_budget, false)
{
}

void Sampler::look_from_now()
{
    last_pid_ = last_pid().value_or(last_pid_);
}

Pending Sampler::read(std::vector<Event>& out, std::size_t limit)
{
    return reap_children(self_, out, limit);
}

void Sampler::sample(std::span<const pid_t> pids, std::vector<Event>& out)
{
    // The processes known first, so that those that ended since the last sample
    // are gone before the new ones count as alive with them.
    std::unordered_set<pid_t> run(pids.begin(), pids.end());
    run.insert(self_);
    probe_.look(pids, false, out);
    const auto found = discover(run, out);
    std::vector<pid_t> all(pids.begin(), pids.end());
    all.insert(all.end(), found.begin(), found.end());
    probe_.look(found, false, out);
    probe_.sweep(all);
}

void Sampler::look_at(std::span<const pid_t> pids, std::vector<Event>& out)
{
    probe_.look(pids, false, out);
}

std::vector<pid_t> Sampler::discover(std::unordered_set<pid_t>& run, std::vector<Event>& out)
{
    std::vector<pid_t> found;
    const auto newest = last_pid();
    if (!newest || *newest == last_pid_)
        return found;
    // Every pid handed out since the last sample lies after last_pid_, in the order
    // the kernel gave them out, wrapping at pid_max. /proc/TID answers for a
    // thread's id too, with its process in Tgid.
    std::vector<procfs::TaskStatus> waiting;
    std::vector<pid_t> waiting_pids;
    const auto consider = [&](pid_t pid, const procfs::TaskStatus& task) {
        if (task.tgid != pid) {
            if (run.count(task.tgid))
                out.push_back({Clock::now(), ThreadCreated{pid, task.tgid}});
            return true;
        }
        if (!run.count(task.ppid))
            return false;
        run.insert(pid);
        found.push_back(pid);
        out.push_back({Clock::now(), found_running(pid, task.ppid)});
        return true;
    };
    for (pid_t pid = last_pid_;;) {
        pid = pid + 1 >= pid_max_ ? 1 : pid + 1;
        if (!run.count(pid)) {
            if (const auto task = procfs::read_status(pid); task && !consider(pid, *task)) {
                waiting.push_back(*task);
                waiting_pids.push_back(pid);
            }
        }
        if (pid == *newest)
            break;
    }
    last_pid_ = *newest;
    // A process whose parent was found later in the same pass (after a wrap).
    for (bool added = true; added;) {
        added = false;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting_pids[i] != 0 && consider(waiting_pids[i], waiting[i])) {
                waiting_pids[i] = 0;
                added = true;
            }
        }
    }
    return found;
}

} // namespace procscope
