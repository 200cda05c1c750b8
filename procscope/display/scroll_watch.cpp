// SPDX-License-Identifier: MIT
#include "scroll_watch.h"

namespace procscope {

ScrollWatch::ScrollWatch() : parser_(vterm_new(1, 1), vterm_free)
{
    // As the pane's emulator: UTF-8, so bytes 0x80 to 0x9f are text, not C1 controls.
    vterm_set_utf8(parser_.get(), 1);
    callbacks_.text = on_text;
    callbacks_.control = on_control;
    callbacks_.csi = on_csi;
    vterm_parser_set_callbacks(parser_.get(), &callbacks_, this);
}

void ScrollWatch::read(std::string_view bytes)
{
    vterm_input_write(parser_.get(), bytes.data(), bytes.size());
}

ScrollWatch::Action ScrollWatch::read(char byte)
{
    last_ = Action::other;
    vterm_input_write(parser_.get(), &byte, 1);
    return last_;
}

int ScrollWatch::on_text(const char* bytes, std::size_t length, void* self)
{
    static_cast<ScrollWatch*>(self)->last_ = Action::text;
    // The parser hands over all it has and goes on after what is taken: take
    // what libvterm's screen takes as text, up to a C0 control or DEL, so that
    // the parser sees the same controls as the emulator's.
    std::size_t taken = 0;
    while (taken < length && static_cast<unsigned char>(bytes[taken]) >= 0x20 && bytes[taken] != 0x7f)
        ++taken;
    return static_cast<int>(taken);
}

int ScrollWatch::on_control(unsigned char control, void* self)
{
    // LF, VT and FF are line feeds to libvterm, and so are IND and NEL (ESC D
    // and ESC E reach here as those C1 controls).
    constexpr unsigned char index = 0x84;
    constexpr unsigned char next_line = 0x85;
    if (control == '\n' || control == '\v' || control == '\f' || control == index || control == next_line)
        static_cast<ScrollWatch*>(self)->last_ = Action::scroll;
    return 1;
}

int ScrollWatch::on_csi(const char* leader, const long*, int, const char* intermediates, char command, void* self)
{
    const bool plain = (leader == nullptr || *leader == '\0') && (intermediates == nullptr || *intermediates == '\0');
    if (plain && (command == 'S' || command == 'M'))
        static_cast<ScrollWatch*>(self)->last_ = Action::scroll;
    return 1;
}

} // namespace procscope
