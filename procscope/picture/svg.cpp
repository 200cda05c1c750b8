// SPDX-License-Identifier: MIT
#include "svg.h"

#include "recorded_states.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace picture {
namespace {

namespace recorded = procscope::recorded;

// The grey of a state the legend does not name: one whose call could not be
// read, or a key the vocabulary does not have.
constexpr std::string_view other_fill = "#b8b8b8";
// A lane's own colour, where no state was recorded: the process had not been
// looked at yet.
constexpr std::string_view unseen_fill = "#efefef";
// The same colour is written out again as the line in zombie_hatch, so the two must change
// together for the hatch and its outline to match.
constexpr std::string_view zombie_outline = "#6b0f0f";

// Each recorded state's colour. A zombie is hatched and outlined, so that it
// stands out from every live state.
std::string_view fill_of(recorded::State state)
{
    using recorded::State;
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a state added without a colour. Such a state would fall through to other_fill.
    switch (state) {
    case State::Running: return "#2e9e44";
    case State::Paused: return "#3b78d8";
    case State::Waiting: return "#e6a117";
    case State::Sleeping: return "#a58bdb";
    case State::Locked: return "#8d6e63";
    case State::Polling: return "#26a69a";
    case State::Blocked: return "#d64541";
    case State::Stopped: return "#5f5f5f";
    // Not a colour but a reference to the pattern that zombie_hatch defines under the id "zombie".
    // If either name changes alone, the reference no longer resolves.
    case State::Zombie: return "url(#zombie)";
    case State::Unknown: return "#90a4ae";
    case State::Gone: return "#263238";
    }
    return other_fill;
}

// A number in as few digits as it needs, at most decimals after the point.
std::string number(double value, int decimals = 2)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string result = text;
    // Zeros may be dropped only after a decimal point: without this test, 100 printed with no
    // decimals would shrink to 1. With two decimals, 2.50 becomes 2.5, and 3.00 loses its zeros
    // and then its point.
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0')
            result.pop_back();
        if (result.back() == '.')
            result.pop_back();
    }
    // A tiny negative value such as -0.001 prints as -0.00 and is trimmed to -0, which is written
    // as plain 0.
    return result == "-0" ? "0" : result;
}

// Unlike number(), this keeps trailing zeros, so the labels along the axis all show the same count
// of decimals: 1500000 with one decimal gives "1.5 s", and 2000000 gives "2.0 s".
std::string seconds_text(double microseconds, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f s", decimals, microseconds / 1e6);
    return text;
}

// The leading part of text, at most limit code points, with an ellipsis if cut.
std::string shortened(const std::string& text, std::size_t limit)
{
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a code point and are not counted, so a cut falls
        // only where a new one starts. With a limit of 3, "abcd" is cut at index 3, the fourth
        // start, while "abc" never gets there and is returned whole. The ellipsis comes on top of
        // the limit.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && points++ == limit)
            return text.substr(0, i) + "\u2026";
    }
    return text;
}

// The page's geometry in SVG units: labels on the left, the time scale in the middle, exit
// statuses on the right. The vertical positions and the height stay 0 until svg_picture has drawn
// the legend and chosen the lane size, so nothing that reads them may be drawn earlier.
struct Frame {
    double width = 1400;
    double label_width = 330;
    double status_width = 150;
    double lane_height = 20;
    double font = 12;
    double axis_y = 0;
    double lanes_top = 0;
    double height = 0;
    double end = 1; // microseconds at the right edge

    double left() const { return label_width; }
    double right() const { return width - status_width; }
    // Maps a time onto the space between the side columns, 330 to 1250 by default, so half of end
    // lands at 790. Times outside the run are clamped to its edges. The division needs end above
    // zero, which svg_picture ensures.
    double x(double t) const { return left() + (right() - left()) * std::clamp(t / end, 0.0, 1.0); }
    // The lane count itself is a valid argument: it gives the bottom edge of the last lane, from
    // which svg_picture derives the page height.
    double lane_y(std::size_t lane) const { return lanes_top + lane_height * static_cast<double>(lane); }
    double lane_middle(std::size_t lane) const { return lane_y(lane) + lane_height / 2; }
};

// Thinner lanes and smaller text the more lanes there are.
void size_lanes(Frame& frame, std::size_t lanes)
{
    // Height and font change together so that the text still fits its lane. 40 lanes take 800
    // units at 20 each, and 80 take 1120 at 14 each.
    if (lanes <= 40) {
        frame.lane_height = 20, frame.font = 12;
    } else if (lanes <= 80) {
        frame.lane_height = 14, frame.font = 10;
    } else if (lanes <= default_lane_budget) {
        frame.lane_height = 10, frame.font = 8;
    } else {
        frame.lane_height = 6, frame.font = 5;
    }
}

