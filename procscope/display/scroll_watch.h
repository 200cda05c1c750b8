// SPDX-License-Identifier: MIT
// Which bytes of the command's output end an action that scrolls the screen's
// top row away, told by a second libvterm parser (with no screen behind it)
// fed the same bytes as the pane's emulator, so that it reads them as the
// emulator does: an escape sequence or a title split between writes, a line
// feed inside a title (which is no line feed), a C1 control written as ESC and
// a letter.
//
// The pane needs this on a screen of one row: there libvterm erases the row a
// line feed scrolls away instead of pushing it to the scrollback (it pushes a
// row only as it moves the rows under it up over it, and a one-row screen has
// none), so the pane must take the row itself just before such a byte.
#pragma once

#include <vterm.h>

#include <memory>
#include <string_view>

namespace procscope {

class ScrollWatch {
public:
    enum class Action {
        other,
        // A line feed (LF, VT, FF, IND, NEL), a scroll up (SU) or a line deleted
        // (DL): each scrolls the top row away when the cursor is in that row
        // and the scroll region holds it.
        scroll,
        // Printable text, which may wrap to the next line.
        text,
    };

    ScrollWatch();

    // Reads bytes the emulator is fed, to stay in step with its parser.
    void read(std::string_view bytes);
    // Reads one byte: the action it ends, if any.
    Action read(char byte);

private:
    static int on_text(const char* bytes, std::size_t length, void* self);
    static int on_control(unsigned char control, void* self);
    static int on_csi(const char* leader, const long arguments[], int count, const char* intermediates, char command,
                      void* self);

    std::unique_ptr<VTerm, decltype(&vterm_free)> parser_;
    VTermParserCallbacks callbacks_{};
    Action last_ = Action::other;
};

} // namespace procscope
