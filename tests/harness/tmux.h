// SPDX-License-Identifier: MIT
// A tmux server of the test's own (its own socket) with one window, for tests
// of a program's screen in a real terminal; killed when the test ends.
#pragma once

#include "run.h"

#include <optional>
#include <string>
#include <vector>

namespace harness {

class Tmux {
public:
    Tmux();
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    static bool available();

    // Starts the server with one window of the given size running shell_command.
    void start(const std::string& shell_command, int columns = 100, int rows = 40);
    // Runs a tmux command against the server; returns its standard output.
    std::string command(std::vector<std::string> args);
    // The screen's text now.
    std::string screen();
    // Polls the screen until it shows all of texts, or the timeout passes;
    // returns the last screen.
    std::string wait_for_screen(const std::vector<std::string>& texts, Clock::duration timeout = 30s);
    // Polls until the screen shows none of texts; returns the last screen.
    std::string wait_for_screen_without(const std::vector<std::string>& texts, Clock::duration timeout = 30s);
    // Polls until shown holds for the screen; returns the last screen.
    std::string wait_for(const std::function<bool(const std::string&)>& shown, Clock::duration timeout = 30s);
    // Types keys (tmux key names or text) into the window.
    void send_keys(const std::vector<std::string>& keys);
    // A pane variable, such as alternate_on or cursor_flag.
    std::string pane_variable(const std::string& name);
    // The server's own run, with every process it started.
    DemoRun& server() { return *server_; }

private:
    std::string socket_;
    std::optional<DemoRun> server_;
};

} // namespace harness
