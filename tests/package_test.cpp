// SPDX-License-Identifier: MIT
// The Debian package as a user gets it: built from the source tree by
// scripts/build-package (dpkg-buildpackage with debhelper) once, by the first test
// here, which CTest runs before the others (a fixture); each other test unpacks the
// package with dpkg-deb into a scratch root and uses its programs and pages there.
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

#ifndef PACKAGE_DIR
#error "PACKAGE_DIR must name the folder the package is built into"
#endif

namespace {

using namespace std::chrono_literals;
using harness::run_to_end;
using testing::IsEmpty;
namespace fs = std::filesystem;

const fs::path dpkg_deb = "/usr/bin/dpkg-deb";
const fs::path dpkg_buildpackage = "/usr/bin/dpkg-buildpackage";
const fs::path debhelper = "/usr/bin/dh";

// Why the package cannot be built here, or an empty string when it can.
std::string why_no_package_build()
{
    for (const auto& tool : {dpkg_deb, dpkg_buildpackage, debhelper}) {
        if (!fs::exists(tool))
            return tool.string() + " is not installed (scripts/install-packages test brings it)";
    }
    return {};
}

// The one cleave_*.deb in PACKAGE_DIR (the debug symbols' package aside).
std::vector<fs::path> built_packages()
{
    std::vector<fs::path> debs;
    if (fs::is_directory(PACKAGE_DIR)) {
        for (const auto& entry : fs::directory_iterator(PACKAGE_DIR)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("cleave_") && name.ends_with(".deb"))
                debs.push_back(entry.path());
        }
    }
    return debs;
}

// Runs first (CTest's fixture set-up for the other tests): builds the package from
// the source tree, as a user or CI builds it, into PACKAGE_DIR.
TEST(PackageBuild, FromTheSourceTree)
{
    if (const auto why = why_no_package_build(); !why.empty())
        GTEST_SKIP() << why;
    std::error_code error;
    fs::remove_all(PACKAGE_DIR, error);
    ASSERT_FALSE(error) << "cannot empty " << PACKAGE_DIR << ": " << error.message();
    const auto build = run_to_end("/bin/bash",
                                  {.input = harness::Input::EndOfFile, .output = harness::Output::Pipe,
                                   .args = {std::string(SOURCE_DIR) + "/scripts/build-package", PACKAGE_DIR},
                                   .environment = {"DEB_BUILD_OPTIONS=parallel=4"}},
                                  1500s);
    ASSERT_EQ(build.exit_code, 0) << build.errors;
    const auto debs = built_packages();
    ASSERT_EQ(debs.size(), 1u) << "in " << PACKAGE_DIR << "; the build said:\n" << build.output;
    // The version is the build's: debian/changelog and project(VERSION) agree.
    EXPECT_THAT(debs[0].filename().string(), testing::StartsWith("cleave_" PROJECT_VERSION "_"))
        << "debian/changelog's version differs from CMakeLists.txt's " PROJECT_VERSION;
    EXPECT_EQ(build.output, debs[0].string() + "\n");
}

// Each test unpacks the package that PackageBuild made under a root of its own.
class Package : public testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = why_no_package_build(); !why.empty())
            GTEST_SKIP() << why;
        const auto debs = built_packages();
        ASSERT_EQ(debs.size(), 1u) << "PackageBuild.FromTheSourceTree made no package in " << PACKAGE_DIR;
        deb_ = debs[0];
        const auto unpack = run_to_end(dpkg_deb, {"-x", deb_, root()});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.errors;
    }

    fs::path root() const { return scratch_.path() / "root"; }
    fs::path bin() const { return root() / "usr/bin"; }
    fs::path doc() const { return root() / "usr/share/doc/cleave"; }
    const fs::path& deb() const { return deb_; }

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

