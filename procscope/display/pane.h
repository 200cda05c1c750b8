// SPDX-License-Identifier: MIT
// The command's terminal as the split screen shows it: a terminal emulator
// (libvterm) fed every byte the command writes, so that full-screen programs,
// carriage returns, colours, UTF-8 and double-width characters, the alternate
// screen and clear work as in a terminal of the pane's size. Nothing the command
// writes reaches the user's terminal raw: the split screen draws the emulator's
// cells, and what the emulator would answer (a cursor position report, a device
// attributes reply) goes back to the command, as from a terminal.
//
// Lines that scroll off the top are kept: the last `kept_lines` as the
// emulator's cells, for scrolling the pane back, and every older one as plain
// text in an unlinked temporary file, so that the whole output can be shown
// when procscope ends. libvterm pushes a row to be kept as it moves the rows
// under it up over it; a screen of one row has none, and there the pane takes
// each row a byte scrolls away itself (see ScrollWatch).
//
// Output faster than the pane is drawn is mostly lines that scroll off before
// anything looks at the pane. Such a line is not fed to the emulator when its
// cells are known exactly without it: it is plain text (printable ASCII ending
// in CR LF, no wider than the pane), and the lines the emulator took just
// before it showed every condition the line's cells depend on (see PlainLines
// below). Everything else, every escape sequence first of all, goes through
// the emulator in order.
#pragma once

#include "pane_cells.h"
#include "scroll_watch.h"
#include "spilled_lines.h"
#include "posix/pty.h"
#include "posix/unique_fd.h"

#include <vterm.h>

#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace procscope {

class TerminalPane {
public:
    static constexpr std::size_t kept_lines = 5000;
    // The terminal type the pane is, for the command's TERM: libvterm follows
    // xterm's sequences and colours, and sends keys as xterm does.
    static constexpr const char* terminal_type = "xterm-256color";

    // answer takes the bytes the emulated terminal sends back to the command.
    TerminalPane(posix::WindowSize size, std::function<void(std::string_view)> answer);
    ~TerminalPane();
    TerminalPane(const TerminalPane&) = delete;
    TerminalPane& operator=(const TerminalPane&) = delete;

    // The command's output. The last lines of a write, if they are plain lines
    // that may yet scroll off, can wait for the next write or look (the
    // members below that show the screen feed them first): output coming
    // faster than the screen is drawn then skips the emulator but for the
    // lines that stay on the screen at each look.
    void write(std::string_view bytes);
    void resize(posix::WindowSize size);
    posix::WindowSize size() const { return size_; }

    // Keys, encoded as the command's terminal modes want them (cursor keys in
    // application mode, and so on).
    void type_key(VTermKey key, VTermModifier modifier = VTERM_MOD_NONE);
    void type_character(char32_t c, VTermModifier modifier = VTERM_MOD_NONE);

    // What is on the pane's screen now.
    PaneCell cell(int row, int column);
    VTermPos cursor();
    // Plain lines change neither of these: they need no waiting lines fed.
    bool cursor_visible() const { return cursor_visible_; }
    bool alternate_screen() const { return alternate_screen_; }
    // The lines kept that scrolled off, oldest first.
    const std::deque<KeptLine>& scrollback();
    // How many lines of output were never fed to the emulator: they scrolled
    // off before anything looked, and were kept as they would have been (for
    // the bench and the tests, which check that they were).
    std::uint64_t lines_passed_by() const { return lines_passed_by_; }
    // Whether anything shown changed since the last call.
    bool take_damage();

    // How the output written at the end shows the cells' looks: plain text
    // until this is called. A line spilled to the file is written as it is at
    // once: call this before any output.
    void set_final_styling(Styling styling) { styling_ = styling; }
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

    // A complete plain line in a write: text (printable ASCII, at most the
    // pane's width) then CR LF.
    struct PlainLine {
        std::string_view text;
        std::string_view bytes; // text and its CR LF
    };
    // The plain line that begins bytes, if one does (a line of at most width
    // characters: printable ASCII, then CR LF).
    static std::optional<PlainLine> plain_line(std::string_view bytes, std::size_t width);
    // What the emulator was last seen to do with a plain line: while `steady`,
    // the cursor is at the start of the pane's bottom row, a line feed there
    // scrolls the whole primary screen up by one row into the scrollback, and
    // the line's cells were the style's cells for its characters. A line fed
    // in that state leaves it so, and its cells are those of `style` for any
    // character in `verified` (the bytes seen drawn as themselves since the
    // last byte that could change how characters are drawn: a character set
    // can map any byte to another glyph).
    struct PlainLines {
        bool steady = false;
        // The bottom row's blank, when a plain line's line feed was last seen
        // to scroll in an erased row there.
        std::optional<VTermScreenCell> fresh_row;
        std::shared_ptr<const PlainStyle> style;
        bool character_known = false; // style->character was seen (style->blank always is)
        std::bitset<128> verified;
    };
    // Damage merged as fits the screen's height.
    void set_damage_merge();
    // Takes the output (after the lines that waited from the last write).
    void take(std::string_view bytes);
    // Hands the emulator output bytes; on a screen of one row, one at a time,
    // taking each row that scrolls away (see ScrollWatch).
    void input(std::string_view bytes);
    // The emulator's cells of a row of the screen, as a line to keep.
    KeptLine screen_line(int row) const;
    // Keeps a line that scrolled off the top, as the emulator pushed it.
    void pushed(KeptLine line);
    // Feeds the emulator the plain lines waiting, if any.
    void settle();
    // Keeps the lines passed by (after the emulator pushed the rows above them).
    void keep_passed();
    // Feeds the emulator bytes that are not complete plain lines.
    void feed(std::string_view bytes);
    // Whether each character of a plain line's text was seen drawn as itself.
    bool characters_seen(std::string_view text) const;
    // Whether the cells of a plain line of this text are known while steady.
    bool known_line(std::string_view text) const;
    // Feeds the emulator one plain line, and sees whether it was steady.
    void feed_plain(const PlainLine& line);
    // A run of plain lines: those that scroll off within it go to the
    // scrollback without the emulator where PlainLines allows it. If the run
    // ends the write (at_end), the lines that would stay on the screen wait
    // in held_ while steady: true if they do.
    bool write_plain(const std::vector<PlainLine>& lines, bool at_end);
    void keep(KeptLine line);

    VTerm* terminal_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    ScrollWatch scroll_watch_; // reads what the emulator is fed, for a screen of one row
    bool row_erased_ = false;  // the whole top row was told damaged at once
    std::function<void(std::string_view)> answer_;
    posix::WindowSize size_;
    std::deque<KeptLine> scrollback_;
    PlainLines plain_;
    std::uint64_t pushes_ = 0; // lines the emulator scrolled into the scrollback
    // Lines passed by, for the scrollback once the emulator has scrolled off the
    // rows that were above them: `pushes_until_passed_` more of its lines.
    std::vector<KeptLine> passed_;
    int pushes_until_passed_ = 0;
    std::uint64_t pushes_when_passed_ = 0; // pushes_ when passed_ was begun
    // Complete plain lines not yet fed, and perhaps the start of the next.
    std::string held_;
    std::uint64_t lines_passed_by_ = 0;
    SpilledLines spilled_; // the lines older than the scrollback keeps
    Styling styling_;      // of the lines written at the end
    VTermPos cursor_{0, 0};
    bool cursor_visible_ = true;
    bool alternate_screen_ = false;
    bool damaged_ = true;
};

} // namespace procscope
