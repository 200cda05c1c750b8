// SPDX-License-Identifier: MIT
// Configuring on a machine that lacks one of the libraries the build needs: CMake
// stops at once, with one line that names what is missing and the Debian package
// that brings it. A pkg-config module is hidden by a pkg-config search path that
// holds every module of the machine but that one; a CMake package by CMake's own
// CMAKE_DISABLE_FIND_PACKAGE_<name>.
#include "run.h"
#include "scratch.h"
#include "tools.h"

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using harness::run_to_end;
namespace fs = std::filesystem;

// pkg-config's own search path, as this machine's pkg-config has it.
std::vector<fs::path> pkg_config_path()
{
    const auto shown = run_to_end(PKG_CONFIG_COMMAND, {"--variable", "pc_path", "pkg-config"});
    EXPECT_EQ(shown.exit_code, 0) << shown.errors;
    std::vector<fs::path> folders;
    std::istringstream path(harness::lines_of(shown.output).at(0));
    for (std::string folder; std::getline(path, folder, ':');)
        folders.push_back(folder);
    return folders;
}

// A folder of links to every pkg-config module of the machine but hidden.
void link_modules_but(const fs::path& folder, const std::string& hidden)
{
    fs::create_directories(folder);
    for (const auto& searched : pkg_config_path()) {
        if (!fs::is_directory(searched))
            continue;
        for (const auto& entry : fs::directory_iterator(searched)) {
            const auto link = folder / entry.path().filename();
            if (entry.path().extension() == ".pc" && entry.path().stem() != hidden && !fs::exists(link))
                fs::create_symlink(entry.path(), link);
        }
    }
}

struct Missing {
    std::string name;
    std::string hidden_module{};  // a pkg-config module
    std::string hidden_package{}; // a CMake package
    std::string says{};           // the one line CMake's error says; none: it configures
};

class Configure : public testing::TestWithParam<Missing> {};

TEST_P(Configure, StopsWithOneLineNamingTheDebianPackage)
{
    const Missing& missing = GetParam();
    harness::ScratchDir scratch;
    link_modules_but(scratch.path() / "pkgconfig", missing.hidden_module);
    std::vector<std::string> args{"-S", SOURCE_DIR, "-B", scratch.file("build")};
    if (!missing.hidden_package.empty())
        args.push_back("-DCMAKE_DISABLE_FIND_PACKAGE_" + missing.hidden_package + "=ON");
    const auto cmake = run_to_end(CMAKE_COMMAND,
                                  {.input = harness::Input::EndOfFile, .output = harness::Output::Pipe, .args = args,
                                   .environment = {"PKG_CONFIG_LIBDIR=" + scratch.file("pkgconfig"), "PKG_CONFIG_PATH="}},
                                  120s);
    std::vector<std::string> naming, errors;
    for (const auto& line : harness::lines_of(cmake.errors)) {
        if (line.find("install the Debian package") != std::string::npos)
            naming.push_back(line);
        if (line.starts_with("CMake Error"))
            errors.push_back(line);
    }
    if (missing.says.empty()) {
        EXPECT_EQ(cmake.exit_code, 0) << cmake.errors;
        EXPECT_THAT(naming, testing::IsEmpty());
        return;
    }
    EXPECT_NE(cmake.exit_code, 0);
    // CMake indents its message by two spaces.
    EXPECT_THAT(naming, testing::ElementsAre("  " + missing.says)) << cmake.errors;
    EXPECT_EQ(errors.size(), 1u) << "it did not stop at the first:\n" << cmake.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Requirements, Configure,
    testing::Values(
        // The links themselves hide nothing else: with every module linked, it configures.
        Missing{.name = "NothingMissing"},
        Missing{.name = "Libseccomp", .hidden_module = "libseccomp",
                .says = "libseccomp.pc not found: install the Debian package libseccomp-dev"},
        Missing{.name = "Ncursesw", .hidden_module = "ncursesw",
                .says = "ncursesw.pc not found: install the Debian package libncurses-dev"},
        Missing{.name = "Libvterm", .hidden_module = "vterm",
                .says = "vterm.pc not found: install the Debian package libvterm-dev"},
        Missing{.name = "PkgConfig", .hidden_package = "PkgConfig",
                .says = "pkg-config not found: install the Debian package pkgconf"},
        Missing{.name = "NlohmannJson", .hidden_package = "nlohmann_json",
                .says = "nlohmann_json not found: install the Debian package nlohmann-json3-dev"},
        Missing{.name = "GoogleBenchmark", .hidden_package = "benchmark",
                .says = "benchmark not found: install the Debian package libbenchmark-dev"},
        Missing{.name = "GoogleTest", .hidden_package = "GTest",
                .says = "GTest not found: install the Debian package libgtest-dev"}),
    [](const auto& info) { return info.param.name; });

} // namespace
