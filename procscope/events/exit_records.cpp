// SPDX-License-Identifier: MIT
#include "exit_records.h"

#include "posix/netlink.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

namespace procscope {
namespace {

// The attributes of one netlink message's payload (or of a nested attribute),
// each checked to lie inside the bytes it is read from.
struct Attribute {
    std::uint16_t type = 0;
    std::span<const unsigned char> value;
};

bool next_attribute(std::span<const unsigned char>& rest, Attribute& attribute, std::string& error)
{
    if (rest.empty())
        return false;
    nlattr header{};
    if (rest.size() < sizeof header) {
        error = "an attribute of " + std::to_string(rest.size()) + " bytes, shorter than its header";
        return false;
    }
    std::memcpy(&header, rest.data(), sizeof header);
    if (header.nla_len < sizeof header || header.nla_len > rest.size()) {
        error = "an attribute whose length (" + std::to_string(header.nla_len) + ") is past the " +
                std::to_string(rest.size()) + " bytes that hold it";
        return false;
    }
    attribute.type = header.nla_type & NLA_TYPE_MASK;
    attribute.value = rest.subspan(sizeof header, header.nla_len - sizeof header);
    rest = rest.subspan(std::min<std::size_t>(NLA_ALIGN(header.nla_len), rest.size()));
    return true;
}

std::optional<std::uint32_t> u32_of(const Attribute& attribute)
{
    if (attribute.value.size() < sizeof(std::uint32_t))
        return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, attribute.value.data(), sizeof value);
    return value;
}

// The fields read here, all in the first versions of the record: anything
// shorter than ac_stime's end is not a record.
constexpr std::size_t record_needs = offsetof(taskstats, ac_stime) + sizeof(taskstats::ac_stime);
constexpr std::size_t tgid_needs = offsetof(taskstats, ac_tgid) + sizeof(taskstats::ac_tgid);

std::optional<ExitRecord> record_of(std::span<const unsigned char> bytes, std::string& error)
{
    if (bytes.size() < record_needs) {
        error = "a record of " + std::to_string(bytes.size()) + " bytes, shorter than the " +
                std::to_string(record_needs) + " its fields take";
        return std::nullopt;
    }
    // A newer kernel's record is longer, an older one's shorter: the common part is read.
    taskstats stats{};
    std::memcpy(&stats, bytes.data(), std::min(bytes.size(), sizeof stats));
    ExitRecord record;
    record.pid = static_cast<pid_t>(stats.ac_pid);
    record.tgid = bytes.size() >= tgid_needs ? static_cast<pid_t>(stats.ac_tgid) : 0;
    record.parent = static_cast<pid_t>(stats.ac_ppid);
    record.name.assign(stats.ac_comm, strnlen(stats.ac_comm, sizeof stats.ac_comm));
    record.cpu_us = stats.ac_utime + stats.ac_stime;
    record.lifetime_us = stats.ac_etime;
    record.exit_code = stats.ac_exitcode;
    return record;
}

// A TASKSTATS_TYPE_AGGR_PID or _AGGR_TGID: the id, then the record.
struct Aggregate {
    std::optional<std::uint32_t> id;
    std::optional<ExitRecord> record;
};

Aggregate aggregate_of(std::span<const unsigned char> nested, std::uint16_t id_type, std::string& error)
{
    Aggregate aggregate;
    Attribute attribute;
    while (next_attribute(nested, attribute, error)) {
        if (attribute.type == id_type)
            aggregate.id = u32_of(attribute);
        else if (attribute.type == TASKSTATS_TYPE_STATS)
            aggregate.record = record_of(attribute.value, error);
        // TASKSTATS_TYPE_NULL pads the record to eight bytes: nothing to read.
    }
    return aggregate;
}

void parse_message(std::span<const unsigned char> payload, std::vector<ExitMessage>& out, std::string& error)
{
    if (payload.size() < GENL_HDRLEN) {
        error = "a message shorter than its generic netlink header";
        return;
    }
    genlmsghdr header{};
    std::memcpy(&header, payload.data(), sizeof header);
    if (header.cmd != TASKSTATS_CMD_NEW)
        return; // not a record of an end
    auto rest = payload.subspan(GENL_HDRLEN);
    std::optional<ExitMessage> message;
    std::optional<pid_t> group;
    Attribute attribute;
    while (next_attribute(rest, attribute, error)) {
        if (attribute.type == TASKSTATS_TYPE_AGGR_PID) {
            const auto thread = aggregate_of(attribute.value, TASKSTATS_TYPE_PID, error);
            if (thread.record) {
                message.emplace();
                message->thread = *thread.record;
                // The attribute's id is the one the kernel addressed the record by.
                if (thread.id)
                    message->thread.pid = static_cast<pid_t>(*thread.id);
            }
        } else if (attribute.type == TASKSTATS_TYPE_AGGR_TGID) {
            if (const auto id = aggregate_of(attribute.value, TASKSTATS_TYPE_TGID, error).id)
                group = static_cast<pid_t>(*id);
        }
    }
    if (!message) {
        if (error.empty())
            error = "a record of an end without the ending task's record";
        return;
    }
    message->group_ended = group;
    out.push_back(std::move(*message));
}

// The CPUs the kernel may ever run tasks on, as the registration takes them ("0-14").
std::string possible_cpus(std::string& why_not)
{
    std::ifstream file("/sys/devices/system/cpu/possible");
    std::string cpus;
    if (!std::getline(file, cpus) || cpus.empty())
        why_not = "the kernel's records of ends: cannot read /sys/devices/system/cpu/possible";
    return cpus;
}

// Sends one request of the family, with one attribute, and waits (at most a
// second) for the kernel's acknowledgement; the answer's payload, if it sends
// one first, goes to answer. Returns the errno the kernel gave, or 0.
int request(int socket, std::uint16_t family, std::uint8_t command, std::uint8_t version, std::uint16_t attribute,
            std::span<const unsigned char> value, std::vector<unsigned char>* answer)
{
    std::vector<unsigned char> buffer(NLMSG_SPACE(GENL_HDRLEN + NLA_ALIGN(NLA_HDRLEN + value.size())));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(buffer.size());
    header.nlmsg_type = family;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    genlmsghdr generic{};
    generic.cmd = command;
    generic.version = version;
    nlattr attr{};
    attr.nla_type = attribute;
    attr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size());
    unsigned char* at = buffer.data();
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + NLMSG_HDRLEN, &generic, sizeof generic);
    std::memcpy(at + NLMSG_HDRLEN + GENL_HDRLEN, &attr, sizeof attr);
    std::memcpy(at + NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN, value.data(), value.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;
    alignas(nlmsghdr) unsigned char reply[16384];
    for (;;) {
        pollfd fd{socket, POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0)
            return ETIMEDOUT;
        const ssize_t got = ::recv(socket, reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return errno;
        auto length = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return EPROTO;
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            }
            if (answer != nullptr && message->nlmsg_type == family && message->nlmsg_len >= NLMSG_HDRLEN) {
                const auto* data = static_cast<const unsigned char*>(NLMSG_DATA(message));
                answer->assign(data, data + (message->nlmsg_len - NLMSG_HDRLEN));
            }
        }
    }
}

