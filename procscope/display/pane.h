// The command's terminal as the split screen shows it: a terminal emulator
// (libvterm) fed every byte the command writes, so that full-screen programs,
// carriage returns, colours, UTF-8 and double-width characters, the alternate
// screen and clear work as in a terminal of the pane's size. Nothing the command
// writes reaches the user's terminal raw: the split screen draws the emulator's
// cells, and what the emulator would answer (a cursor position report, a device
// attributes reply) goes back to the command, as from a terminal.
//
// Lines that scroll off the top are kept: the last `kept_lines` as cells, for
// scrolling the pane back, and every older one as plain text in an unlinked
// temporary file, so that the whole output can be shown when procscope ends.
#pragma once

#include "posix/pty.h"
#include "posix/unique_fd.h"

#include <vterm.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

struct CellStyle {
    bool bold = false;
    bool underline = false;
    bool italic = false;
    bool reverse = false;
    VTermColor foreground{};
    VTermColor background{};
};

// One character cell: up to a few code points (a base and its combining marks),
// and its width in columns (2 for a double-width character, 0 for the cell after one).
struct PaneCell {
    std::u32string text;
    int width = 1;
    CellStyle style;
};

class TerminalPane {
public:
    static constexpr std::size_t kept_lines = 5000;

    // answer takes the bytes the emulated terminal sends back to the command.
    TerminalPane(posix::WindowSize size, std::function<void(std::string_view)> answer);
    ~TerminalPane();
    TerminalPane(const TerminalPane&) = delete;
    TerminalPane& operator=(const TerminalPane&) = delete;

    // The command's output.
    void write(std::string_view bytes);
    void resize(posix::WindowSize size);
    posix::WindowSize size() const { return size_; }

    // Keys, encoded as the command's terminal modes want them (cursor keys in
    // application mode, and so on).
    void type_key(VTermKey key, VTermModifier modifier = VTERM_MOD_NONE);
    void type_character(char32_t c, VTermModifier modifier = VTERM_MOD_NONE);

    // What is on the pane's screen now.
    PaneCell cell(int row, int column) const;
    VTermPos cursor() const { return cursor_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool alternate_screen() const { return alternate_screen_; }
    // The lines kept that scrolled off, oldest first.
    const std::deque<std::vector<PaneCell>>& scrollback() const { return scrollback_; }
    // Whether anything shown changed since the last call.
    bool take_damage() { return std::exchange(damaged_, false); }

    // Every line of the command's output as a plain terminal would have left it:
    // the lines that scrolled off, then the normal screen (not the alternate one
    // of a full-screen program) to its last line with text. Ends the emulation.
    std::string final_text();
    // The same, handed to out a part at a time.
    void write_final_text(const std::function<void(std::string_view)>& out);

private:
    static int on_damage(VTermRect, void* self);
    static int on_move_rect(VTermRect, VTermRect, void* self);
    static int on_move_cursor(VTermPos pos, VTermPos, int visible, void* self);
    static int on_property(VTermProp property, VTermValue* value, void* self);
    static int on_push_line(int columns, const VTermScreenCell* cells, void* self);
    static int on_pop_line(int columns, VTermScreenCell* cells, void* self);
    static void on_output(const char* bytes, std::size_t length, void* self);

    PaneCell convert(const VTermScreenCell& cell) const;
    void spill(const std::vector<PaneCell>& line);

    VTerm* terminal_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    std::function<void(std::string_view)> answer_;
    posix::WindowSize size_;
    std::deque<std::vector<PaneCell>> scrollback_;
    // Writes the buffered lines to the file; if that fails, the file is cut back
    // to the lines it held whole, the buffered ones are counted lost, and no more
    // are spilled.
    void write_spill_buffer();

    posix::UniqueFd spilled_; // older lines, as text
    off_t spilled_size_ = 0;  // bytes of whole lines in it
    bool spill_failed_ = false;
    std::string spill_buffer_;
    std::size_t buffered_lines_ = 0; // in spill_buffer_
    std::size_t lines_lost_ = 0;     // lines that could not be spilled
    VTermPos cursor_{0, 0};
    bool cursor_visible_ = true;
    bool alternate_screen_ = false;
    bool damaged_ = true;
};

// The text of a line of cells: printable UTF-8, trailing blanks dropped.
std::string line_text(const std::vector<PaneCell>& line);

} // namespace procscope
