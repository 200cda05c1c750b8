// SPDX-License-Identifier: MIT
// The manual pages as the build makes them (configured, compressed, as installed):
// every page is clean under both of Debian's checkers, says the build's version in
// its footer, has the sections a distribution's pages have, and procscope(1) names
// every environment variable procscope's code reads.
#include "run.h"
#include "scratch.h"
#include "tools.h"

#include <filesystem>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using harness::run_to_end;
using testing::IsEmpty;
namespace fs = std::filesystem;

// The pages the build made: MANUAL_DIR/manN/NAME.N.gz for each man/NAME.N of the source.
std::vector<fs::path> built_pages()
{
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "man")) {
        const auto name = entry.path().filename().string();
        pages.push_back(fs::path(MANUAL_DIR) / ("man" + name.substr(name.rfind('.') + 1)) / (name + ".gz"));
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

// A page formatted as text, as man shows it at 80 columns.
std::string formatted(const fs::path& page)
{
    const auto man = run_to_end("/usr/bin/man", {.input = harness::Input::EndOfFile,
                                                 .output = harness::Output::Pipe,
                                                 .args = {"--local-file", page},
                                                 .environment = {"MANWIDTH=80", "MAN_KEEP_FORMATTING="}});
    EXPECT_EQ(man.exit_code, 0) << man.errors;
    return man.output;
}

struct Checker {
    std::string name;
    fs::path program;
    std::vector<std::string> args; // the page's path follows
    std::string package;           // the Debian package that brings it
};

// Either checker says nothing about a clean page: mandoc -Tlint its style notes too
// (a text line over 80 bytes, say), man --warnings groff's warnings (a line it
// cannot break or adjust, an unknown escape).
class ManualPage : public testing::TestWithParam<Checker> {};

TEST_P(ManualPage, EveryPageIsCleanUnderTheChecker)
{
    const Checker& checker = GetParam();
    if (!fs::exists(checker.program))
        GTEST_SKIP() << checker.program << " is not installed (Debian's package " << checker.package
                     << " brings it: scripts/install-packages test)";
    const auto pages = built_pages();
    ASSERT_THAT(pages, testing::Contains(fs::path(MANUAL_DIR) / "man1/procscope.1.gz"));
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(fs::is_regular_file(page)) << "the build did not make it";
        auto args = checker.args;
        args.push_back(page);
        const auto check = run_to_end(checker.program, {.input = harness::Input::EndOfFile,
                                                        .output = harness::Output::Pipe,
                                                        .args = args,
                                                        .environment = {"MANWIDTH=80"}});
        EXPECT_EQ(check.exit_code, 0);
        EXPECT_THAT(check.errors, IsEmpty());
        if (checker.program.filename() == "mandoc") {
            EXPECT_THAT(check.output, IsEmpty()); // -Tlint writes its findings to standard output
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checkers, ManualPage,
    testing::Values(Checker{"MandocLint", "/usr/bin/mandoc", {"-Tlint"}, "mandoc"},
                    Checker{"ManWarnings", "/usr/bin/man", {"--warnings", "--local-file"}, "man-db"}),
    [](const auto& info) { return info.param.name; });

// The section headings of a formatted page: its lines in capitals at the left margin.
std::set<std::string> sections_of(const std::string& text)
{
    std::set<std::string> sections;
    static const std::regex heading(R"(^[A-Z][A-Z ]*[A-Z]$)");
    for (const auto& line : harness::lines_of(text)) {
        if (std::regex_match(line, heading))
            sections.insert(line);
    }
    return sections;
}

TEST(ManualPages, SayTheBuildsVersionAndWhoToTellOfBugs)
{
    for (const auto& page : built_pages()) {
        SCOPED_TRACE(page);
        const auto text = formatted(page);
        const auto lines = harness::lines_of(text);
        ASSERT_FALSE(lines.empty());
        // The footer: "cleave VERSION   DATE   NAME(N)".
        EXPECT_THAT(lines.back(), testing::StartsWith("cleave " PROJECT_VERSION " "));
        EXPECT_THAT(sections_of(text), testing::IsSupersetOf({"NAME", "ENVIRONMENT", "AUTHORS", "REPORTING BUGS",
                                                              "COPYRIGHT", "SEE ALSO"}));
    }
}

// The environment variables a source file reads by name (std::getenv("NAME")).
std::set<std::string> variables_read(const fs::path& folder)
{
    std::set<std::string> names;
    static const std::regex read(R"re(getenv\("([A-Za-z_][A-Za-z0-9_]*)"\))re");
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h")
            continue;
        const auto text = harness::file_contents(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it)
            names.insert((*it)[1]);
    }
    return names;
}

// The text of one section of a formatted page, up to the next heading.
std::string section(const std::string& text, const std::string& heading)
{
    std::string body;
    bool inside = false;
    static const std::regex any_heading(R"(^[A-Z][A-Z ]*[A-Z]$)");
    for (const auto& line : harness::lines_of(text)) {
        if (std::regex_match(line, any_heading))
            inside = line == heading;
        else if (inside)
            body += line + "\n";
    }
    return body;
}

TEST(ManualPages, ProcscopesPageNamesEveryVariableItReads)
{
    std::set<std::string> read = variables_read(fs::path(SOURCE_DIR) / "procscope");
    read.merge(variables_read(fs::path(SOURCE_DIR) / "src"));
    ASSERT_THAT(read, testing::Contains("TERM")); // the reader finds what is there
    const auto environment = section(formatted(fs::path(MANUAL_DIR) / "man1/procscope.1.gz"), "ENVIRONMENT");
    for (const auto& name : read) {
        EXPECT_TRUE(std::regex_search(environment, std::regex("(^|\\s)" + name + "\\b")))
            << name << " is read but not named under ENVIRONMENT:\n" << environment;
    }
}

} // namespace