// Append-only SVG text with escaped content.
class Svg {
public:
    // Appends markup as it stands, with no escaping: pass only literals or strings built from
    // numbers here. Anything that comes from the recording goes through text() or attr().
    Svg& raw(std::string_view text)
    {
        out_ += text;
        return *this;
    }
    Svg& text(std::string_view text)
    {
        out_ += xml_text(text);
        return *this;
    }
    // Valid only while a start tag is open, between a raw("<name") and the raw(">") or raw("/>")
    // that closes it. The value is escaped here, so callers must not escape it first, or an
    // ampersand would be escaped twice.
    Svg& attr(std::string_view name, std::string_view value)
    {
        out_.append(" ").append(name).append("=\"").append(xml_text(value)).append("\"");
        return *this;
    }
    // Rounds to two decimals, enough for coordinates. Times in data attributes are formatted by
    // the caller, with more digits, and passed as text.
    Svg& attr(std::string_view name, double value) { return attr(name, number(value)); }
    // Moves the text out, so call it once, when the document is complete.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// The legend's entries laid out in rows across the page; returns the y below them.
double draw_legend(Svg& svg, const Frame& frame, double top)
{
    const double font = 11;
    double x = 12;
    double y = top;
    const auto entry = [&](std::string_view key, std::string_view words, auto&& swatch) {
        // The text width is estimated at 0.56 of the font size per byte, since no font can be
        // measured here. "not yet seen" has 12 bytes, so it advances 22 + 73.92 + 18 = 113.92
        // units: swatch and gap, words, then space before the next entry.
        const double advance = 22 + static_cast<double>(words.size()) * font * 0.56 + 18;
        if (x + advance > frame.width - 12)
            x = 12, y += 18;
        svg.raw("<g class=\"legend-entry\"").attr("data-key", key).raw(">");
        swatch(x, y);
        svg.raw("<text").attr("x", x + 20).attr("y", y + 10).attr("font-size", font).raw(">").text(words).raw("</text></g>\n");
        x += advance;
    };
    for (const recorded::StateWords& words : recorded::states) {
        // States without legend words get no entry, though fill_of can still colour them in a
        // lane.
        if (words.legend.empty())
            continue;
        entry(words.key, words.legend, [&](double sx, double sy) {
            svg.raw("<rect").attr("x", sx).attr("y", sy).attr("width", 16).attr("height", 12)
                .attr("fill", fill_of(words.state));
            if (words.state == recorded::State::Zombie)
                svg.attr("stroke", zombie_outline);
            svg.raw("/>");
        });
    }
    entry("unseen", "not yet seen", [&](double sx, double sy) {
        svg.raw("<rect").attr("x", sx).attr("y", sy).attr("width", 16).attr("height", 12).attr("fill", unseen_fill)
            .attr("stroke", "#c8c8c8").raw("/>");
    });
    entry("fork", "fork: parent to child", [&](double sx, double sy) {
        svg.raw("<line").attr("x1", sx + 8).attr("y1", sy).attr("x2", sx + 8).attr("y2", sy + 12)
            .attr("stroke", "#222").raw("/><circle").attr("cx", sx + 8).attr("cy", sy + 12).attr("r", 2.5).raw("/>");
    });
    entry("adoption", "adopted: its parent ended, a reaper took it", [&](double sx, double sy) {
        svg.raw("<path").attr("d", "M" + number(sx + 8) + " " + number(sy) + "l5 6l-5 6l-5 -6z").attr("fill", "#111").raw("/>");
    });
    return y + 18;
}

// Ticks 1, 2 or 5 times a power of ten seconds apart, ten at most.
void draw_axis(Svg& svg, const Frame& frame)
{
    const double wanted = frame.end / 10;
    const double magnitude = std::pow(10.0, std::floor(std::log10(wanted)));
    // The fallback when even 5 times the magnitude is too small. A run of 7 s wants 700000, the
    // magnitude is 100000 and 5 times that falls short, so the step is 1 s. A run of 3 s wants
    // 300000 and stops at 5, for a step of 0.5 s.
    double step = magnitude * 10;
    for (const double multiple : {1.0, 2.0, 5.0}) {
        if (magnitude * multiple >= wanted) {
            step = magnitude * multiple;
            break;
        }
    }
    // As many decimals as the step needs: 0.5 s has a logarithm near -0.3, whose floor of -1 gives
    // one decimal, while steps of 1 s and more give none. The 1e-9 keeps a power of ten whose
    // logarithm comes out a hair low from gaining a needless digit.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step / 1e6) + 1e-9)));
    const double bottom = frame.height - 18;
    svg.raw("<g class=\"axis\" font-size=\"11\">\n<line").attr("x1", frame.left()).attr("y1", frame.axis_y)
        .attr("x2", frame.right()).attr("y2", frame.axis_y).attr("stroke", "#444").raw("/>\n");
    // Each time is multiplied out rather than summed, so rounding errors do not build up. The
    // small tolerance keeps the last tick when it should fall exactly on the end.
    for (int i = 0; step * i <= frame.end * (1 + 1e-9); ++i) {
        const double t = step * i;
        const double x = frame.x(t);
        svg.raw("<g class=\"tick\"").attr("data-seconds", number(t / 1e6, decimals + 3))
            .raw("><line").attr("x1", x).attr("y1", frame.axis_y - 4).attr("x2", x).attr("y2", bottom)
            .attr("stroke", "#d8d8d8").raw("/><text").attr("x", x).attr("y", frame.axis_y - 7)
            .attr("text-anchor", "middle").raw(">").text(seconds_text(t, decimals)).raw("</text></g>\n");
    }
    svg.raw("</g>\n");
}

// A lane of one process reads like "412 make", a folded one like "3× cc" with no pid, since it
// stands for several. The thread count is the first process's, even in a folded lane.
std::string lane_label(const Process& first, const Lane& lane)
{
    const std::string name = shortened(first.name, 32);
    std::string label = lane.members.size() == 1 ? std::to_string(first.pid) + " " + name
                                                 : std::to_string(lane.members.size()) + "\u00d7 " + name;
    if (lane.fold == Fold::Merged)
        label += " (merged)";
    if (first.threads > 1)
        label += " \u00b7 " + std::to_string(first.threads) + " threads";
    return label;
}

// Gives the first process's name uncut, where lane_label shortens it.
std::string lane_tooltip(const Process& first, const Lane& lane)
{
    // Its slice lasts until its reaping (or the recording's end): its own end
    // came before, where the exited instant and the states show it.
    const bool alive = first.exit.kind == ExitStatus::Kind::Alive;
    std::string text = "pid " + std::to_string(first.pid) + " " + first.name + ", created at " +
                       seconds_text(first.created, 3) + (alive ? ", still alive at " : ", reaped by ") +
                       seconds_text(first.ended, 3) + ", status " + exit_label(first.exit);
    if (lane.fold == Fold::Identical)
        text = std::to_string(lane.members.size()) + " identical processes; the first: " + text;
    else if (lane.fold == Fold::Merged)
        text = std::to_string(lane.members.size()) + " processes alike but for their children; the first: " + text;
    return text;
}

void draw_states(Svg& svg, const Frame& frame, const Process& process, double y, double height)
{
    // Drawn first, across the whole life, so that the state spans paint over it and only the gaps
    // between them show this fill.
    svg.raw("<rect class=\"life\"").attr("x", frame.x(process.created)).attr("y", y)
        .attr("width", std::max(0.5, frame.x(process.ended) - frame.x(process.created))).attr("height", height)
        .attr("fill", unseen_fill).raw("/>\n");
    for (const StateSpan& span : process.states) {
        const double x = frame.x(span.start);
        const auto state = recorded::state_of_key(span.state);
        svg.raw("<rect class=\"state\"").attr("data-state", span.state).attr("x", x).attr("y", y)
            .attr("width", std::max(0.5, frame.x(span.end) - x)).attr("height", height)
            .attr("fill", state ? fill_of(*state) : other_fill);
        // An unrecognised key leaves the optional empty, which compares unequal to Zombie, so no
        // separate check is needed. The key itself is still kept in data-state.
        if (state == recorded::State::Zombie)
            svg.attr("stroke", zombie_outline).attr("stroke-width", 1);
        svg.raw("/>\n");
    }
}

void draw_adoptions(Svg& svg, const Frame& frame, const Process& process, double middle)
{
    // Half the diamond's height and width: 7 in a lane of 20. In the thinnest lanes, 0.35 of 6
    // would be 2.1, so the floor of 2.5 applies.
    const double size = std::max(2.5, frame.lane_height * 0.35);
    for (const Adoption& adoption : process.adoptions) {
        const double x = frame.x(adoption.at);
        // procscope's own pid is in no lane: it is named.
        const std::string words =
            adoption.by_procscope ? std::string("adopted by procscope") : "reparented to " + std::to_string(adoption.parent);
        svg.raw("<g class=\"adoption\"").attr("data-seconds", number(adoption.at / 1e6, 6))
            .attr("data-parent", std::to_string(adoption.parent)).raw("><path")
            .attr("d", "M" + number(x) + " " + number(middle - size) + "l" + number(size) + " " + number(size) + "l" +
                           number(-size) + " " + number(size) + "l" + number(-size) + " " + number(-size) + "z")
            .attr("fill", "#111").attr("stroke", "#fff").attr("stroke-width", 0.8)
            .raw("/><text").attr("x", x + size + 2).attr("y", middle + frame.font * 0.35).attr("font-size", frame.font * 0.9)
            .attr("stroke", "#fff").attr("stroke-width", 3).attr("paint-order", "stroke").raw(">").text(words)
            .raw("</text></g>\n");
    }
}

void draw_lane(Svg& svg, const Frame& frame, const Recording& recording, const Lane& lane, std::size_t index)
{
    // A lane must have at least one member. The first one supplies the pid, the bars, the
    // adoptions and the exit status for all of them.
    const Process& first = recording.processes[lane.members.front()];
    const double y = frame.lane_y(index);
    const double middle = frame.lane_middle(index);
    const double baseline = middle + frame.font * 0.35;
    const char* fold = lane.fold == Fold::None ? "none" : lane.fold == Fold::Identical ? "identical" : "merged";
    // The title inside the group is what viewers show as a tooltip over the lane. The group stays
    // open through the drawing calls below and is closed after the exit label.
    svg.raw("<g class=\"lane\"").attr("data-pid", std::to_string(first.pid))
        .attr("data-count", std::to_string(lane.members.size())).attr("data-depth", std::to_string(lane.depth))
        .attr("data-fold", fold).raw("><title>").text(lane_tooltip(first, lane)).raw("</title>\n");
    // Depth stops adding indent at 16, so deep trees do not push their labels out of the column:
    // at font 12 the indent ends at 180.8 of 330 units.
    const double indent = 8 + std::min(lane.depth, 16) * frame.font * 0.9;
    svg.raw("<text class=\"label\"").attr("x", indent).attr("y", baseline).attr("font-size", frame.font).raw(">")
        .text(lane_label(first, lane)).raw("</text>\n");
    const double bar = std::max(1.0, frame.lane_height - 3);
    draw_states(svg, frame, first, y + 1.5, bar);
    draw_adoptions(svg, frame, first, middle);
    // A process that lasts to the end of the scale has its bar end at the right edge, so its label
    // falls in the status column. Others have theirs right after their bar.
    svg.raw("<text class=\"exit\"").attr("x", frame.x(first.ended) + 4).attr("y", baseline).attr("font-size", frame.font)
        .raw(">").text(exit_label(first.exit)).raw("</text>\n</g>\n");
}

// A fork link runs down from the parent's lane to the child's at the fork time.
void draw_forks(Svg& svg, const Frame& frame, const Recording& recording, const Layout& layout)
{
    svg.raw("<g class=\"forks\" stroke=\"#222\" stroke-width=\"1\">\n");
    for (std::size_t index = 0; index < layout.lanes.size(); ++index) {
        const Lane& lane = layout.lanes[index];
        const Process& child = recording.processes[lane.members.front()];
        // A link needs both a parent lane and a recorded fork time. Only the first member is
        // looked at, so a folded lane gets at most one link.
        if (!lane.parent || !child.forked_at)
            continue;
        const double x = frame.x(*child.forked_at);
        svg.raw("<g class=\"fork\"").attr("data-seconds", number(*child.forked_at / 1e6, 6))
            .attr("data-child-pid", std::to_string(child.pid)).raw("><line").attr("x1", x)
            .attr("y1", frame.lane_middle(*lane.parent)).attr("x2", x).attr("y2", frame.lane_middle(index))
            .raw("/><circle").attr("cx", x).attr("cy", frame.lane_middle(index))
            .attr("r", std::max(1.5, frame.lane_height * 0.15)).attr("fill", "#222").raw("/></g>\n");
    }
    svg.raw("</g>\n");
}

// The duration is the recording's own end, not the frame's, which svg_picture may have raised for
// a very short run.
std::string subtitle(const Recording& recording, const Layout& layout)
{
    std::string text = "events from " + recording.events + " \u00b7 " + std::to_string(recording.processes.size()) +
                       (recording.processes.size() == 1 ? " process" : " processes") + " \u00b7 " +
                       seconds_text(recording.end, 3);
    if (!recording.exact)
        text += " \u00b7 inexact: processes may have gone unseen";
    if (!layout.folding.empty())
        text += " \u00b7 " + layout.folding + "; a folded lane draws its first process";
    return text;
}

void draw_title(Svg& svg, const Recording& recording, const Layout& layout)
{
    svg.raw("<title>").text("procscope: " + shortened(recording.command, 160)).raw("</title>\n");
    // The visible title is cut to the page: at 16 points, bold, about 120 characters
    // after "procscope: " fit in its 1400 units.
    svg.raw("<text class=\"title\" x=\"12\" y=\"24\" font-size=\"16\" font-weight=\"bold\">")
        .text("procscope: " + shortened(recording.command, 120)).raw("</text>\n");
    svg.raw("<text class=\"subtitle\" x=\"12\" y=\"44\" font-size=\"12\" fill=\"#333\">")
        .text(subtitle(recording, layout)).raw("</text>\n");
}

// The tiles are laid out in the coordinates of the page, not of each bar, so the stripes keep
// their width and spacing however long or thin the bar is.
constexpr std::string_view zombie_hatch =
    "<defs><pattern id=\"zombie\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\" "
    "patternTransform=\"rotate(45)\"><rect width=\"5\" height=\"5\" fill=\"#f2c6c6\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"5\" stroke=\"#6b0f0f\" stroke-width=\"2\"/></pattern></defs>\n";

} // namespace

