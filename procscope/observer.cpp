#include "observer.h"

#include "command_input.h"
#include "display/log_writer.h"
#include "display/screen.h"
#include "events/ptrace_source.h"
#include "events/sampler.h"
#include "launch.h"
#include "posix/argv.h"
#include "posix/pty.h"
#include "posix/unique_fd.h"
#include "signals.h"
#include "tracker.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace procscope {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr auto tick = std::chrono::milliseconds(100); // at most 10 samples and redraws a second
constexpr auto kill_grace = std::chrono::seconds(2);  // from the hang-up to the kill
constexpr std::size_t event_batch = 64; // kernel reports handled between two reads of the output

// The user's terminal in raw input mode for as long as procscope reads it, so that
// each key goes on to the command's terminal at once; output stays as it was.
class RawInput {
public:
    RawInput()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawInput()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// The /proc files procscope may keep open at once: what the descriptor limit
// leaves after a reserve for everything else.
std::size_t proc_file_budget()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 3000;
    return limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur - 256) : 0;
}

pid_t pid_of(const Event& event)
{
    return std::visit(
        [](const auto& what) -> pid_t {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, ThreadCreated> || std::is_same_v<T, ThreadEnded>)
                return what.process;
            else if constexpr (std::is_same_v<T, EventsLost>)
                return 0;
            else
                return what.pid;
        },
        event.what);
}

bool ends_a_process(const Event& event)
{
    return std::holds_alternative<ProcessExited>(event.what) || std::holds_alternative<ProcessReaped>(event.what) ||
           std::holds_alternative<ProcessVanished>(event.what);
}

class Observer {
public:
    Observer(const Settings& settings, const sigset_t& command_mask);
    int run();

private:
    enum Slot : std::size_t { UserInput, CommandOutput, Signals, Timer, Source, Launched, SlotCount };

    void set_up_session();
    void start_command();
    void poll_once();
    void on_user_input();
    void on_command_output();
    void on_signals();
    void on_tick();
    void on_launched();
    void take_events();
    void apply(std::vector<Event>& events);
    void apply_one(const Event& event);
    void settle_children(pid_t pid);
    void end_the_run();
    void drain_output();
    int finish();

    Settings settings_;
    sigset_t command_mask_;
    pid_t self_ = getpid();
    Clock::time_point start_ = Clock::now();
    posix::UniqueFd signals_;
    posix::UniqueFd timer_;
    Screen* screen_ = nullptr; // the split screen, when it is one of the displays
    std::vector<std::unique_ptr<Display>> displays_;
    std::optional<RawInput> raw_input_;
    posix::Pty pty_;
    std::optional<CommandInput> input_;
    std::optional<Launch> launch_;
    std::unique_ptr<EventSource> source_;
    Tracker tracker_{self_};
    std::vector<Change> changes_;
    bool input_open_ = true;
    bool events_pending_ = false;
    bool run_over_ = false;
    bool started_ = false;
    std::optional<Clock::time_point> kill_at_;
    std::size_t samples_ = 0;
};

Observer::Observer(const Settings& settings, const sigset_t& command_mask)
    : settings_(settings), command_mask_(command_mask)
{
}

int Observer::run()
{
    set_up_session();
    start_command();
    while (!run_over_)
        poll_once();
    drain_output();
    return finish();
}

void Observer::set_up_session()
{
    if (setsid() < 0)
        fail("setsid");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl(PR_SET_CHILD_SUBREAPER)");
    signals::ignore_in_observer();
    const sigset_t handled = signals::handled();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_.reset(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!signals_ || !timer_)
        fail("signalfd/timerfd");

    posix::WindowSize size{};
    if (settings_.log) {
        displays_.push_back(std::make_unique<LogWriter>(STDOUT_FILENO, start_));
        raw_input_.emplace();
        size = posix::window_size(STDOUT_FILENO).value_or(size);
    } else {
        auto screen = std::make_unique<Screen>(quoted_command(settings_.command));
        screen_ = screen.get();
        size = screen->output_size();
        displays_.push_back(std::move(screen));
    }
    pty_ = posix::open_pty({.controlling = true, .echo = !settings_.log, .nonblocking_master = true, .size = size});
    input_.emplace(pty_.master.get(), pty_.slave.get());
}

