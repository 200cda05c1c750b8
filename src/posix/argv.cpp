#include "posix/argv.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace posix {

Argv::Argv(std::vector<std::string> words) : words_(std::move(words))
{
    for (auto& word : words_)
        pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

std::string shell_quoted(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words) {
        if (!text.empty())
            text += ' ';
        const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("%+,-./:=@_", c) != nullptr;
        });
        if (plain) {
            text += word;
            continue;
        }
        text += '\'';
        for (const char c : word)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

} // namespace posix
