// The Debian package as a user gets it: made by cpack from this build, unpacked with
// dpkg-deb into a scratch root, and its programs and manual pages used from there.
#include "run.h"
#include "scratch.h"
#include "tools.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef CPACK_COMMAND
#error "CPACK_COMMAND must name the cpack program, CPACK_CONFIG the build's CPackConfig.cmake"
#endif

namespace {

using namespace std::chrono_literals;
using harness::run_to_end;
using testing::IsEmpty;
namespace fs = std::filesystem;

const fs::path dpkg_deb = "/usr/bin/dpkg-deb";

// Each test makes the package afresh from the build and unpacks it under root.
class Package : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(dpkg_deb))
            GTEST_SKIP() << dpkg_deb << " is not installed: not a Debian system";
        const auto cpack = run_to_end(CPACK_COMMAND, {"-G", "DEB", "--config", CPACK_CONFIG, "-B", scratch_.path()}, 120s);
        ASSERT_EQ(cpack.exit_code, 0) << cpack.output << cpack.errors;
        for (const auto& entry : fs::directory_iterator(scratch_.path())) {
            if (entry.path().extension() == ".deb") {
                ASSERT_TRUE(deb_.empty()) << "two packages: " << deb_ << " and " << entry.path();
                deb_ = entry.path();
            }
        }
        ASSERT_FALSE(deb_.empty()) << "cpack made no .deb:\n" << cpack.output;
        const auto unpack = run_to_end(dpkg_deb, {"-x", deb_, root()});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.errors;
    }

    fs::path root() const { return scratch_.path() / "root"; }
    fs::path bin() const { return root() / "usr/bin"; }

    // A field of the package's control file.
    std::string field(const std::string& name) const
    {
        const auto shown = run_to_end(dpkg_deb, {"--field", deb_, name});
        EXPECT_EQ(shown.exit_code, 0) << shown.errors;
        return shown.output;
    }

private:
    harness::ScratchDir scratch_;
    fs::path deb_;
};

std::vector<std::string> demo_names()
{
    auto names = harness::split_list(PROCESS_DEMO_NAMES);
    const auto threads = harness::split_list(THREAD_DEMO_NAMES);
    names.insert(names.end(), threads.begin(), threads.end());
    return names;
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// procscope's bash completion, where bash-completion looks for it by the command's
// name (BASH_COMPLETION_USER_DIR points its first look at the unpacked package).
TEST_F(Package, BashCompletionFindsProcscopesCompletion)
{
    const fs::path loader = "/usr/share/bash-completion/bash_completion";
    if (!fs::exists(loader))
        GTEST_SKIP() << loader << " is not there (Debian's package bash-completion brings it)";
    EXPECT_TRUE(fs::is_regular_file(root() / "usr/share/bash-completion/completions/procscope"));
    const auto loaded = run_to_end(
        "/bin/bash", {.input = harness::Input::EndOfFile,
                      .output = harness::Output::Pipe,
                      .args = {"--norc", "--noprofile", "-c",
                               "source " + loader.string() + " && __load_completion procscope && complete -p procscope"},
                      .environment = {"BASH_COMPLETION_USER_DIR=" + (root() / "usr/share/bash-completion").string()}});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.errors;
    EXPECT_EQ(loaded.output, "complete -F _procscope procscope\n");
}

TEST_F(Package, HoldsTheProgramsTheirPagesAndTheReadme)
{
    const auto programs = harness::split_list(INSTALLED_PROGRAMS);
    EXPECT_THAT(programs, testing::IsSupersetOf(demo_names()));
    EXPECT_THAT(programs, testing::Contains("procscope"));
    // Nothing else: no test, benchmark or fault-injection library.
    EXPECT_THAT(names_in(bin()), testing::UnorderedElementsAreArray(programs));
    EXPECT_THAT(names_in(root()), testing::ElementsAre("usr"));
    EXPECT_THAT(names_in(root() / "usr"), testing::ElementsAre("bin", "share"));
    EXPECT_THAT(names_in(root() / "usr/share"), testing::ElementsAre("bash-completion", "doc", "man"));
    EXPECT_THAT(names_in(root() / "usr/share/doc/cleave"), testing::ElementsAre("README.md"));

    // Every page of man/, compressed, in the folder of its section.
    for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "man")) {
        const std::string section = entry.path().extension().string().substr(1);
        EXPECT_TRUE(fs::is_regular_file(root() / "usr/share/man" / ("man" + section) /
                                        (entry.path().filename().string() + ".gz")))
            << entry.path() << " is not installed";
    }
    // Each demo's name leads to the page they share.
    const auto shared_page = root() / "usr/share/man/man7/cleave.7.gz";
    for (const auto& demo : demo_names()) {
        const auto link = root() / "usr/share/man/man1" / (demo + ".1.gz");
        EXPECT_TRUE(fs::is_symlink(link) && fs::exists(link) && fs::equivalent(link, shared_page))
            << link << " does not lead to " << shared_page;
    }
}

