// SPDX-License-Identifier: MIT
#include "observer.h"

#include "command_terminal.h"
#include "event_flow.h"
#include "launch.h"
#include "posix/argv.h"
#include "run_control.h"
#include "run_outcome.h"
#include "run_start.h"
#include "session.h"
#include "signals.h"
#include "tracker.h"
#include "user_facing.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace procscope {
namespace {

// A signal as the summary names it: SIGTERM.
std::string signal_name(int sig)
{
    const char* abbreviation = sigabbrev_np(sig);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::size_t event_batch = 64; // kernel reports handled between two reads of the output
// The command's output is drawn soon after it comes, not at the next tick (which
// would hold a typed key's echo back up to a tick): what comes in this time is
// drawn at once (a full-screen program answers a key in several writes)...
constexpr auto output_gather = std::chrono::milliseconds(2);
// ...and no more often than once in this time between ticks, however often the
// command writes.
constexpr auto output_frame = std::chrono::milliseconds(33);

class Observer {
public:
    Observer(const Settings& settings, Inheritance&& inherited, pid_t front);
    int run();

private:
    enum Slot : std::size_t { UserInput, CommandOutput, Signals, Timer, Source, Reapings, Launched, LogOut, SlotCount };

    bool attached() const { return settings_.attach.has_value(); }
    void open_terminals();
    void start();
    void poll_once();
    // How long the wait may last (-1: until something comes) for the reapings to
    // be timed as well as the run needs.
    int reapings_timeout(bool watching_reapings);
    // The wait until the output comes due to be drawn (-1: none is waiting).
    int output_timeout() const;
    void draw_output();
    void on_user_input(short events);
    void on_command_output();
    void on_signals();
    void on_signal(int sig);
    void on_tick();
    void take_events();
    void apply(std::vector<Event>& events);
    void check_displays();
    // Ends the run, for the reason why (which the summary gives).
    void end_the_run(const std::string& why);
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
    Clock::time_point start_time_ = Clock::now();
    const char* doing_ = "starting"; // for a failure's message
    Session session_;
    UserFacing user_; // the displays, the terminal the user works in, and procscope's own job control
    Displays& displays_ = user_.displays();
    CommandTerminal command_terminal_; // none for an attached run
    Tracker tracker_{self_};
    RunStart run_start_{tracker_, displays_, start_time_};
    Following following_;
    std::optional<EventFlow> flow_; // from the source to the displays, once the source is chosen
    bool input_open_ = user_terminal_; // keys are read from the user's terminal
    bool events_pending_ = false;
    bool run_over_ = false;
    Clock::time_point output_drawn_at_{};         // the last drawing of output between ticks
    std::optional<Clock::time_point> output_due_; // output not drawn yet is due then
    std::string ended_by_; // why procscope ended the run, where it did
    OrphanedGroups orphaned_;   // the run's process groups that procscope hangs up on
    RunEnding ending_;          // the hang-up that ends the run, and the kill after it
    // How the run ended, as procscope tells its caller: here, a display failure
    // that ended it (filled in at the end with the rest).
    RunOutcome outcome_{.failed_display = "the log"};
    std::size_t samples_ = 0;
};

Observer::Observer(const Settings& settings, Inheritance&& inherited, pid_t front)
    : settings_(settings), inherited_(std::move(inherited)),
      session_(!settings.attach.has_value()), user_(front, user_terminal_)
{
}

int Observer::run()
{
    try {
        open_terminals();
        start();
        session_.start_ticks(settings_.interval);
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

void Observer::open_terminals()
{
    posix::WindowSize size{};
    doing_ = "opening the display";
    user_.open({.settings = settings_,
                .start = start_time_,
                .user_terminal = user_terminal_,
                .to_command =
                    [this](std::string_view bytes) { command_terminal_.type(bytes); },
                .stop_requested =
                    [this] {
                        pollfd signals{session_.signals(), POLLIN, 0};
                        return poll(&signals, 1, 100) > 0 && session_.stop_requested(user_.front().pid());
                    },
                .keys_allowed = attached() || user_.front_allows_keys_at_start()},
               size);
    if (attached()) {
        inherited_.let_go(); // the watched processes have a terminal of their own
        return;
    }
    doing_ = "opening the command's terminal";
    // The command's terminal echoes what is typed where a person types it.
    command_terminal_.open(size, !settings_.log || inherited_.input_is_terminal);
}

void Observer::start()
{
    doing_ = attached() ? "attaching" : "starting the command";
    following_ = attached() ? run_start_.attach(*settings_.attach, settings_.events, self_)
                            : run_start_.start_command(settings_.command, settings_.events, self_,
                                                       command_terminal_.slave(), inherited_,
                                                       user_.command_terminal_type());
    flow_.emplace(tracker_, *following_.source, following_.reaps.get(), displays_, following_.exit_records.get());
}

void Observer::poll_once()
{
    // While the front process is stopped, only signals and the timer (which
    // watches for it to go on) are heeded; while the log cannot take more, the
    // run is not read either, unless it is being ended (a traced process needs
    // procscope to take its stop for the hang-up to reach it). Keys are read
    // only while the user's terminal is procscope's.
    displays_.flush(); // the log lines of the last turn, in one write
    const bool active = !user_.front().stopped() && (!displays_.backlogged() || ending_.begun());
    const bool keys = active && !user_.front().away() && input_open_ &&
                      (command_terminal_.is_open() ? !command_terminal_.full() : user_.keys_from_terminal());
    Display* waiting = displays_.waiting();
    pollfd fds[SlotCount] = {};
    fds[UserInput] = {keys ? STDIN_FILENO : -1, POLLIN, 0};
    fds[CommandOutput] = {active ? command_terminal_.master() : -1, command_terminal_.poll_events(), 0};
    fds[Signals] = {session_.signals(), POLLIN, 0};
    fds[Timer] = {session_.timer(), POLLIN, 0};
    fds[Source] = {active ? following_.source->fd() : -1, POLLIN, 0};
    fds[Reapings] = {active && following_.reaps ? following_.reaps->fd() : -1, POLLIN, 0};
    fds[Launched] = {run_start_.fd(), POLLIN, 0};
    fds[LogOut] = {waiting != nullptr ? waiting->fd() : -1, POLLOUT, 0};
    int timeout = active && events_pending_ ? 0 : reapings_timeout(fds[Reapings].fd >= 0);
    if (const int output = output_timeout(); output >= 0 && (timeout < 0 || output < timeout))
        timeout = output;
    // A reaping that ends this wait came after it began; one that waits already
    // is read now.
    if (fds[Reapings].fd >= 0 && timeout != 0 && !following_.reaps->note_quiet()) {
        events_pending_ = true;
        timeout = 0;
    }
    if (poll(fds, SlotCount, timeout) < 0) {
        if (errno == EINTR)
            return;
        fail("poll");
    }
    if (fds[Launched].revents != 0)
        run_start_.note();
    if (fds[LogOut].revents != 0)
        waiting->flush();
    if (fds[CommandOutput].revents & POLLOUT)
        command_terminal_.write_queued();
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
    if (output_due_ && Clock::now() >= *output_due_)
        draw_output();
    check_displays();
}

int Observer::output_timeout() const
{
    if (!output_due_)
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*output_due_ - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

void Observer::draw_output()
{
    // Output between ticks can follow a job stop inside the command's shell,
    // which takes its terminal back before it says so: whose job has the
    // terminal is read again for this drawing, not left as the last tick saw it
    // (the header would say the run is stopped until the next tick).
    if (const auto foreground = command_terminal_.foreground_group()) {
        std::vector<Event> events{{Clock::now(), TerminalForeground{*foreground}}};
        apply(events);
    }
    doing_ = "drawing";
    displays_.show_output(tracker_);
    output_drawn_at_ = Clock::now();
    output_due_.reset();
}

int Observer::reapings_timeout(bool watching_reapings)
{
    // A reaping is known to have come after the last look that found none
    // waiting. Waiting on, a zombie reaped 30 ms after its end could only be said
    // reaped within 30 ms of it: one look just past its threshold (and the watch's
    // margin) says whether it stayed a zombie that long.
    if (!watching_reapings)
        return -1;
    const auto now = Clock::now();
    const auto next = tracker_.next_zombie_threshold(now, ReapWatch::wake_margin);
    if (!next)
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1));
}

void Observer::on_user_input(short events)
{
    doing_ = "reading the keyboard";
    // Keys typed while procscope's front process is stopped, or sent to the
    // background, are the user's shell's.
    if (!user_.front_allows_keys())
        return;
    const auto input = user_.read_input(events);
    for (const auto request : input.requests) {
        if (request == TerminalRequest::EndRun)
            end_the_run("F10");
        else
            continue_the_run(tracker_);
    }
    if (!input.keys.empty())
        command_terminal_.type(input.keys);
    input_open_ = input_open_ && !input.closed;
}

void Observer::on_command_output()
{
    doing_ = "showing the command's output";
    char buffer[65536];
    const std::string_view bytes = command_terminal_.read(buffer);
    if (bytes.empty())
        return;
    // What the run's processes did before they wrote this was reported before
    // it: taken first, a child's creation comes before its first line.
    if (!displays_.backlogged())
        do
            take_events();
        while (events_pending_ && !run_over_);
    doing_ = "showing the command's output";
    displays_.output(bytes);
    if (user_.terminal() == nullptr)
        return; // no split screen: the log shows output its own way
    if (!output_due_)
        output_due_ = std::max(Clock::now() + output_gather, output_drawn_at_ + output_frame);
}

void Observer::on_signals()
{
    while (const auto sig = session_.next_signal())
        on_signal(*sig);
}

void Observer::on_signal(int sig)
{
    if (sig == SIGCHLD) {
        if (flow_)
            flow_->note_child_signal();
        events_pending_ = true; // taken by the loop (once the front goes on, if it is stopped)
    } else if (sig == signals::front_gone) {
        if (user_.take_front_gone()) {
            input_open_ = false; // the terminal is the user's shell's for good
            end_the_run("the terminal it ran in went away");
        }
    } else if (sig == SIGWINCH) {
        if (auto* terminal = user_.terminal())
            command_terminal_.resize(terminal->resize());
    } else if (signals::ends_the_run(sig)) {
        end_the_run(signal_name(sig));
    }
}

void Observer::on_tick()
{
    session_.take_tick();
    user_.follow_front();
    if (user_.front().stopped())
        return;
    doing_ = "sampling /proc";
    ++samples_;
    std::vector<Event> events;
    flow_->look(command_terminal_.foreground_group(), events);
    apply(events);
    flow_->tell_overdue();
    if (attached() && tracker_.processes().empty())
        stop_watching(); // the watched processes have all ended
    if (!attached())
        control_the_run(tracker_, orphaned_, ending_, Clock::now());
    doing_ = "drawing";
    displays_.refresh(tracker_);
    output_due_.reset(); // drawn with the rest
}

void Observer::check_displays()
{
    if (const auto failure = user_.check_displays()) {
        outcome_.note(*failure);
        end_the_run("a display failed");
    }
}

void Observer::take_events()
{
    doing_ = "taking the kernel's reports";
    std::vector<Event> events;
    const Pending pending = flow_->read(events, event_batch);
    events_pending_ = pending == Pending::More;
    apply(events);
    if (pending == Pending::NoChildren && !attached()) {
        flow_->finish(); // every process of the run has ended: nothing is left to wait for
        stop_watching();
    }
}

void Observer::apply(std::vector<Event>& events)
{
    run_start_.admit(events);
    flow_->hand_on(events);
}

void Observer::end_the_run(const std::string& why)
{
    if (attached()) {
        // Watching a run that is not procscope's: leave it be, and stop watching.
        stop_watching();
        return;
    }
    if (!ending_.begun() && !run_over_) {
        ended_by_ = why;
        displays_.ended_by_procscope(why);
    }
    ending_.hang_up(run_processes(tracker_), Clock::now());
}

void Observer::drain_output()
{
    // Every process of the run has ended: read what is left of its output, up to
    // the hang-up that closing procscope's own end of the terminal brings.
    if (!command_terminal_.is_open())
        return;
    command_terminal_.close_slave();
    session_.read_to_hang_up(command_terminal_.master(), RunEnding::kill_grace, user_.front().pid(),
                             [this](std::string_view bytes) { displays_.output(bytes); });
}

int Observer::finish()
{
    if (flow_)
        flow_->finish(); // what waited for a report that did not come is told as it stands
    const auto launch_error = run_start_.launch_error();
    const auto summary = launch_error ? std::vector<std::string>{}
                                      : summary_lines(tracker_.tally(), tracker_.command_status(), following_.facts(),
                                                      own_cost(start_time_, samples_), run_start_.found_running(),
                                                      ended_by_);
    displays_.finish(tracker_, summary);
    // The log's last entries wait for its reader, however slow (a pager), unless
    // procscope is told to stop.
    if (const auto failure = displays_.drain(RunEnding::kill_grace, ending_.begun(), session_.signals(), [this] {
            on_signals(); // a request to stop begins the run's ending
            return ending_.begun();
        }))
        outcome_.note(*failure);
    user_.close_displays();
    outcome_.attached = attached();
    outcome_.launch_error = launch_error;
    outcome_.program = attached() ? std::string() : quoted_command({settings_.command.front()});
    outcome_.command_status = tracker_.command_status();
    return tell_the_caller(outcome_);
}

} // namespace

int observe(const Settings& settings, Inheritance&& inherited, pid_t front)
{
    Observer observer(settings, std::move(inherited), front);
    return observer.run();
}

} // namespace procscope
