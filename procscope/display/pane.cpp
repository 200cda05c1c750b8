// SPDX-License-Identifier: MIT
#include "pane.h"

#include "posix/io.h"
#include "sanitize.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace procscope {
namespace {

using namespace cells;

// An unlinked file in the temporary folder, gone with its descriptor.
} // namespace

TerminalPane::TerminalPane(posix::WindowSize size, std::function<void(std::string_view)> answer)
    : terminal_(vterm_new(size.rows, size.columns)), screen_(vterm_obtain_screen(terminal_)),
      answer_(std::move(answer)), size_(size)
{
    vterm_set_utf8(terminal_, 1);
    vterm_output_set_callback(terminal_, on_output, this);
    callbacks_.damage = on_damage;
    callbacks_.moverect = on_move_rect;
    callbacks_.movecursor = on_move_cursor;
    callbacks_.settermprop = on_property;
    callbacks_.sb_pushline = on_push_line;
    callbacks_.sb_popline = on_pop_line;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    set_damage_merge();
    vterm_screen_reset(screen_, 1);
}

void TerminalPane::set_damage_merge()
{
    // Damage merged across scrolls is the least work for a tall screen. On a
    // screen of one row it is told cell by cell instead, so that a scroll
    // that erases the row is told as itself: the whole row at once, not merged
    // with the cells written after it (see input).
    vterm_screen_set_damage_merge(screen_, size_.rows == 1 ? VTERM_DAMAGE_CELL : VTERM_DAMAGE_SCROLL);
}

TerminalPane::~TerminalPane()
{
    vterm_free(terminal_);
}

void TerminalPane::write(std::string_view bytes)
{
    if (held_.empty()) {
        take(bytes);
    } else {
        // The lines waiting come first, and may now scroll off within this write.
        std::string joined = std::exchange(held_, {});
        joined += bytes;
        take(joined);
    }
    vterm_screen_flush_damage(screen_);
}

void TerminalPane::take(std::string_view bytes)
{
    const std::size_t width = size_.columns;
    std::vector<PlainLine> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        lines.clear();
        std::size_t end = at;
        while (const auto line = plain_line(bytes.substr(end), width)) {
            lines.push_back(*line);
            end += line->bytes.size();
        }
        if (!lines.empty()) {
            // Printable text without its line feed yet may be the start of the
            // next plain line: it can wait with the lines before it.
            const std::string_view rest = bytes.substr(end);
            const bool line_to_come =
                !rest.empty() && rest.size() <= width + 1 && rest.find('\n') == std::string_view::npos && harmless(rest);
            const bool held = write_plain(lines, rest.empty() || line_to_come);
            if (held && line_to_come) {
                held_ += rest;
                end = bytes.size();
            }
            at = end;
            continue;
        }
        // Not a plain line: it goes through the emulator, to its line feed.
        const std::size_t line_feed = bytes.find('\n', at);
        const std::size_t stop = line_feed == std::string_view::npos ? bytes.size() : line_feed + 1;
        feed(bytes.substr(at, stop - at));
        at = stop;
    }
}

std::optional<TerminalPane::PlainLine> TerminalPane::plain_line(std::string_view bytes, std::size_t width)
{
    const std::size_t line_feed = bytes.find('\n');
    if (line_feed == std::string_view::npos || line_feed == 0 || bytes[line_feed - 1] != '\r')
        return std::nullopt;
    const std::string_view text = bytes.substr(0, line_feed - 1);
    if (text.size() > width || !all_printable_ascii(text))
        return std::nullopt;
    return PlainLine{text, bytes.substr(0, line_feed + 1)};
}

void TerminalPane::settle()
{
    if (held_.empty())
        return;
    const std::string held = std::exchange(held_, {});
    // What waits is plain lines, taken at the pane's width (a resize feeds
    // them first), and perhaps the start of the next line, with no line feed.
    std::size_t at = 0;
    while (const auto line = plain_line(std::string_view(held).substr(at), size_.columns)) {
        feed_plain(*line);
        at += line->bytes.size();
    }
    keep_passed();
    if (at < held.size())
        feed(std::string_view(held).substr(at)); // the start of a line still to come
    vterm_screen_flush_damage(screen_);
}

void TerminalPane::keep_passed()
{
    // Each line fed after the lines passed by pushed one row; should the
    // emulator ever not have, the lines passed by are still kept, last.
    for (auto& line : passed_)
        keep(std::move(line));
    passed_.clear();
}

