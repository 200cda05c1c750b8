// SPDX-License-Identifier: MIT
// One JSON object written straight as text, the way nlohmann::json writes the
// same object (keys in order, numbers and strings alike), without building a
// json value: a recording writes a dozen trace events for each process of the
// run, and building each as a json value was most of what recording cost.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace procscope {

class EventText {
public:
    // Keys are string literals (or outlive the object).
    EventText& add(std::string_view key, std::string_view value);
    EventText& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    EventText& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
    EventText& add(std::string_view key, bool value);
    EventText& add(std::string_view key, double value);
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    EventText& add(std::string_view key, Integer value)
    {
        return add_raw(key, std::to_string(value));
    }
    EventText& add(std::string_view key, const EventText& object);
    EventText& add_null(std::string_view key) { return add_raw(key, "null"); }

    // Appends the object to out.
    void write_to(std::string& out) const;

private:
    struct Field {
        std::string_view key;
        std::string value; // as JSON text
    };
    EventText& add_raw(std::string_view key, std::string value);
    // In key order. A trace event has eight fields at most, its arguments
    // seven: held in place, not on the heap.
    static constexpr std::size_t most_fields = 12;
    std::array<Field, most_fields> fields_{};
    std::size_t count_ = 0;
};

// Appends text as a JSON string, as nlohmann::json writes it (UTF-8 kept, what
// is not valid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);

} // namespace procscope