std::span<const unsigned char> bytes_of(const std::string& text)
{
    // With its terminating NUL: the kernel takes both strings as C strings.
    return {reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1};
}

// The id the kernel gave the taskstats family, 0 (with why_not) where it has none.
std::uint16_t family_id(int socket, std::string& why_not)
{
    std::vector<unsigned char> answer;
    const int error = request(socket, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME,
                              bytes_of(TASKSTATS_GENL_NAME), &answer);
    if (error != 0 || answer.size() < GENL_HDRLEN) {
        why_not = std::string("the kernel's records of ends: no ") + TASKSTATS_GENL_NAME +
                  " netlink family: " + std::strerror(error != 0 ? error : EPROTO);
        return 0;
    }
    auto rest = std::span<const unsigned char>(answer).subspan(GENL_HDRLEN);
    Attribute attribute;
    std::string parse_error;
    while (next_attribute(rest, attribute, parse_error)) {
        if (attribute.type == CTRL_ATTR_FAMILY_ID && attribute.value.size() >= sizeof(std::uint16_t)) {
            std::uint16_t id = 0;
            std::memcpy(&id, attribute.value.data(), sizeof id);
            return id;
        }
    }
    why_not = std::string("the kernel's records of ends: the answer for ") + TASKSTATS_GENL_NAME +
              " holds no family id" + (parse_error.empty() ? "" : " (" + parse_error + ")");
    return 0;
}

} // namespace