PaneCell TerminalPane::cell(int row, int column)
{
    settle();
    VTermScreenCell cell{};
    if (!vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell))
        return {};
    return pane_cell(cell);
}

VTermPos TerminalPane::cursor()
{
    settle();
    return cursor_;
}

const std::deque<KeptLine>& TerminalPane::scrollback()
{
    settle();
    return scrollback_;
}

bool TerminalPane::take_damage()
{
    settle();
    return std::exchange(damaged_, false);
}

void TerminalPane::input(std::string_view bytes)
{
    if (size_.rows != 1) {
        scroll_watch_.read(bytes);
        vterm_input_write(terminal_, bytes.data(), bytes.size());
        return;
    }
    // Where a taller screen pushes its top row to the scrollback, libvterm
    // erases the only row: the row is taken just before each byte that may
    // scroll it away, and kept if the byte erased the whole row at once. A
    // line feed may; so may text, when it wraps, which it does only from the
    // last two columns (a double-width character that reached the last column
    // leaves the cursor on its first). A line feed scrolls nothing under a
    // scroll region that a resize left below the row, and a wrap there erases
    // nothing: neither keeps a row. Nor does the alternate screen, as on a
    // taller screen.
    VTermState* state = vterm_obtain_state(terminal_);
    const int last_columns = size_.columns - 2;
    for (const char& byte : bytes) {
        const ScrollWatch::Action action = scroll_watch_.read(byte);
        VTermPos at{};
        vterm_state_get_cursorpos(state, &at);
        const bool may_scroll =
            !alternate_screen_ && (action == ScrollWatch::Action::scroll ||
                                   (action == ScrollWatch::Action::text && at.col >= last_columns));
        if (!may_scroll) {
            vterm_input_write(terminal_, &byte, 1);
            continue;
        }
        KeptLine row = screen_line(0);
        row_erased_ = false;
        vterm_input_write(terminal_, &byte, 1);
        if (row_erased_)
            pushed(std::move(row));
    }
}

KeptLine TerminalPane::screen_line(int row) const
{
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(size_.columns));
    for (int column = 0; column < size_.columns; ++column)
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &cells[static_cast<std::size_t>(column)]);
    return KeptLine(cells.data(), size_.columns);
}

void TerminalPane::feed(std::string_view bytes)
{
    input(bytes);
    plain_.steady = false;
    plain_.fresh_row.reset();
    if (!harmless(bytes)) {
        // The pen, the character set or the modes may have changed.
        plain_.style.reset();
        plain_.verified.reset();
    }
}

void TerminalPane::feed_plain(const PlainLine& line)
{
    VTermState* state = vterm_obtain_state(terminal_);
    const int bottom = size_.rows - 1;
    const int columns = size_.columns;
    VTermPos before{};
    vterm_state_get_cursorpos(state, &before);
    const std::uint64_t pushes = pushes_;
    // Known already: drawn as a passed line would be, which needs no new look.
    const bool known = plain_.steady && plain_.fresh_row && known_line(line.text);
    input(line.bytes);
    VTermPos after{};
    vterm_state_get_cursorpos(state, &after);
    const std::optional<VTermScreenCell> blank_before = std::exchange(plain_.fresh_row, std::nullopt);
    plain_.steady = false;
    // The line was written at the start of the bottom row, and its line feed
    // scrolled the whole primary screen (only that puts a row in the
    // scrollback) by one row: the line is now the row above the bottom one.
    const bool scrolled = bottom >= 1 && pushes_ == pushes + 1 && before.row == bottom && before.col == 0 &&
                          after.row == bottom && after.col == 0;
    if (!scrolled)
        return;
    if (known) {
        plain_.fresh_row = blank_before;
        plain_.steady = true;
        return;
    }
    const auto single = [&](int row) {
        const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
        return info != nullptr && info->doublewidth == 0 && info->doubleheight == 0;
    };
    if (!single(bottom) || !single(bottom - 1))
        return;
    const auto cell_at = [&](int row, int column) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
        return normalized(cell);
    };
    // The new bottom row is as the scroll erased it, in the pen's colours: the
    // row the next line is written on.
    const VTermScreenCell blank = cell_at(bottom, columns - 1);
    if (blank.chars[0] != 0)
        return;
    for (int column = 0; column < columns - 1; ++column) {
        if (!same_cell(cell_at(bottom, column), blank))
            return;
    }
    plain_.fresh_row = blank;
    // The line's own row holds its characters in one pen, each drawn as
    // itself, and blanks like the bottom row's (a line as wide as the pane
    // has none: the blanks of the rows to come are the bottom row's).
    const VTermScreenCell character = with_character(cell_at(bottom - 1, 0), '\0');
    for (int column = 0; column < columns; ++column) {
        const auto at = static_cast<std::size_t>(column);
        const VTermScreenCell expected = at < line.text.size() ? with_character(character, line.text[at]) : blank;
        if (!same_cell(cell_at(bottom - 1, column), expected))
            return;
    }
    const bool with_text = !line.text.empty();
    const auto& old = plain_.style;
    const bool same_style = old && same_cell(old->blank, blank) &&
                            (!with_text || !plain_.character_known || same_cell(old->character, character));
    if (!same_style) {
        // What was seen drawn as itself in another style is not known for this one.
        plain_.verified.reset();
        auto style = std::make_shared<PlainStyle>();
        style->blank = blank;
        style->character = character;
        plain_.style = std::move(style);
        plain_.character_known = with_text;
    } else if (with_text && !plain_.character_known) {
        auto style = std::make_shared<PlainStyle>(*old);
        style->character = character;
        plain_.style = std::move(style);
        plain_.character_known = true;
    }
    for (const char c : line.text)
        plain_.verified.set(static_cast<unsigned char>(c));
    plain_.steady = true;
}

