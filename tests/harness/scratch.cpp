// SPDX-License-Identifier: MIT
#include "scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace harness {

// Makes a uniquely named folder under the system's temporary directory, writes a test's files into
// it and removes the whole tree on destruction; failing to create the folder throws, while errors
// in removing it are ignored.
ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "harness-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name only once it has
    // succeeded.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const
{
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string file_contents(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace harness
