// SPDX-License-Identifier: MIT
// An argument vector (or an environment) for exec: the strings and the
// null-terminated array of pointers into them that execv and execve take, built
// before a fork so that the child only has to call exec.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace posix {

class Argv {
public:
    explicit Argv(std::vector<std::string> words);
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    char* const* get() const { return pointers_.data(); }
    // The first word: the program to run (null for an empty vector).
    const char* program() const { return pointers_.front(); }
    const std::vector<std::string>& words() const { return words_; }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// The full path of the program a shell would run for name, searching PATH (or
// /usr/local/bin:/usr/bin:/bin where PATH is not set); none where no directory of
// it has an executable of that name.
std::optional<std::string> find_program(const std::string& name);

// The words as a shell command line: a word of letters, digits and %+,-./:=@_
// alone stays as it is; any other is put in single quotes (a quote inside as '\'').
std::string shell_quoted(const std::vector<std::string>& words);

} // namespace posix
