#include "posix/argv.h"

namespace posix {

Argv::Argv(std::vector<std::string> words) : words_(std::move(words))
{
    for (auto& word : words_)
        pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

} // namespace posix