void parse_exit_messages(std::span<const unsigned char> datagram, std::uint16_t family, std::vector<ExitMessage>& out,
                         std::vector<std::string>& errors)
{
    while (!datagram.empty()) {
        nlmsghdr header{};
        if (datagram.size() < sizeof header) {
            errors.push_back("a message of " + std::to_string(datagram.size()) + " bytes, shorter than its header");
            return;
        }
        std::memcpy(&header, datagram.data(), sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) {
            errors.push_back("a message whose length (" + std::to_string(header.nlmsg_len) + ") is past the " +
                             std::to_string(datagram.size()) + " bytes read");
            return;
        }
        const auto payload = datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        std::string error;
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr answer{};
            if (payload.size() >= sizeof answer) {
                std::memcpy(&answer, payload.data(), sizeof answer);
                error = std::string("the kernel sent an error: ") + std::strerror(-answer.error);
            } else {
                error = "an error message too short to hold its error";
            }
        } else if (header.nlmsg_type == family) {
            parse_message(payload, out, error);
        }
        if (!error.empty())
            errors.push_back(std::move(error));
        datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    }
}

std::unique_ptr<ExitRecords> ExitRecords::open(std::size_t receive_buffer, std::string& why_not)
{
    const auto refused = [&](const std::string& what, int error) {
        why_not = "the kernel's records of ends: " + what + ": " + std::strerror(error) +
                  (error == EPERM ? " (it needs CAP_NET_ADMIN)" : "");
        return std::unique_ptr<ExitRecords>();
    };
    // A large queue, as the connector's: a burst of ends read a tick later loses nothing.
    posix::NetlinkFailure failure;
    posix::UniqueFd socket = posix::open_netlink(SOCK_RAW, NETLINK_GENERIC, 0, receive_buffer, failure);
    if (!socket)
        return refused(failure.call, failure.error);
    const std::uint16_t family = family_id(socket.get(), why_not);
    if (family == 0)
        return nullptr;
    std::string cpus = possible_cpus(why_not);
    if (cpus.empty())
        return nullptr;
    if (const int error = request(socket.get(), family, TASKSTATS_CMD_GET, TASKSTATS_GENL_VERSION,
                                  TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, bytes_of(cpus), nullptr);
        error != 0)
        return refused("register for CPUs " + cpus, error);
    return std::make_unique<ExitRecords>(std::move(socket), family, std::move(cpus));
}

ExitRecords::ExitRecords(posix::UniqueFd socket, std::uint16_t family, std::string cpus)
    : socket_(std::move(socket)), family_(family), cpus_(std::move(cpus))
{
}

ExitRecords::~ExitRecords()
{
    // The kernel would drop the listener at its next failed send; this saves it
    // the records meanwhile. Nothing is waited for.
    if (!socket_ || cpus_.empty())
        return;
    std::vector<unsigned char> buffer(NLMSG_SPACE(GENL_HDRLEN + NLA_ALIGN(NLA_HDRLEN + cpus_.size() + 1)));
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    header->nlmsg_len = static_cast<std::uint32_t>(buffer.size());
    header->nlmsg_type = family_;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* generic = static_cast<genlmsghdr*>(NLMSG_DATA(header));
    generic->cmd = TASKSTATS_CMD_GET;
    generic->version = TASKSTATS_GENL_VERSION;
    auto* attr = reinterpret_cast<nlattr*>(buffer.data() + NLMSG_HDRLEN + GENL_HDRLEN);
    attr->nla_type = TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK;
    attr->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + cpus_.size() + 1);
    std::memcpy(reinterpret_cast<unsigned char*>(attr) + NLA_HDRLEN, cpus_.c_str(), cpus_.size() + 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ::sendto(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel);
}

void ExitRecords::drain()
{
    const int overflows = batch_.drain(socket_.get(), [&](std::span<const char> datagram, bool cut) {
        // A record that cannot be read (or was cut) is one lost: nothing is made up for it.
        if (cut) {
            ++lost_;
            return;
        }
        messages_.clear();
        errors_.clear();
        parse_exit_messages({reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size()}, family_,
                            messages_, errors_);
        lost_ += errors_.size();
        const auto now = Clock::now();
        for (const auto& message : messages_)
            keep(message, now);
    });
    lost_ += static_cast<std::uint64_t>(overflows); // the queue overflowed: some records are gone
    expire(Clock::now());
}

