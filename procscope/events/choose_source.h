// SPDX-License-Identifier: MIT
// Which event source follows the run: the best the system allows, or the one
// asked for. The connector reports everything without stopping anything but
// needs CAP_NET_ADMIN; ptrace sees everything too but stops each task at its
// forks and execs; sampling /proc always works but misses what lives less than
// a sample. Each refusal is kept, to say why a better source is not used.
#pragma once

#include "exit_records.h"
#include "source.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace procscope {

class ConnectorSource;
class ReapWatch;

// Where procscope's events come from (the best allowed, unless one is asked for).
enum class EventsChoice { Best, Connector, Ptrace, Sample };

struct ChosenSource {
    std::unique_ptr<EventSource> source;
    std::string why;         // why better sources are not used; empty when the best is
    std::vector<pid_t> tree; // an attached run: the processes found running, each after its parent
    // With the connector: the kernel's records of ends, which name the programs
    // that ended before their exec could be read (none where the kernel refuses).
    std::unique_ptr<ExitRecords> exit_records{};
};

struct SourceNeeds {
    EventsChoice choice = EventsChoice::Best;
    pid_t self = 0;                 // procscope's own pid
    std::size_t fd_budget = 0;      // the /proc files a source may keep open
    std::size_t connector_buffer = 16u << 20; // bytes asked of the kernel for the connector's queue
    std::size_t exit_records_buffer = 16u << 20; // and for the queue of the kernel's records of ends
    ReapWatch* reaps = nullptr;     // the watch every source tells its processes to, if any
};

class SourceChooser {
public:
    // Subscribes to the connector where the choice allows it, and with it to the
    // kernel's records of ends: before the command starts (or the attached tree
    // is walked), so that nothing it does goes unreported.
    explicit SourceChooser(const SourceNeeds& needs);
    ~SourceChooser();
    SourceChooser(const SourceChooser&) = delete;
    SourceChooser& operator=(const SourceChooser&) = delete;

    // For the command procscope started, which waits before its exec: ptrace
    // seizes it then. Throws where no source allowed by the choice can follow it.
    ChosenSource for_command(pid_t root);
    // For a running process and all its descendants, found now.
    ChosenSource for_attached(pid_t root);

private:
    bool allows(EventsChoice source) const;
    void refused(const std::string& why);
    // The sampler, where the choice allows it; throws otherwise.
    std::unique_ptr<EventSource> sampler(pid_t root);

    SourceNeeds needs_;
    std::unique_ptr<ConnectorSource> connector_;
    std::unique_ptr<ExitRecords> exit_records_;
    std::string why_;
};

} // namespace procscope
