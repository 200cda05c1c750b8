// SPDX-License-Identifier: MIT
// A folder of a test's own, removed with it, and reading a file whole.
#pragma once

#include <filesystem>
#include <string>

namespace harness {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a file in the folder.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes a file in the folder; returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// The whole of a file, or an empty string if it cannot be read.
std::string file_contents(const std::string& path);

} // namespace harness