void ExitRecords::keep(const ExitMessage& message, Clock::time_point drained_at)
{
    if (message.group_ended)
        groups_ended_[*message.group_ended] = drained_at;
    const auto& record = message.thread;
    // Only a process's main thread's record is asked for: another thread's is
    // not kept (where the record is too old to say, it is kept and expires).
    if (record.tgid != 0 && record.tgid != record.pid)
        return;
    kept_[record.pid].push_back({record, drained_at, lost_, message.group_ended.has_value()});
    order_.emplace_back(drained_at, record.pid);
    expire(drained_at);
}

void ExitRecords::expire(Clock::time_point now)
{
    while (!order_.empty() && (order_.front().first + keep_for < now || order_.size() > most_kept)) {
        const auto [at, pid] = order_.front();
        order_.pop_front();
        if (const auto it = kept_.find(pid); it != kept_.end()) {
            // Each pid's records are in the order read, as order_ is: the oldest
            // is this one, unless take removed it already.
            if (!it->second.empty() && it->second.front().drained_at == at)
                it->second.pop_front();
            if (it->second.empty())
                kept_.erase(it);
        }
    }
    std::erase_if(groups_ended_, [&](const auto& group) { return group.second + keep_for < now; });
}

std::size_t ExitRecords::size() const
{
    std::size_t count = 0;
    for (const auto& [pid, records] : kept_)
        count += records.size();
    return count;
}

std::optional<std::size_t> ExitRecords::match(pid_t pid, const LifeBounds& life) const
{
    const auto it = kept_.find(pid);
    if (it == kept_.end())
        return std::nullopt;
    // Pids come round again (on this kind of machine within seconds), so a record
    // is this process's only where the life it gives fits what procscope saw.
    // The record's lifetime runs from the task's start to the record, which the
    // kernel writes at the end; the fork report comes at the end of the fork,
    // after the start. So the process lived at least from its fork report to a
    // moment it was seen alive after it (its exec report), and at most from a
    // little before its fork report (fork_slack: how long the parent may be held
    // between the two) to the record's being read or the end's report, whichever
    // came first. A record from before the fork report was read is an earlier
    // process's. A record that does not fit is not taken: the name then stays
    // not known, never a wrong one. Only a process under the same pid that ended
    // within keep_for, a moment before this one's fork, with a lifetime within
    // these bounds, could be taken for it.
    constexpr auto fork_slack = std::chrono::milliseconds(100);
    const auto micros = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    const auto& records = it->second;
    for (std::size_t index = records.size(); index-- > 0;) {
        const Kept* kept = &records[index];
        if (kept->drained_at < life.forked)
            continue;
        const auto ended_by = std::min(kept->drained_at, life.ended_by);
        const auto least = micros(life.alive_at - life.forked) - 1; // ac_etime is cut to the microsecond
        const auto most = micros(ended_by - life.forked + fork_slack);
        const auto lifetime = static_cast<long long>(kept->record.lifetime_us);
        if (lifetime >= least && lifetime <= most)
            return index;
    }
    return std::nullopt;
}

std::optional<ExitRecord> ExitRecords::find(pid_t pid, const LifeBounds& life) const
{
    const auto index = match(pid, life);
    return index ? std::optional(kept_.at(pid)[*index].record) : std::nullopt;
}

std::optional<ExitRecord> ExitRecords::take(pid_t pid, const LifeBounds& life)
{
    const auto index = match(pid, life);
    if (!index)
        return std::nullopt;
    auto& records = kept_.at(pid);
    const Kept kept = records[*index];
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(*index));
    if (records.empty())
        kept_.erase(pid);
    // The main thread's record holds its own CPU time only: the whole process's
    // where it had no other thread, which a record of its group's end (in its own
    // message or a later one) would say; where records were lost since, such a
    // record may be among them.
    const auto group = groups_ended_.find(pid);
    const bool threads = kept.group_ended || (group != groups_ended_.end() && group->second >= kept.drained_at);
    ExitRecord record = kept.record;
    if (threads || lost_ != kept.lost_before)
        record.cpu_us.reset();
    if (group != groups_ended_.end())
        groups_ended_.erase(group);
    return record;
}

} // namespace procscope
