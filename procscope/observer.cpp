#include "observer.h"

#include "causal_order.h"
#include "command_input.h"
#include "events/choose_source.h"
#include "events/probe.h"
#include "events/reap_watch.h"
#include "front_watch.h"
#include "launch.h"
#include "posix/argv.h"
#include "posix/io.h"
#include "posix/pty.h"
#include "posix/unique_fd.h"
#include "run_control.h"
#include "run_outcome.h"
#include "sanitize.h"
#include "signals.h"
#include "tracker.h"
#include "user_facing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <span>
#include <system_error>

namespace procscope {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::size_t event_batch = 64; // kernel reports handled between two reads of the output

// The /proc files procscope may keep open at once: what the descriptor limit
// leaves after a reserve for everything else.
std::size_t proc_file_budget()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 3000;
    return limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur - 256) : 0;
}

// A quarter of the budget goes to the pidfds that tell reapings, the rest to the
// /proc files of the probe.
std::size_t probe_file_budget()
{
    const std::size_t all = proc_file_budget();
    return all - all / 4;
}

class Observer {
public:
    Observer(const Settings& settings, Inheritance&& inherited, pid_t front);
    int run();

private:
    enum Slot : std::size_t { UserInput, CommandOutput, Signals, Timer, Source, Reapings, Launched, LogOut, SlotCount };

    bool attached() const { return settings_.attach.has_value(); }
    void set_up_session();
    void start_attached();
    void watch_existing(pid_t root, pid_t parent, const std::string& name, const std::vector<pid_t>& tree);
    void announce(const RunInfo& run);
    SourceNeeds source_needs() const;
    void use(ChosenSource chosen);
    SourceFacts source_facts() const
    {
        return {std::string(source_->name()), source_->exact(), why_, reaps_why_};
    }
    void open_reap_watch();
    void start_timer();
    void open_displays(posix::WindowSize& size);
    void start_command();
    // Reads the signals that came, before the run starts: whether one asks procscope
    // to stop.
    bool stop_requested();
    void poll_once();
    void on_user_input(short events);
    void continue_the_run();
    void on_command_output();
    void on_signals();
    void on_signal(const signalfd_siginfo& info);
    void on_tick();
    void note_the_start();
    void take_events();
    void apply(std::vector<Event>& events);
    void apply_one(const Event& event);
    CausalOrder& order();
    void follow_the_front();
    bool front_allows_keys();
    void front_is_gone();
    void check_displays();
    // Says on standard error which displays failed (once the split screen, which
    // standard error would draw over, is gone).
    void tell_display_failures();
    void drain_displays();
    void end_the_run();
    // The run is over, or (an attached run) procscope stops watching it.
    void stop_watching() { run_over_ = true; }
    void drain_output();
    int finish();

    Settings settings_;
    Inheritance inherited_; // from procscope's caller, for the command
    pid_t self_ = getpid();
    // procscope's standard input is the user's terminal: the keys come from it, and
    // procscope's job can be sent to the background on it.
    const bool user_terminal_ = isatty(STDIN_FILENO) == 1;
    FrontWatch front_;
    Clock::time_point start_ = Clock::now();
    const char* doing_ = "starting"; // for a failure's message
    posix::UniqueFd signals_;
    posix::UniqueFd timer_;
    UserFacing user_; // the displays, and the terminal the user works in
    Displays& displays_ = user_.displays();
    posix::Pty pty_;
    std::optional<CommandInput> input_;
    std::optional<Launch> launch_;
    std::unique_ptr<EventSource> source_;
    std::unique_ptr<ReapWatch> reaps_; // each process's reaping as it happens, where the kernel tells it
    std::string reaps_why_;            // why it does not, where it does not
    Tracker tracker_{self_};
    std::optional<CausalOrder> order_; // between the source and the tracker, once the source is chosen
    std::vector<Change> changes_;
    bool input_open_ = user_terminal_; // keys are read from the user's terminal
    bool events_pending_ = false;
    bool run_over_ = false;
    bool started_ = false;
    OrphanedGroups orphaned_;   // the run's process groups that procscope hangs up on
    RunEnding ending_;          // the hang-up that ends the run, and the kill after it
    int output_error_ = 0;      // a write to a display failed with this errno, and the run ended
    std::string failed_display_ = "the log"; // the display it was
    std::size_t unwritten_ = 0; // bytes of the log its reader never took
    std::string why_;           // why better event sources are not used
    std::size_t found_running_ = 0; // processes of a watched run found at the start
    std::size_t samples_ = 0;
};

