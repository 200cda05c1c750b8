// Turns what the command wrote to its terminal into plain lines of text: escape
// sequences and carriage returns are dropped, tabs expanded, backspaces applied.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace procscope {

class OutputText {
public:
    // Adds bytes; returns the lines they completed.
    std::vector<std::string> add(std::string_view bytes);
    // The text after the last newline.
    const std::string& partial() const { return partial_; }
    std::string take_partial() { return std::exchange(partial_, {}); }

private:
    enum class State { Text, Escape, ControlSequence, OperatingSystemCommand };
    State state_ = State::Text;
    std::string partial_;
};

} // namespace procscope