void Observer::start_command()
{
    const posix::Argv argv(settings_.command);
    launch_.emplace(argv, pty_.slave.get(), command_mask_);
    if (PtraceSource::seize(launch_->pid()) == 0) {
        auto source = std::make_unique<PtraceSource>(self_, proc_file_budget());
        source->follow(launch_->pid());
        source_ = std::move(source);
    } else {
        source_ = std::make_unique<Sampler>(self_, launch_->pid(), proc_file_budget());
    }
    launch_->release();

    itimerspec period{};
    period.it_interval.tv_nsec = period.it_value.tv_nsec = std::chrono::nanoseconds(tick).count();
    timerfd_settime(timer_.get(), 0, &period, nullptr);
}

void Observer::poll_once()
{
    pollfd fds[SlotCount] = {};
    fds[UserInput] = {input_open_ && !input_->full() ? STDIN_FILENO : -1, POLLIN, 0};
    fds[CommandOutput] = {pty_.master.get(), static_cast<short>(POLLIN | (input_->waiting() ? POLLOUT : 0)), 0};
    fds[Signals] = {signals_.get(), POLLIN, 0};
    fds[Timer] = {timer_.get(), POLLIN, 0};
    fds[Source] = {source_->fd(), POLLIN, 0};
    fds[Launched] = {launch_->fd(), POLLIN, 0};
    if (poll(fds, SlotCount, events_pending_ ? 0 : -1) < 0) {
        if (errno == EINTR)
            return;
        fail("poll");
    }
    if (fds[Launched].revents != 0)
        on_launched();
    if (fds[CommandOutput].revents & POLLOUT)
        input_->write_queued();
    if (fds[CommandOutput].revents & (POLLIN | POLLHUP))
        on_command_output();
    if (events_pending_ || fds[Source].revents != 0)
        take_events(); // the next batch, after the output was read
    if (fds[Signals].revents != 0)
        on_signals();
    if (fds[Timer].revents != 0)
        on_tick();
    if (fds[UserInput].revents != 0)
        on_user_input();
}

void Observer::on_user_input()
{
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        input_open_ = false;
        input_->end();
        return;
    }
    const std::string_view keys(buffer, static_cast<std::size_t>(got));
    if (screen_ && keys == "\x1b[5~")
        screen_->scroll_tree(-1);
    else if (screen_ && keys == "\x1b[6~")
        screen_->scroll_tree(1);
    else
        input_->type(keys);
}

void Observer::on_command_output()
{
    char buffer[65536];
    const ssize_t got = ::read(pty_.master.get(), buffer, sizeof buffer);
    if (got <= 0)
        return;
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    for (auto& display : displays_)
        display->output(bytes);
}

void Observer::on_signals()
{
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGCHLD)
            take_events();
        else if (sig == SIGWINCH && screen_)
            posix::set_window_size(pty_.master.get(), screen_->resize());
        else if (signals::ends_the_run(sig))
            end_the_run();
    }
}

void Observer::on_tick()
{
    std::uint64_t expirations = 0;
    if (::read(timer_.get(), &expirations, sizeof expirations) < 0) {
        // Nothing to do: the next tick comes all the same.
    }
    ++samples_;
    std::vector<Event> events;
    source_->sample(tracker_.pids(), events);
    apply(events);
    if (input_->ended())
        input_->keep_ended();
    if (kill_at_ && Clock::now() >= *kill_at_) {
        for (const pid_t pid : tracker_.pids())
            kill(pid, SIGKILL);
    }
    for (auto& display : displays_)
        display->refresh(tracker_);
}