Observer::Observer(const Settings& settings, Inheritance&& inherited, pid_t front)
    : settings_(settings), inherited_(std::move(inherited)), front_(front, user_terminal_)
{
}

int Observer::run()
{
    try {
        set_up_session();
        if (attached())
            start_attached();
        else
            start_command();
        start_timer();
        while (!run_over_)
            poll_once();
        doing_ = "reading the last of the command's output";
        drain_output();
        doing_ = "writing the summary";
        return finish();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(std::string("out of memory while ") + doing_);
    }
}

void Observer::set_up_session()
{
    // A session of its own to lead, for the command's terminal; a watched run
    // has its own terminal, and the observer stays in the front's job, stopped
    // and continued with it.
    if (!attached() && setsid() < 0)
        fail("setsid");
    if (!attached() && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl(PR_SET_CHILD_SUBREAPER)");
    signals::ignore_in_observer();
    const sigset_t handled = signals::observer_handled();
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_.reset(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!signals_ || !timer_)
        fail("signalfd/timerfd");
    posix::WindowSize size{};
    doing_ = "opening the display";
    open_displays(size);
    if (attached()) {
        inherited_.let_go(); // the watched processes have a terminal of their own
        return;
    }
    doing_ = "opening the command's terminal";
    // The command's terminal echoes what is typed where a person types it.
    pty_ = posix::open_pty({.controlling = true,
                            .echo = !settings_.log || inherited_.input_is_terminal,
                            .nonblocking_master = true,
                            .size = size});
    input_.emplace(pty_.master.get());
}

void Observer::open_displays(posix::WindowSize& size)
{
    user_.open({.settings = settings_,
                .start = start_,
                .user_terminal = user_terminal_,
                .to_command =
                    [this](std::string_view bytes) {
                        if (input_)
                            input_->type(bytes);
                    },
                .stop_requested =
                    [this] {
                        pollfd signals{signals_.get(), POLLIN, 0};
                        return poll(&signals, 1, 100) > 0 && stop_requested();
                    },
                .keys_allowed = attached() || front_allows_keys()},
               size);
}

bool Observer::stop_requested()
{
    signalfd_siginfo info{};
    bool stop = false;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
        const int sig = static_cast<int>(info.ssi_signo);
        stop = stop || signals::ends_the_run(sig) || (sig == signals::front_gone && getppid() != front_.pid());
    }
    return stop;
}

void Observer::start_command()
{
    doing_ = "starting the command";
    open_reap_watch();
    // The connector is subscribed to before the command starts, so that nothing
    // it does goes unreported.
    SourceChooser chooser(source_needs());
    const posix::Argv argv(settings_.command);
    launch_.emplace(argv, pty_.slave.get(), inherited_);
    // The command has what it inherits; procscope lets go of it, so that the
    // command's closing a pipe, or its end of reading its input, is the real one.
    inherited_.let_go();
    use(chooser.for_command(launch_->pid()));
    launch_->release();
}

void Observer::start_attached()
{
    doing_ = "attaching";
    const pid_t root = *settings_.attach;
    const auto stat = procfs::read_stat(root);
    if (!stat)
        throw std::runtime_error("no process " + std::to_string(root) + " to watch");
    open_reap_watch();
    SourceChooser chooser(source_needs());
    auto chosen = chooser.for_attached(root);
    const auto tree = chosen.tree;
    use(std::move(chosen));
    watch_existing(root, stat->ppid, stat->name, tree);
}

SourceNeeds Observer::source_needs() const
{
    SourceNeeds needs{.choice = settings_.events, .self = self_, .fd_budget = probe_file_budget(), .reaps = reaps_.get()};
    // The connector's queue as PROCSCOPE_CONNECTOR_BUFFER asks (a small one shows
    // reports lost).
    if (const char* buffer = std::getenv("PROCSCOPE_CONNECTOR_BUFFER"))
        needs.connector_buffer = std::strtoul(buffer, nullptr, 10);
    return needs;
}

void Observer::use(ChosenSource chosen)
{
    source_ = std::move(chosen.source);
    why_ = std::move(chosen.why);
}

void Observer::watch_existing(pid_t root, pid_t parent, const std::string& name, const std::vector<pid_t>& tree)
{
    started_ = true;
    found_running_ = tree.size();
    const auto now = Clock::now();
    tracker_.started(root, name, now, changes_, parent, read_program(root).cmdline.value_or(std::string()));
    for (const pid_t pid : tree) {
        if (pid == root)
            continue;
        if (const auto stat = procfs::read_stat(pid))
            tracker_.apply({now, found_running(pid, stat->ppid)}, changes_);
    }
    announce({.command = {}, .root = root, .source = source_facts(), .start = start_, .started_at = now});
}