bool TerminalPane::characters_seen(std::string_view text) const
{
    // Printable ASCII only (a plain line's), each below the set's size.
    return std::all_of(text.begin(), text.end(), [&](char c) { return plain_.verified[static_cast<unsigned char>(c)]; });
}

bool TerminalPane::known_line(std::string_view text) const
{
    if (!plain_.style || (!text.empty() && !plain_.character_known))
        return false;
    return characters_seen(text);
}

bool TerminalPane::write_plain(const std::vector<PlainLine>& lines, bool at_end)
{
    const std::size_t count = lines.size();
    const auto on_screen = static_cast<std::size_t>(std::max(0, size_.rows - 1));
    // The last rows-1 lines stay on the screen (the bottom row is the empty one
    // after the last line feed): they are fed. So is the last line with text,
    // whose place the emulator remembers (a combining character may follow).
    std::size_t end = size_.rows >= 2 && count > on_screen ? count - on_screen : 0;
    for (std::size_t i = count; i-- > 0;) {
        if (!lines[i].text.empty()) {
            end = std::min(end, i);
            break;
        }
    }
    // What the lines from each one to `end` need known: their bytes drawn as
    // themselves (below), and the character cell if any has text.
    std::vector<char> with_text(end + 1, 0);
    for (std::size_t i = end; i-- > 0;)
        with_text[i] = with_text[i + 1] || !lines[i].text.empty();
    // Lines passed by follow the emulator's screen in the output: more can join
    // them only while no line was fed after them.
    const auto may_pass = [&] { return passed_.empty() || pushes_ == pushes_when_passed_; };
    // The lines from seen_from to `end` have every character seen drawn as
    // itself. Each line is read once as the set grows with the lines fed; a
    // line fed in a new style empties the set, and then they are read again.
    std::size_t seen_from = end;
    std::size_t next = 0;
    for (; next < end; ++next) {
        while (seen_from > next && characters_seen(lines[seen_from - 1].text))
            --seen_from;
        const bool known = plain_.steady && plain_.fresh_row && plain_.style && may_pass() && seen_from <= next &&
                           (!with_text[next] || plain_.character_known);
        if (known)
            break;
        const std::bitset<128> seen = plain_.verified;
        feed_plain(lines[next]);
        if ((seen & ~plain_.verified).any())
            seen_from = end;
    }
    if (next < end) {
        // These lines scroll off before anything looks: kept as the emulator
        // would have pushed them, after the rows now above them, which the
        // rows-1 lines fed after them push out first.
        if (passed_.empty()) {
            pushes_until_passed_ = static_cast<int>(on_screen);
            pushes_when_passed_ = pushes_;
        }
        for (std::size_t i = next; i < end; ++i)
            passed_.emplace_back(std::string(lines[i].text), size_.columns, plain_.style);
        lines_passed_by_ += end - next;
    }
    if (at_end && plain_.steady && end < count) {
        // The lines that would stay on the screen wait for more output, or a
        // look; any more before them (empty lines after the last with text)
        // are fed, so that what waits stays as small as the screen.
        const std::size_t wait_from = std::max(end, count > on_screen ? count - on_screen : 0);
        for (std::size_t i = end; i < wait_from; ++i)
            feed_plain(lines[i]);
        if (plain_.steady) {
            for (std::size_t i = wait_from; i < count; ++i)
                held_ += lines[i].bytes;
            damaged_ = true;
            return true;
        }
        end = wait_from;
    }
    for (std::size_t i = end; i < count; ++i)
        feed_plain(lines[i]);
    keep_passed();
    return false;
}