// The body is built before the root element, because the page height written there depends on how
// many rows the legend took.
std::string svg_picture(const Recording& recording, const Layout& layout)
{
    Frame frame;
    // At least one millisecond, so that an empty or instant recording neither divides by zero in
    // Frame::x nor takes the logarithm of zero in draw_axis.
    frame.end = std::max(recording.end, 1000.0);
    size_lanes(frame, layout.lanes.size());

    Svg body;
    draw_title(body, recording, layout);
    // The 22 units leave room for the tick labels above the axis. With a legend of two rows,
    // draw_legend returns 94, the axis is at 116 and the lanes start at 122; three lanes of 20
    // then make a page 206 high.
    frame.axis_y = draw_legend(body, frame, 58) + 22;
    frame.lanes_top = frame.axis_y + 6;
    frame.height = frame.lane_y(layout.lanes.size()) + 24;
    // SVG paints in document order: the tick lines come first so that the bars cover them, and the
    // fork links come last so that they stay visible across the lanes they pass.
    draw_axis(body, frame);
    for (std::size_t index = 0; index < layout.lanes.size(); ++index)
        draw_lane(body, frame, recording, layout.lanes[index], index);
    draw_forks(body, frame, recording, layout);

    Svg svg;
    svg.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"")
        .attr("width", frame.width).attr("height", frame.height)
        .attr("viewBox", "0 0 " + number(frame.width) + " " + number(frame.height))
        .attr("font-family", "DejaVu Sans, Liberation Sans, Arial, sans-serif").raw(">\n")
        .raw(zombie_hatch)
        .raw("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n")
        .raw(body.take()).raw("</svg>\n");
    return svg.take();
}

std::string xml_text(std::string_view text)
{
    // Repairing the encoding first lets the loop below take a lead byte to be followed by its
    // continuation bytes.
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
        // Tabs and line breaks go too, though XML allows them, so words on either side of one are
        // joined.
        if (byte < 0x20 || byte == 0x7F) // C0 controls and DEL
            continue;
        // These controls are encoded as C2 followed by 80 to 9F, so both bytes are skipped. C2 A0,
        // the no-break space, is outside the range and kept.
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) { // C1 controls
            ++i;
            continue;
        }
        // U+FFFE and U+FFFF are valid UTF-8 but not allowed in XML 1.0. Near the end of the text
        // compare() looks at the bytes that are left, so it does not read past them.
        if (valid.compare(i, 3, "\xEF\xBF\xBE") == 0 || valid.compare(i, 3, "\xEF\xBF\xBF") == 0) { // not characters
            i += 2;
            continue;
        }
        // Both kinds of quote are escaped as well, so one function serves text and attribute
        // values. Bytes of multi-byte characters match no case and are copied one at a time.
        switch (byte) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace picture