void Observer::announce(const RunInfo& run)
{
    // Every display learns of the run's start, then of the first changes.
    displays_.started(run);
    for (const auto& change : changes_)
        displays_.changed(change);
    changes_.clear();
}

void Observer::open_reap_watch()
{
    // Before any source: making sure the kernel wakes a poller at a reaping takes
    // a child of procscope's own, which no source must take for one of the run's.
    reaps_ = ReapWatch::open(proc_file_budget() / 4, reaps_why_);
}

void Observer::start_timer()
{
    itimerspec period{};
    const auto interval = std::chrono::nanoseconds(settings_.interval);
    period.it_interval.tv_sec = period.it_value.tv_sec = interval.count() / 1'000'000'000;
    period.it_interval.tv_nsec = period.it_value.tv_nsec = interval.count() % 1'000'000'000;
    timerfd_settime(timer_.get(), 0, &period, nullptr);
}

void Observer::poll_once()
{
    // While the front process is stopped, only signals and the timer (which
    // watches for it to go on) are heeded; while the log cannot take more, the
    // run is not read either, unless it is being ended (a traced process needs
    // procscope to take its stop for the hang-up to reach it). Keys are read
    // only while the user's terminal is procscope's.
    const bool active = !front_.stopped() && (!displays_.backlogged() || ending_.begun());
    const bool keys = active && !front_.away() && input_open_ && (input_ ? !input_->full() : user_.keys_from_terminal());
    Display* waiting = displays_.waiting();
    pollfd fds[SlotCount] = {};
    fds[UserInput] = {keys ? STDIN_FILENO : -1, POLLIN, 0};
    fds[CommandOutput] = {active && pty_.master ? pty_.master.get() : -1,
                          static_cast<short>(POLLIN | (input_ && input_->waiting() ? POLLOUT : 0)), 0};
    fds[Signals] = {signals_.get(), POLLIN, 0};
    fds[Timer] = {timer_.get(), POLLIN, 0};
    fds[Source] = {active ? source_->fd() : -1, POLLIN, 0};
    fds[Reapings] = {active && reaps_ ? reaps_->fd() : -1, POLLIN, 0};
    fds[Launched] = {launch_ ? launch_->fd() : -1, POLLIN, 0};
    fds[LogOut] = {waiting != nullptr ? waiting->fd() : -1, POLLOUT, 0};
    const int timeout = active && events_pending_ ? 0 : -1;
    if (fds[Reapings].fd >= 0 && timeout != 0)
        reaps_->note_quiet(); // a reaping that ends this wait came after it began
    if (poll(fds, SlotCount, timeout) < 0) {
        if (errno == EINTR)
            return;
        fail("poll");
    }
    if (fds[Launched].revents != 0)
        note_the_start();
    if (fds[LogOut].revents != 0)
        waiting->flush();
    if (fds[CommandOutput].revents & POLLOUT)
        input_->write_queued();
    if (fds[CommandOutput].revents & (POLLIN | POLLHUP))
        on_command_output();
    if (active && (events_pending_ || fds[Source].revents != 0 || fds[Reapings].revents != 0))
        take_events(); // the next batch, after the output was read
    if (fds[Signals].revents != 0)
        on_signals();
    if (fds[Timer].revents != 0)
        on_tick();
    if (fds[UserInput].revents != 0)
        on_user_input(fds[UserInput].revents);
    check_displays();
}

void Observer::on_user_input(short events)
{
    doing_ = "reading the keyboard";
    // Keys typed while procscope's front process is stopped, or sent to the
    // background, are the user's shell's.
    if (!front_allows_keys())
        return;
    if (user_.keys_from_terminal() && !(events & (POLLHUP | POLLERR))) {
        for (const auto request : user_.terminal()->read_keys()) {
            if (request == TerminalRequest::EndRun)
                end_the_run();
            else
                continue_the_run();
        }
        return;
    }
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        input_open_ = false; // the user's terminal is gone: the hang-up ends the run
        return;
    }
    if (input_)
        input_->type(std::string_view(buffer, static_cast<std::size_t>(got)));
}

void Observer::continue_the_run()
{
    // As a shell's fg would: every stopped process of the run goes on.
    for (const pid_t pid : stopped_processes(tracker_, run_processes(tracker_)))
        kill(pid, SIGCONT);
}

void Observer::on_command_output()
{
    doing_ = "showing the command's output";
    char buffer[65536];
    const ssize_t got = ::read(pty_.master.get(), buffer, sizeof buffer);
    if (got <= 0)
        return;
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    // What the run's processes did before they wrote this was reported before
    // it: taken first, a child's creation comes before its first line.
    if (!displays_.backlogged())
        do
            take_events();
        while (events_pending_ && !run_over_);
    doing_ = "showing the command's output";
    displays_.output(bytes);
}