void TerminalPane::pushed(KeptLine line)
{
    keep(std::move(line));
    ++pushes_;
    if (!passed_.empty() && --pushes_until_passed_ <= 0)
        keep_passed();
}

void TerminalPane::keep(KeptLine line)
{
    scrollback_.push_back(std::move(line));
    while (scrollback_.size() > kept_lines) {
        const KeptLine& oldest = scrollback_.front();
        if (const auto bare = oldest.bare_text(styling_))
            spilled_.add(*bare);
        else
            spilled_.add(oldest.text(styling_));
        scrollback_.pop_front();
    }
}

void TerminalPane::resize(posix::WindowSize size)
{
    if (size == size_)
        return;
    settle();
    size_ = size;
    plain_.steady = false;
    plain_.fresh_row.reset();
    vterm_set_size(terminal_, size.rows, size.columns);
    vterm_screen_flush_damage(screen_);
    set_damage_merge();
    damaged_ = true;
}

void TerminalPane::type_key(VTermKey key, VTermModifier modifier)
{
    vterm_keyboard_key(terminal_, key, modifier);
}

void TerminalPane::type_character(char32_t c, VTermModifier modifier)
{
    vterm_keyboard_unichar(terminal_, c, modifier);
}

std::string TerminalPane::final_text()
{
    std::string text;
    write_final_text([&](std::string_view part) { text.append(part); });
    return text;
}

void TerminalPane::write_final_text(const std::function<void(std::string_view)>& out)
{
    settle();
    // The lines spilled to the file go out a chunk at a time: however much the
    // command wrote, it is never all in memory at once.
    spilled_.write_to(out);
    std::string text;
    for (const auto& line : scrollback_)
        text += line.text(styling_) + "\n";
    // Back to the normal screen, as the terminal would be after a full-screen
    // program; then its lines, down to the last that shows something.
    input("\x1b[?1049l");
    std::vector<std::string> rows;
    for (int row = 0; row < size_.rows; ++row)
        rows.push_back(screen_line(row).text(styling_));
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    for (const auto& row : rows)
        text += row + "\n";
    out(text);
}

int TerminalPane::on_damage(VTermRect rect, void* self)
{
    auto* pane = static_cast<TerminalPane*>(self);
    pane->damaged_ = true;
    if (rect.start_row <= 0 && rect.end_row >= 1 && rect.start_col <= 0 && rect.end_col >= pane->size_.columns)
        pane->row_erased_ = true;
    return 1;
}

int TerminalPane::on_move_rect(VTermRect, VTermRect, void* self)
{
    static_cast<TerminalPane*>(self)->damaged_ = true;
    return 1;
}

int TerminalPane::on_move_cursor(VTermPos pos, VTermPos, int visible, void* self)
{
    auto* pane = static_cast<TerminalPane*>(self);
    pane->cursor_ = pos;
    pane->cursor_visible_ = visible != 0;
    pane->damaged_ = true;
    return 1;
}

int TerminalPane::on_property(VTermProp property, VTermValue* value, void* self)
{
    auto* pane = static_cast<TerminalPane*>(self);
    // A title or an icon name stays in the pane: it is never passed on.
    if (property == VTERM_PROP_ALTSCREEN)
        pane->alternate_screen_ = value->boolean != 0;
    else if (property == VTERM_PROP_CURSORVISIBLE)
        pane->cursor_visible_ = value->boolean != 0;
    pane->damaged_ = true;
    return 1;
}

int TerminalPane::on_push_line(int columns, const VTermScreenCell* cells, void* self)
{
    static_cast<TerminalPane*>(self)->pushed(KeptLine(cells, columns));
    return 1;
}

int TerminalPane::on_pop_line(int columns, VTermScreenCell* cells, void* self)
{
    // The pane grew taller: its top rows come back from the lines kept.
    auto* pane = static_cast<TerminalPane*>(self);
    if (pane->scrollback_.empty())
        return 0;
    const KeptLine& line = pane->scrollback_.back();
    for (int column = 0; column < columns; ++column)
        cells[column] = line.raw(column);
    pane->scrollback_.pop_back();
    return 1;
}

void TerminalPane::on_output(const char* bytes, std::size_t length, void* self)
{
    static_cast<TerminalPane*>(self)->answer_(std::string_view(bytes, length));
}

} // namespace procscope
