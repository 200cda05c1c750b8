// SPDX-License-Identifier: MIT
// The picture of a recorded run as one self-contained SVG document: no scripts,
// no fonts or images from elsewhere, only shapes and text.
//
// For tests and tools, each element that stands for something carries a class
// and data attributes: `g.lane` (data-pid of the first process it stands for,
// data-count processes, data-depth, data-fold), `rect.state` (data-state),
// `g.adoption` (data-seconds, data-parent), `g.fork` (data-seconds,
// data-child-pid), `text.exit`, `g.tick` (data-seconds; its line is where that
// time is) and `g.legend-entry`.
#pragma once

#include "lanes.h"
#include "recording.h"

#include <string>
#include <string_view>

namespace picture {

std::string svg_picture(const Recording& recording, const Layout& layout);

// Text fit for XML character data and attribute values: escaped, with control
// characters (and anything else XML does not allow) dropped.
std::string xml_text(std::string_view text);

} // namespace picture