void Observer::on_signals()
{
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == sizeof info)
        on_signal(info);
}

void Observer::on_signal(const signalfd_siginfo& info)
{
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
        events_pending_ = true; // taken by the loop (once the front goes on, if it is stopped)
    } else if (sig == signals::front_gone) {
        if (getppid() != front_.pid())
            front_is_gone();
    } else if (sig == SIGWINCH) {
        if (auto* terminal = user_.terminal()) {
            const auto size = terminal->resize();
            if (pty_.master)
                posix::set_window_size(pty_.master.get(), size);
        }
    } else if (signals::ends_the_run(sig)) {
        end_the_run();
    }
}

void Observer::on_tick()
{
    std::uint64_t expirations = 0;
    if (::read(timer_.get(), &expirations, sizeof expirations) < 0) {
        // Nothing to do: the next tick comes all the same.
    }
    follow_the_front();
    if (front_.stopped())
        return;
    doing_ = "sampling /proc";
    ++samples_;
    std::vector<Event> events;
    source_->sample(tracker_.pids(), events);
    // Whose job has the command's terminal: a job stopped inside the command's own
    // shell is not a stopped run.
    if (pty_.master)
        events.push_back({Clock::now(), TerminalForeground{std::max(tcgetpgrp(pty_.master.get()), 0)}});
    apply(events);
    order().tell_overdue(Clock::now());
    if (attached() && tracker_.processes().empty())
        stop_watching(); // the watched processes have all ended
    if (!attached()) {
        for (const pid_t pgrp : orphaned_.to_hang_up(tracker_)) {
            kill(-pgrp, SIGHUP);
            kill(-pgrp, SIGCONT);
        }
    }
    if (ending_.kill_due(Clock::now())) {
        for (const pid_t pid : run_processes(tracker_))
            kill(pid, SIGKILL);
    }
    doing_ = "drawing";
    displays_.refresh(tracker_);
}

void Observer::follow_the_front()
{
    user_.front_turned(front_.look(), front_.away());
}

bool Observer::front_allows_keys()
{
    if (front_.allows_keys())
        return true;
    follow_the_front();
    return false;
}

void Observer::front_is_gone()
{
    // Nobody waits for procscope any more and the user's shell has the terminal:
    // give it back as it was, draw nothing more on it, and end the run.
    front_.gone();
    input_open_ = false;
    user_.lose_the_terminal();
    end_the_run();
}

void Observer::check_displays()
{
    if (const auto failure = displays_.check()) {
        output_error_ = failure->error;
        failed_display_ = failure->name;
        end_the_run();
    }
    // Said at once, unless the split screen would draw over it: then at the end.
    if (user_.terminal() == nullptr)
        tell_display_failures();
}

void Observer::tell_display_failures()
{
    for (const auto& failure : displays_.take_failures())
        std::fprintf(stderr, "%s\n", failure.c_str());
}

void Observer::drain_displays()
{
    // The log's last entries wait for its reader, however slow (a pager), unless
    // procscope was told to stop: then they wait a moment only.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        check_displays();
        Display* waiting = displays_.waiting();
        if (waiting == nullptr)
            return;
        if (ending_.begun() && !deadline)
            deadline = Clock::now() + RunEnding::kill_grace;
        if (deadline && Clock::now() >= *deadline) {
            output_error_ = output_error_ ? output_error_ : ETIMEDOUT;
            unwritten_ = waiting->waiting();
            return;
        }
        pollfd fds[2] = {{waiting->fd(), POLLOUT, 0}, {signals_.get(), POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 && errno != EINTR)
            fail("poll");
        if (fds[0].revents != 0)
            waiting->flush();
        if (fds[1].revents != 0)
            on_signals(); // a request to stop sets the deadline
    }
}

void Observer::note_the_start()
{
    if (started_ || launch_->outcome() != Launch::Outcome::Running)
        return;
    started_ = true;
    // Its life starts when it was let go: reports of its first children, read
    // before this, carry later times. What it runs is what procscope ran: the
    // kernel names a process after the file it runs (at most 15 bytes of it), and
    // its command line is the arguments it was given. (Read from /proc at this
    // moment, the exec may not have set them yet: the pipe that says it came out
    // closes before the new program's arguments are in place.) Its children copy
    // both at their forks; an exec report, where the source has one, says what it
    // really runs if the kernel ran something else (a script without #!).
    const std::string& program = settings_.command.front();
    const std::string name = program.substr(program.rfind('/') + 1).substr(0, 15);
    std::string cmdline;
    for (const auto& word : settings_.command)
        cmdline += word + '\0';
    const auto born = launch_->released_at();
    tracker_.started(launch_->pid(), name.empty() ? std::string(unknown_name) : name, born, changes_, std::nullopt,
                     cmdline);
    announce({.command = settings_.command,
              .root = launch_->pid(),
              .source = source_facts(),
              .start = start_,
              .started_at = born});
}