TEST_F(Package, HoldsTheProgramsTheirPagesAndTheirDocuments)
{
    const auto programs = harness::split_list(INSTALLED_PROGRAMS);
    EXPECT_THAT(programs, testing::IsSupersetOf(demo_names()));
    EXPECT_THAT(programs, testing::Contains("procscope"));
    // Nothing else: no test, benchmark or fault-injection library.
    EXPECT_THAT(names_in(bin()), testing::UnorderedElementsAreArray(programs));
    EXPECT_THAT(names_in(root()), testing::ElementsAre("usr"));
    EXPECT_THAT(names_in(root() / "usr"), testing::ElementsAre("bin", "share"));
    EXPECT_THAT(names_in(root() / "usr/share"), testing::ElementsAre("bash-completion", "doc", "lintian", "man"));
    // The README with what it links to, and Debian's copyright (the licence) and changelog.
    EXPECT_THAT(names_in(doc()),
                testing::UnorderedElementsAre("README.md", "copyright", "changelog.gz", "docs", "bench"));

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

// The targets of a Markdown text's links and images that name a file beside it
// (not a web address, not an anchor of the same page), without any #anchor.
std::vector<std::string> local_links(const std::string& markdown)
{
    std::vector<std::string> targets;
    static const std::regex link(R"(\]\(([^)\s]+)\))");
    for (std::sregex_iterator it(markdown.begin(), markdown.end(), link), end; it != end; ++it) {
        std::string target = (*it)[1];
        if (target.starts_with('#') || target.find("://") != std::string::npos || target.starts_with("mailto:"))
            continue;
        targets.push_back(target.substr(0, target.find('#')));
    }
    return targets;
}

TEST(LocalLinks, AreTheFilesAMarkdownTextNames)
{
    EXPECT_THAT(local_links("See [the format](docs/trace-format.md), ![a tree](docs/pictures/t.svg),\n"
                            "[a part](other.md#part), [here](#layout) and [web](https://ui.perfetto.dev)."),
                testing::ElementsAre("docs/trace-format.md", "docs/pictures/t.svg", "other.md"));
}

// The installed README's links lead to installed files, and so do theirs.
TEST_F(Package, EveryLinkOfTheInstalledDocumentsLeadsToAnInstalledFile)
{
    std::vector<fs::path> documents{doc() / "README.md"};
    std::set<fs::path> seen;
    while (!documents.empty()) {
        const fs::path document = documents.back();
        documents.pop_back();
        if (!seen.insert(document).second)
            continue;
        ASSERT_TRUE(fs::is_regular_file(document)) << document << " is not installed";
        for (const auto& target : local_links(harness::file_contents(document))) {
            const fs::path file = (document.parent_path() / target).lexically_normal();
            EXPECT_TRUE(fs::is_regular_file(file))
                << fs::relative(document, doc()) << " links to " << target << ", which is not installed";
            if (file.extension() == ".md" && fs::is_regular_file(file))
                documents.push_back(file);
        }
    }
    // The README links to the recording's format and to its pictures at least.
    EXPECT_GE(seen.size(), 2u);
}

// lintian, Debian's package checker, at its most particular: no error, no warning,
// and no lesser note or override but those the README names (with why it keeps them).
TEST_F(Package, LintianFindsNothingTheReadmeDoesNotExplain)
{
    const fs::path lintian = "/usr/bin/lintian";
    if (!fs::exists(lintian))
        GTEST_SKIP() << lintian << " is not installed (Debian's package lintian brings it: scripts/install-packages test)";
    const auto run = run_to_end(
        lintian, {"--display-info", "--pedantic", "--display-experimental", "--show-overrides", deb()}, 300s);
    const std::string readme = harness::file_contents(std::string(SOURCE_DIR) + "/README.md");
    static const std::regex tag_line(R"(^([A-Z]): cleave[^:]*: ([a-z0-9][a-z0-9+.-]*)(.*)$)");
    std::vector<std::string> unexplained;
    for (const auto& line : harness::lines_of(run.output)) {
        std::smatch tag;
        if (!std::regex_match(line, tag, tag_line))
            continue;
        // An override (O:) is a note kept on purpose: it too must be named.
        const bool note = tag[1] == "I" || tag[1] == "P" || tag[1] == "X" || tag[1] == "O";
        if (!note || readme.find("`" + tag[2].str() + "`") == std::string::npos)
            unexplained.push_back(line);
    }
    EXPECT_THAT(unexplained, IsEmpty()) << run.output;
    // lintian ends with 0, or with 2 when it found an error (or could not check).
    EXPECT_EQ(run.exit_code, 0) << run.errors;
}

// What the hardening flags of dpkg-buildflags leave in a program, as readelf shows it.
struct Hardening {
    bool pie = false;      // a position-independent executable (ELF type DYN)
    bool relro = false;    // a GNU_RELRO segment: relocations read-only once done
    bool bind_now = false; // BIND_NOW: every symbol bound at start, so all of them can be
    bool stack_protector = false; // calls __stack_chk_fail
    bool fortified = false;       // calls a checked __*_chk function (_FORTIFY_SOURCE)
};

Hardening hardening_of(const fs::path& program)
{
    const auto headers = run_to_end("/usr/bin/readelf", {"--wide", "--file-header", "--program-headers", "--dynamic", program});
    EXPECT_EQ(headers.exit_code, 0) << headers.errors;
    const auto symbols = run_to_end("/usr/bin/readelf", {"--wide", "--dyn-syms", program});
    EXPECT_EQ(symbols.exit_code, 0) << symbols.errors;
    Hardening found;
    found.pie = std::regex_search(headers.output, std::regex(R"(Type:\s+DYN)"));
    found.relro = std::regex_search(headers.output, std::regex(R"(\bGNU_RELRO\b)"));
    found.bind_now = std::regex_search(headers.output, std::regex(R"(\((FLAGS|FLAGS_1)\)\s+Flags:.*\b(BIND_NOW|NOW)\b)"));
    found.stack_protector = symbols.output.find(" __stack_chk_fail") != std::string::npos;
    found.fortified = std::regex_search(symbols.output, std::regex(R"( __[a-z_]+_chk\b)"));
    return found;
}

// Every installed program is PIE, RELRO and BIND_NOW. The stack protector and
// _FORTIFY_SOURCE leave a mark only where the code gives them work (a small demo may
// have no array on its stack): procscope, which has both, must show both.
TEST_F(Package, ProgramsAreBuiltWithTheHardeningFlags)
{
    for (const auto& program : names_in(bin())) {
        SCOPED_TRACE(program);
        const auto found = hardening_of(bin() / program);
        EXPECT_TRUE(found.pie);
        EXPECT_TRUE(found.relro);
        EXPECT_TRUE(found.bind_now);
        if (program == "procscope") {
            EXPECT_TRUE(found.stack_protector);
            EXPECT_TRUE(found.fortified);
        }
    }
}

TEST_F(Package, IsNamedCleaveAtTheBuildsVersion)
{
    EXPECT_EQ(field("Package"), "cleave\n");
    EXPECT_EQ(field("Version"), PROJECT_VERSION "\n");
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
        // Traced, the count is exact however busy the machine is (the connector
        // may lose reports to other work then, and says so).
        InstalledRun{.name = "ProcscopeFollowsTheWholeTree",
                     .program = "procscope",
                     .args = {"--events=ptrace", "--log", "{bin}/cleavetree"},
                     .lines = {"  processes created: 676"}},
        InstalledRun{.name = "ProcscopeSaysItsVersion",
                     .program = "procscope",
                     .args = {"--version"},
                     .lines = {"procscope " PROJECT_VERSION}}),
    [](const auto& info) { return info.param.name; });

} // namespace