void Observer::on_launched()
{
    if (started_ || launch_->outcome() != Launch::Outcome::Running)
        return;
    started_ = true;
    const auto stat = procfs::read_stat(launch_->pid());
    const std::string name = stat ? stat->name : "?";
    const auto now = Clock::now();
    tracker_.started(launch_->pid(), name, now, changes_);
    const RunInfo run{.command = settings_.command,
                      .root = launch_->pid(),
                      .source = {std::string(source_->name()), source_->exact()},
                      .start = start_,
                      .started_at = now};
    for (auto& display : displays_)
        display->started(run);
    for (const auto& change : changes_)
        for (auto& display : displays_)
            display->changed(change);
    changes_.clear();
}

void Observer::take_events()
{
    std::vector<Event> events;
    const Pending pending = source_->read(events, event_batch);
    events_pending_ = pending == Pending::More;
    apply(events);
    if (pending == Pending::NoChildren)
        run_over_ = true;
}

void Observer::apply(std::vector<Event>& events)
{
    if (!started_)
        on_launched(); // a report of the command's own means its exec has come out one way or the other
    for (const auto& event : events) {
        // Nothing of the command counts before it runs its program: a command
        // that cannot be run never becomes a process of the run.
        if (!started_ && pid_of(event) == launch_->pid())
            continue;
        apply_one(event);
    }
}

void Observer::apply_one(const Event& event)
{
    tracker_.apply(event, changes_);
    for (const auto& change : changes_) {
        if (change.kind == ChangeKind::Ran)
            source_->refresh(change.process.pid);
        for (auto& display : displays_)
            display->changed(change);
    }
    changes_.clear();
    // The children of a process that ended have been reaped by it or handed to a
    // reaper by now: /proc tells which, right after.
    if (ends_a_process(event))
        settle_children(pid_of(event));
}

void Observer::settle_children(pid_t pid)
{
    const auto children = tracker_.children_of(pid);
    if (children.empty())
        return;
    for (const pid_t child : children)
        source_->refresh(child);
    std::vector<Event> looks;
    source_->look_at(children, looks);
    for (const auto& event : looks)
        apply_one(event);
}

void Observer::end_the_run()
{
    if (kill_at_)
        return;
    // Told to stop: hang up on the run as a closed terminal would, then kill what
    // is left a moment later.
    for (const pid_t pid : tracker_.pids()) {
        kill(pid, SIGHUP);
        kill(pid, SIGCONT);
    }
    kill_at_ = Clock::now() + kill_grace;
}

void Observer::drain_output()
{
    // Every process of the run has ended: read what is left of its output, up to
    // the hang-up that closing procscope's own end of the terminal brings.
    pty_.slave.reset();
    for (;;) {
        pollfd fd{pty_.master.get(), POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0)
            break;
        char buffer[65536];
        const ssize_t got = ::read(pty_.master.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (auto& display : displays_)
            display->output(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
}

int Observer::finish()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const ObserverCost cost{seconds(usage.ru_utime) + seconds(usage.ru_stime),
                            std::chrono::duration<double>(Clock::now() - start_).count(), samples_};
    const auto status = tracker_.command_status();
    const auto summary = summary_lines(tracker_.tally(), status.value_or(0),
                                       {std::string(source_->name()), source_->exact()}, cost);
    for (auto& display : displays_)
        display->finish(tracker_, summary);
    displays_.clear();
    if (launch_->outcome() == Launch::Outcome::Failed) {
        std::fprintf(stderr, "procscope: cannot run %s: %s\n", quoted_command({settings_.command.front()}).c_str(),
                     std::strerror(launch_->error()));
        return 127;
    }
    return status ? signals::exit_code_of(*status) : 1;
}

} // namespace

int observe(const Settings& settings, const sigset_t& command_mask)
{
    Observer observer(settings, command_mask);
    return observer.run();
}

} // namespace procscope