void Observer::take_events()
{
    doing_ = "taking the kernel's reports";
    std::vector<Event> events;
    const Pending pending = source_->read(events, event_batch);
    events_pending_ = pending == Pending::More;
    apply(events);
    if (pending == Pending::NoChildren && !attached()) {
        order().finish(); // every process of the run has ended: nothing is left to wait for
        stop_watching();
    }
}

void Observer::apply(std::vector<Event>& events)
{
    // A report that the command runs a program means its exec came out: the
    // start is waited for, so that the report is not dropped as one from before
    // it (which the tracker would then take the next exec for).
    if (!started_ && launch_ && std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return std::holds_alternative<ProgramRun>(e.what) && pid_of(e) == launch_->pid();
        }))
        launch_->outcome_within(std::chrono::seconds(1));
    if (!started_)
        note_the_start(); // a report of the command's own means its exec has come out one way or the other
    // Nothing of the command counts before it runs its program: a command that
    // cannot be run never becomes a process of the run.
    if (!started_ && launch_)
        std::erase_if(events, [&](const Event& e) { return pid_of(e) == launch_->pid(); });
    order().hand_on(events);
}

CausalOrder& Observer::order()
{
    if (!order_)
        order_.emplace(tracker_, CausalOrder::kernel_ways(*source_, reaps_.get(),
                                                          [this](const Event& event) { apply_one(event); }),
                       source_->follows_every_process());
    return *order_;
}

void Observer::apply_one(const Event& event)
{
    tracker_.apply(event, changes_);
    for (const auto& change : changes_) {
        if (change.kind == ChangeKind::Ran)
            source_->refresh(change.process.pid);
        displays_.changed(change);
    }
    changes_.clear();
}

void Observer::end_the_run()
{
    if (attached()) {
        // Watching a run that is not procscope's: leave it be, and stop watching.
        stop_watching();
        return;
    }
    ending_.hang_up(run_processes(tracker_), Clock::now());
}

void Observer::drain_output()
{
    // Every process of the run has ended: read what is left of its output, up to
    // the hang-up that closing procscope's own end of the terminal brings. A
    // process outside the run that opened the terminal by its name may write on;
    // what it writes is read for a moment only, and a request to stop ends it.
    if (!pty_.master)
        return;
    pty_.slave.reset();
    const auto deadline = Clock::now() + RunEnding::kill_grace;
    while (Clock::now() < deadline) {
        pollfd fds[2] = {{pty_.master.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0 || (fds[1].revents != 0 && stop_requested()))
            break;
        if (fds[0].revents == 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(pty_.master.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        displays_.output(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
}

int Observer::finish()
{
    if (order_)
        order_->finish(); // what waited for a report that did not come is told as it stands
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const ObserverCost cost{seconds(usage.ru_utime) + seconds(usage.ru_stime),
                            std::chrono::duration<double>(Clock::now() - start_).count(), samples_};
    const bool ran = !launch_ || launch_->known_outcome() != Launch::Outcome::Failed;
    const auto found = attached() ? std::optional<std::size_t>(found_running_) : std::nullopt;
    const auto summary = ran ? summary_lines(tracker_.tally(), tracker_.command_status(), source_facts(), cost,
                                             found)
                             : std::vector<std::string>{};
    displays_.finish(tracker_, summary);
    drain_displays();
    displays_.clear();
    tell_display_failures();
    const RunOutcome outcome{.attached = attached(),
                             .launch_error = ran ? std::nullopt : std::optional<int>(launch_->error()),
                             .program = attached() ? std::string() : quoted_command({settings_.command.front()}),
                             .output_error = output_error_,
                             .failed_display = failed_display_,
                             .unwritten = unwritten_,
                             .command_status = tracker_.command_status()};
    if (const auto message = outcome_message(outcome))
        std::fprintf(stderr, "%s\n", message->c_str());
    return exit_code(outcome);
}

} // namespace

int observe(const Settings& settings, Inheritance&& inherited, pid_t front)
{
    Observer observer(settings, std::move(inherited), front);
    return observer.run();
}

} // namespace procscope
