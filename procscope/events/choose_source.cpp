// SPDX-License-Identifier: MIT
#include "choose_source.h"

#include "connector_source.h"
#include "exit_records.h"
#include "reap_watch.h"
#include "ptrace_source.h"
#include "sampler.h"

#include <cstring>
#include <span>
#include <stdexcept>

namespace procscope {

SourceChooser::SourceChooser(const SourceNeeds& needs) : needs_(needs)
{
    if (!allows(EventsChoice::Connector))
        return;
    std::string why;
    connector_ = ConnectorSource::open(needs_.self, needs_.fd_budget, needs_.connector_buffer, why);
    if (!connector_) {
        refused(why);
        return;
    }
    // An opened connector is the run's source, and its reports of ends can come
    // late: the watch times the ends too.
    if (needs_.reaps)
        needs_.reaps->time_ends();
    // The ptrace source reads each name while the task is stopped at its exec,
    // and a sampler cannot know: only the connector's runs need the records.
    exit_records_ = ExitRecords::open(needs_.exit_records_buffer, why);
    if (!exit_records_)
        refused(why); // the connector goes on without them, as it did before
}

SourceChooser::~SourceChooser() = default;

bool SourceChooser::allows(EventsChoice source) const
{
    return needs_.choice == EventsChoice::Best || needs_.choice == source;
}

void SourceChooser::refused(const std::string& why)
{
    why_ += (why_.empty() ? "" : "; ") + why;
}

std::unique_ptr<EventSource> SourceChooser::sampler(pid_t root)
{
    if (!allows(EventsChoice::Sample))
        throw std::runtime_error("cannot follow the run as asked: " + why_);
    return std::make_unique<Sampler>(needs_.self, root, needs_.fd_budget);
}

ChosenSource SourceChooser::for_command(pid_t root)
{
    const pid_t first[] = {root};
    std::unique_ptr<EventSource> source;
    std::unique_ptr<ExitRecords> records;
    if (connector_) {
        source = std::move(connector_);
        records = std::move(exit_records_);
    } else if (allows(EventsChoice::Ptrace)) {
        if (const int error = PtraceSource::seize(root); error == 0)
            source = std::make_unique<PtraceSource>(needs_.self, needs_.fd_budget, true);
        else
            refused("ptrace: " + std::string(std::strerror(error)));
    }
    if (!source)
        source = sampler(root);
    source->watch_reapings(needs_.reaps);
    source->follow(first);
    return {std::move(source), why_, {root}, std::move(records)};
}

ChosenSource SourceChooser::for_attached(pid_t root)
{
    std::unique_ptr<PtraceSource> traced;
    if (!connector_ && allows(EventsChoice::Ptrace)) {
        traced = std::make_unique<PtraceSource>(needs_.self, needs_.fd_budget, false);
        traced->watch_reapings(needs_.reaps);
        if (const int error = traced->seize_process(root); error != 0) {
            refused("ptrace: " + std::string(std::strerror(error)));
            traced.reset();
        }
    }
    // Each process is seized (with ptrace) before its children are looked for:
    // one it makes from then on is followed from its fork.
    auto tree = procfs::descendants(root, [&](pid_t pid) {
        if (traced && pid != root)
            traced->seize_process(pid);
    });
    std::unique_ptr<EventSource> source;
    std::unique_ptr<ExitRecords> records;
    if (connector_) {
        source = std::move(connector_);
        records = std::move(exit_records_);
    } else if (traced)
        source = std::move(traced);
    else
        source = sampler(root);
    source->watch_reapings(needs_.reaps);
    source->follow(tree);
    return {std::move(source), why_, std::move(tree), std::move(records)};
}

} // namespace procscope
