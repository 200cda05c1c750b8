// SPDX-License-Identifier: MIT
#include "tmux.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace harness {
namespace {

// Drives a tmux server through short-lived client processes that find it by its socket path. The
// server is a DemoRun kept from start until destruction; captures, keystrokes and pane queries all
// go through command, which runs one client to its end and returns what it printed. Waiting is
// repeated capturing that returns the last screen even on time-out, so the caller must check the
// text.
const char* const tmux_program = "/usr/bin/tmux";

} // namespace

Tmux::Tmux()
    : socket_((std::filesystem::temp_directory_path() / ("harness-tmux-" + std::to_string(getpid()))).string())
{
}

Tmux::~Tmux()
{
    // server_ is destroyed after this body, and its destructor fails the test over live processes,
    // so the server is told to quit and waited for first.
    if (server_) {
        command({"kill-server"});
        EXPECT_TRUE(server_->ends_within(30s));
    }
    std::filesystem::remove(socket_);
}

bool Tmux::available()
{
    return std::filesystem::exists(tmux_program);
}

void Tmux::start(const std::string& shell_command, int columns, int rows)
{
    // -f /dev/null keeps the user's configuration out, and -d is needed because the run has no
    // terminal to attach. The tmux server moves to a session of its own, hence follow_descendants.
    server_.emplace(tmux_program,
                    Options{.input = Input::EndOfFile,
                            .output = Output::Pipe,
                            .args = {"-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns),
                                     "-y", std::to_string(rows), shell_command},
                            .environment = {"TERM=xterm-256color"},
                            .follow_descendants = true});
}

std::string Tmux::command(std::vector<std::string> args)
{
    // -S is an option of tmux itself, so it must precede the command name.
    args.insert(args.begin(), {"-S", socket_});
    DemoRun client(tmux_program, {.input = Input::EndOfFile, .output = Output::Pipe, .args = args});
    EXPECT_TRUE(client.ends_within(30s));
    return client.output();
}

std::string Tmux::screen()
{
    return command({"capture-pane", "-p"});
}

std::string Tmux::wait_for(const std::function<bool(const std::string&)>& shown, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string text = screen();
        // The screen is tested before the deadline, so even a zero timeout takes one look.
        if (shown(text) || Clock::now() >= deadline)
            return text;
        std::this_thread::sleep_for(50ms); // the polling period: each look starts a tmux client
    }
}

std::string Tmux::wait_for_screen(const std::vector<std::string>& texts, Clock::duration timeout)
{
    return wait_for(
        [&](const std::string& text) {
            return std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return text.find(t) != std::string::npos; });
        },
        timeout);
}

std::string Tmux::wait_for_screen_without(const std::vector<std::string>& texts, Clock::duration timeout)
{
    return wait_for(
        [&](const std::string& text) {
            return std::none_of(texts.begin(), texts.end(), [&](const auto& t) { return text.find(t) != std::string::npos; });
        },
        timeout);
}

void Tmux::send_keys(const std::vector<std::string>& keys)
{
    // Each key is a separate argument: {"ls", "Enter"} types ls, then presses Enter.
    std::vector<std::string> args{"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    command(args);
}

std::string Tmux::pane_variable(const std::string& name)
{
    // For cursor_flag the format is #{cursor_flag}; the newline tmux prints after the value is
    // stripped so that callers can compare it directly.
    auto text = command({"display-message", "-p", "-t", "0", "#{" + name + "}"});
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace harness
