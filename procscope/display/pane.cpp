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

// An unlinked file in the temporary folder, gone with its descriptor.
posix::UniqueFd anonymous_file()
{
    const char* folder = std::getenv("TMPDIR");
    const std::string directory = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    posix::UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd)
        return fd;
    std::string path = directory + "/procscope-output-XXXXXX";
    fd.reset(mkostemp(path.data(), O_CLOEXEC));
    if (fd)
        ::unlink(path.c_str());
    return fd;
}

constexpr std::size_t spill_chunk = 65536;

} // namespace

std::string line_text(const std::vector<PaneCell>& line)
{
    std::string text;
    for (const auto& cell : line) {
        if (cell.width == 0)
            continue; // the right half of a double-width character
        if (cell.text.empty()) {
            text += ' ';
            continue;
        }
        for (const char32_t c : cell.text) {
            if (!is_hazard(c))
                append_utf8(text, c);
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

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
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(screen_, 1);
}

TerminalPane::~TerminalPane()
{
    vterm_free(terminal_);
}

void TerminalPane::write(std::string_view bytes)
{
    vterm_input_write(terminal_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
}

void TerminalPane::resize(posix::WindowSize size)
{
    if (size == size_)
        return;
    size_ = size;
    vterm_set_size(terminal_, size.rows, size.columns);
    vterm_screen_flush_damage(screen_);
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

PaneCell TerminalPane::convert(const VTermScreenCell& cell) const
{
    PaneCell converted;
    // libvterm marks the right half of a double-width character with ~0.
    if (cell.chars[0] == ~std::uint32_t{0}) {
        converted.width = 0;
        return converted;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
        converted.text += static_cast<char32_t>(cell.chars[i]);
    converted.width = cell.width;
    converted.style.bold = cell.attrs.bold;
    converted.style.underline = cell.attrs.underline != 0;
    converted.style.italic = cell.attrs.italic;
    converted.style.reverse = cell.attrs.reverse;
    converted.style.foreground = cell.fg;
    converted.style.background = cell.bg;
    return converted;
}

PaneCell TerminalPane::cell(int row, int column) const
{
    VTermScreenCell cell{};
    if (!vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell))
        return {};
    return convert(cell);
}

void TerminalPane::spill(const std::vector<PaneCell>& line)
{
    if (!spilled_ && !spill_failed_) {
        spilled_ = anonymous_file();
        spill_failed_ = !spilled_;
    }
    if (spill_failed_) {
        ++lines_lost_;
        return;
    }
    spill_buffer_ += line_text(line);
    spill_buffer_ += '\n';
    ++buffered_lines_;
    if (spill_buffer_.size() >= spill_chunk)
        write_spill_buffer();
}

void TerminalPane::write_spill_buffer()
{
    if (spill_failed_ || spill_buffer_.empty())
        return;
    if (posix::write_all(spilled_.get(), spill_buffer_) == 0) {
        spilled_size_ += static_cast<off_t>(spill_buffer_.size());
    } else {
        // Part of the chunk may be in the file: what is kept ends with a whole line.
        if (ftruncate(spilled_.get(), spilled_size_) != 0 || lseek(spilled_.get(), spilled_size_, SEEK_SET) < 0) {
            // Then the file holds a part line at its end, read out as it is.
        }
        lines_lost_ += buffered_lines_;
        spill_failed_ = true;
    }
    spill_buffer_.clear();
    buffered_lines_ = 0;
}

std::string TerminalPane::final_text()
{
    std::string text;
    write_final_text([&](std::string_view part) { text.append(part); });
    return text;
}

void TerminalPane::write_final_text(const std::function<void(std::string_view)>& out)
{
    // The lines spilled to the file go out a chunk at a time: however much the
    // command wrote, it is never all in memory at once.
    write_spill_buffer();
    if (spilled_) {
        char buffer[spill_chunk];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(spilled_.get(), buffer, sizeof buffer, at);
            if (got <= 0)
                break;
            out(std::string_view(buffer, static_cast<std::size_t>(got)));
            at += got;
        }
    }
    if (lines_lost_ > 0)
        out("(procscope could not keep " + std::to_string(lines_lost_) + " lines of the output)\n");
    std::string text;
    for (const auto& line : scrollback_)
        text += line_text(line) + "\n";
    // Back to the normal screen, as the terminal would be after a full-screen
    // program; then its lines, down to the last that holds text.
    const std::string_view leave_alternate = "\x1b[?1049l";
    vterm_input_write(terminal_, leave_alternate.data(), leave_alternate.size());
    std::vector<std::string> rows;
    for (int row = 0; row < size_.rows; ++row) {
        std::vector<PaneCell> line;
        for (int column = 0; column < size_.columns; ++column)
            line.push_back(cell(row, column));
        rows.push_back(line_text(line));
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    for (const auto& row : rows)
        text += row + "\n";
    out(text);
}

int TerminalPane::on_damage(VTermRect, void* self)
{
    static_cast<TerminalPane*>(self)->damaged_ = true;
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
    auto* pane = static_cast<TerminalPane*>(self);
    std::vector<PaneCell> line;
    line.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column)
        line.push_back(pane->convert(cells[column]));
    pane->scrollback_.push_back(std::move(line));
    if (pane->scrollback_.size() > kept_lines) {
        pane->spill(pane->scrollback_.front());
        pane->scrollback_.pop_front();
    }
    return 1;
}

int TerminalPane::on_pop_line(int columns, VTermScreenCell* cells, void* self)
{
    // The pane grew taller: its top rows come back from the lines kept.
    auto* pane = static_cast<TerminalPane*>(self);
    if (pane->scrollback_.empty())
        return 0;
    const auto line = std::move(pane->scrollback_.back());
    pane->scrollback_.pop_back();
    for (int column = 0; column < columns; ++column) {
        VTermScreenCell& cell = cells[column];
        cell = VTermScreenCell{};
        cell.width = 1;
        vterm_color_indexed(&cell.fg, 7);
        cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
        vterm_color_indexed(&cell.bg, 0);
        cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
        if (static_cast<std::size_t>(column) >= line.size())
            continue;
        const auto& kept = line[static_cast<std::size_t>(column)];
        if (kept.width == 0) {
            cell.chars[0] = ~std::uint32_t{0};
            continue;
        }
        for (std::size_t i = 0; i < kept.text.size() && i < VTERM_MAX_CHARS_PER_CELL; ++i)
            cell.chars[i] = kept.text[i];
        cell.width = static_cast<char>(kept.width > 0 ? kept.width : 1);
        cell.attrs.bold = kept.style.bold;
        cell.attrs.underline = kept.style.underline;
        cell.attrs.italic = kept.style.italic;
        cell.attrs.reverse = kept.style.reverse;
        cell.fg = kept.style.foreground;
        cell.bg = kept.style.background;
    }
    return 1;
}

void TerminalPane::on_output(const char* bytes, std::size_t length, void* self)
{
    static_cast<TerminalPane*>(self)->answer_(std::string_view(bytes, length));
}

} // namespace procscope
