// SPDX-License-Identifier: MIT
#include "sanitize.h"

#include <cstdio>

namespace procscope {

// Needs at least one byte, since the lead is read unchecked; the callers here loop until the view
// is empty. The lead byte sets the length and the first bits of c, and each following byte adds
// six more: e2 80 ae gives 2, then 0x80, then U+202E.
char32_t take_utf8(std::string_view& bytes)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 1;
    char32_t c = lead;
    char32_t minimum = 0;
    // The range starts at c2 because c0 and c1 could only begin an overlong form of an ASCII
    // character; they fall to the last branch as invalid.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        c = lead & 0x1f;
        minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        c = lead & 0x0f;
        minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        c = lead & 0x07;
        minimum = 0x10000;
    } else if (lead >= 0x80) {
        bytes.remove_prefix(1);
        return replacement_character;
    }
    if (bytes.size() < length) {
        bytes.remove_prefix(1);
        return replacement_character;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            // Only the lead goes, so the byte that broke the sequence is decoded afresh: e2
            // followed by A gives one replacement character and then A.
            bytes.remove_prefix(1);
            return replacement_character;
        }
        c = (c << 6) | (byte(i) & 0x3f);
    }
    // Well-formed bytes can still carry a forbidden value: e0 80 af decodes to 0x2f, below the
    // minimum of 0x800 for three bytes, and f4 90 80 80 to 0x110000. Surrogates are refused too.
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        bytes.remove_prefix(1);
        return replacement_character;
    }
    bytes.remove_prefix(length);
    return c;
}

// Does not check c, so it relies on getting a valid character, as take_utf8 returns. U+0085
// becomes c2 85.
void append_utf8(std::string& text, char32_t c)
{
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xc0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xe0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        text += static_cast<char>(0xf0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string printable(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const char32_t c = take_utf8(bytes);
        if (!is_hazard(c)) {
            append_utf8(text, c);
            continue;
        }
        switch (c) {
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        case '\a': text += "\\a"; break;
        case '\b': text += "\\b"; break;
        case 0x1b: text += "\\e"; break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
            text += escape;
        }
        }
    }
    return text;
}

std::string printable_line(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const char32_t c = take_utf8(bytes);
        // Tab counts as a control character in is_hazard, hence the exception. Only the hazard
        // itself is dropped: an escape byte followed by [31m leaves [31m as plain text.
        if (!is_hazard(c) || c == '\t')
            append_utf8(text, c);
    }
    return text;
}

} // namespace procscope