// The packages that hold a library, as dpkg knows them ("libc6:amd64" is "libc6").
std::set<std::string> packages_holding(const std::string& library)
{
    // Each line is "PACKAGE[:ARCH][, PACKAGE[:ARCH]...]: PATH".
    const auto search = run_to_end("/usr/bin/dpkg-query", {"--search", "*/" + library});
    std::set<std::string> packages;
    for (const auto& line : harness::lines_of(search.output)) {
        if (line.starts_with("diversion "))
            continue;
        std::istringstream owners(line.substr(0, line.find(": ")));
        for (std::string owner; std::getline(owners, owner, ',');) {
            owner.erase(0, owner.find_first_not_of(' '));
            packages.insert(owner.substr(0, owner.find(':')));
        }
    }
    return packages;
}

TEST_F(Package, DependsOnThePackagesOfTheLibrariesItsProgramsLink)
{
    const std::string depends = field("Depends");
    std::set<std::string> depended_on;
    static const std::regex name(R"((^|[,|]) *([a-z0-9][a-z0-9+.-]*))");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it)
        depended_on.insert((*it)[2]);

    std::set<std::string> libraries;
    for (const auto& program : names_in(bin())) {
        for (const auto& library : harness::needed_libraries(bin() / program))
            libraries.insert(library);
    }
    EXPECT_THAT(libraries, testing::Contains("libc.so.6"));
    for (const auto& library : libraries) {
        const auto holders = packages_holding(library);
        ASSERT_FALSE(holders.empty()) << "no installed package holds " << library;
        EXPECT_THAT(depended_on, testing::Contains(testing::AnyOfArray(holders.begin(), holders.end())))
            << library << " is linked, but the package depends on none of its packages; Depends: " << depends;
    }
}

TEST_F(Package, ManualPagesFormatWithoutWarnings)
{
    std::vector<fs::path> pages;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "usr/share/man")) {
        if (!entry.is_directory())
            pages.push_back(entry.path());
    }
    ASSERT_THAT(pages, testing::Contains(root() / "usr/share/man/man7/cleave.7.gz"));
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        const auto man = run_to_end("/usr/bin/man", {"--warnings", "--local-file", page});
        EXPECT_EQ(man.exit_code, 0);
        EXPECT_THAT(man.errors, IsEmpty());
        EXPECT_THAT(man.output, testing::HasSubstr("NAME"));
    }
}

// --- The installed programs, run from the package's root ---------------------------------

struct InstalledRun {
    std::string name;
    std::string program;              // in usr/bin
    std::vector<std::string> args{};  // "{bin}" stands for the package's usr/bin
    std::vector<std::string> lines{}; // each matches one line of the output
};

class InstalledProgram : public Package, public testing::WithParamInterface<InstalledRun> {};

TEST_P(InstalledProgram, RunsToTheEndWithInputAtEndOfFile)
{
    std::vector<std::string> args;
    for (const auto& arg : GetParam().args)
        args.push_back(std::regex_replace(arg, std::regex(R"(\{bin\})"), bin().string()));
    // procscope starts a session of its own, so the run follows every descendant.
    const auto run = run_to_end(bin() / GetParam().program,
                                {.input = harness::Input::EndOfFile, .output = harness::Output::Pipe,
                                 .args = args, .follow_descendants = true},
                                120s);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.errors, IsEmpty());
    const auto lines = harness::lines_of(run.output);
    for (const auto& expected : GetParam().lines)
        EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(expected))) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Package, InstalledProgram,
    testing::Values(
        InstalledRun{.name = "CleavepairWritesItsTwoLines",
                     .program = "cleavepair",
                     .lines = {R"(This is the parent process! child process id = [0-9]+)", "This is the child process!"}},
        InstalledRun{.name = "ProcscopeFollowsTheWholeTree",
                     .program = "procscope",
                     .args = {"--log", "{bin}/cleavetree"},
                     .lines = {"  processes created: 676"}},
        InstalledRun{.name = "ProcscopeSaysItsVersion",
                     .program = "procscope",
                     .args = {"--version"},
                     .lines = {"procscope " PROJECT_VERSION}}),
    [](const auto& info) { return info.param.name; });

} // namespace
