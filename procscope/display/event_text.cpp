// SPDX-License-Identifier: MIT
#include "event_text.h"

#include "sanitize.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace procscope {

void append_json_string(std::string& out, std::string_view text)
{
    // Text that is not valid UTF-8 is left to nlohmann::json's own replacement,
    // so that the two write every string alike.
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t before = rest.size();
        const char32_t c = take_utf8(rest);
        if (c == replacement_character && before - rest.size() != 3) {
            out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

EventText& EventText::add_raw(std::string_view key, std::string value)
{
    // Kept in key order, as an object of nlohmann::json (a std::map) writes its keys.
    if (count_ == most_fields)
        throw std::length_error("an event of more than " + std::to_string(most_fields) + " fields");
    const auto end = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto at = std::upper_bound(fields_.begin(), end, key,
                                     [](std::string_view k, const Field& field) { return k < field.key; });
    std::move_backward(at, end, end + 1);
    *at = Field{key, std::move(value)};
    ++count_;
    return *this;
}

EventText& EventText::add(std::string_view key, std::string_view value)
{
    std::string text;
    text.reserve(value.size() + 2);
    append_json_string(text, value);
    return add_raw(key, std::move(text));
}

EventText& EventText::add(std::string_view key, bool value)
{
    return add_raw(key, value ? "true" : "false");
}

EventText& EventText::add(std::string_view key, double value)
{
    // A whole number of microseconds, as nlohmann::json writes it ("1234.0");
    // anything else as it writes it too.
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 1e15)
        return add_raw(key, std::to_string(static_cast<long long>(value)) + ".0");
    return add_raw(key, nlohmann::json(value).dump());
}

EventText& EventText::add(std::string_view key, const EventText& object)
{
    std::string text;
    object.write_to(text);
    return add_raw(key, std::move(text));
}

void EventText::write_to(std::string& out) const
{
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < count_; ++i) {
        const Field& field = fields_[i];
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out += field.key; // keys are the recorder's own: plain ASCII
        out += "\":";
        out += field.value;
    }
    out += '}';
}

} // namespace procscope
