/*
 * Runs the bytes one at a time through a small state machine that lets text through and swallows
 * escape sequences. The state and the unfinished line are kept between calls, so a sequence or a
 * line cut between two calls goes on where it stopped.
 */
#include "output_text.h"

namespace procscope {

std::vector<std::string> OutputText::add(std::string_view bytes)
{
    std::vector<std::string> lines;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (state_) {
        case State::Escape:
            state_ = c == '[' ? State::ControlSequence : c == ']' ? State::OperatingSystemCommand : State::Text;
            continue;
        case State::ControlSequence:
            if (byte >= 0x40 && byte <= 0x7e)
                state_ = State::Text;
            continue;
        case State::OperatingSystemCommand:
            // ESC may start the two-byte ending ESC \, whose backslash then leads from Escape back
            // to Text.
            if (c == '\a' || c == '\x1b')
                state_ = c == '\x1b' ? State::Escape : State::Text;
            continue;
        case State::Text:
            break;
        }
        switch (c) {
        case '\n':
            lines.push_back(std::exchange(partial_, {}));
            break;
        case '\x1b':
            state_ = State::Escape;
            break;
        case '\t':
            // Three bytes so far gain five spaces, eight gain eight.
            partial_.append(8 - partial_.size() % 8, ' ');
            break;
        case '\b':
            if (!partial_.empty())
                partial_.pop_back();
            break;
        default:
            if (byte >= 0x20 && byte != 0x7f)
                partial_ += c;
            break;
        }
    }
    return lines;
}

} // namespace procscope
