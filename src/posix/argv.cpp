// SPDX-License-Identifier: MIT
#include "posix/argv.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace posix {

// The pointers are taken after the move, from the strings this object now owns. They go stale if
// words_ is changed or copied (a short string keeps its characters inside itself), hence the
// deleted copies.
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
        // An empty word is not plain, so it comes out as '' and keeps its place among the
        // arguments.
        const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("%+,-./:=@_", c) != nullptr;
        });
        if (plain) {
            text += word;
            continue;
        }
        text += '\'';
        // No escape works inside single quotes, so a quote closes them, adds \' and opens them
        // again: it's becomes 'it'\''s'.
        for (const char c : word)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

std::optional<std::string> find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound is inclusive so that an empty last entry, as in "/bin:", still gets its turn:
    // start is then 5, the length, and the entry means the current directory.
    for (std::size_t start = 0; start <= dirs.size();) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::absolute(candidate).string();
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace posix
