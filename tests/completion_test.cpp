// SPDX-License-Identifier: MIT
// procscope's bash completion (completions/procscope.bash) as bash-completion
// loads and runs it: found by the command's name, then asked for the words of a
// line as bash would ask when Tab is pressed at its end.
#include "scratch.h"
#include "tools.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::Contains;
using testing::Each;
using testing::Not;
namespace fs = std::filesystem;

const fs::path bash_completion = "/usr/share/bash-completion/bash_completion";

// Loads the completion for procscope the way bash-completion does the first
// time procscope's words are completed (from BASH_COMPLETION_USER_DIR, where
// the test puts the file under the name it is installed by), says what
// `complete -p procscope` says, then completes $1 in the folder $2. COMP_WORDS
// is the line split as bash splits it: at blanks, and '=' a word of its own.
// compopt works only inside a completion bash itself started: here what it is
// told is written out after the words, one "compopt ARGS" line each.
const char* const driver = R"(
source /usr/share/bash-completion/bash_completion || exit 10
compopt_calls=()
compopt() { compopt_calls+=("compopt $*"); }
__load_completion procscope || exit 11
complete -p procscope
cd "$2" || exit 12
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
COMP_WORDS=()
read -ra blank_separated <<<"$COMP_LINE"
for word in "${blank_separated[@]}"; do
    while [[ $word == *=* ]]; do
        [[ ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
        COMP_WORDS+=("=")
        word=${word#*=}
    done
    [[ $word ]] && COMP_WORDS+=("$word")
done
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_procscope procscope "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}" "${compopt_calls[@]}"
)";

struct Completed {
    std::string registered; // what complete -p says
    std::vector<std::string> words;
    std::vector<std::string> compopt; // what compopt was told
};

struct CompletionCase {
    std::string name;
    std::string line;                  // typed, Tab pressed at its end
    std::vector<std::string> offered{}; // among the words offered
    std::vector<std::string> absent{}; // none of these is
    bool only_offered = false;         // offered is all there is
    bool nospace = false;              // no blank after the word: its value follows

    friend void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }
};

class CompletionTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(bash_completion))
            GTEST_SKIP() << bash_completion << " is not there (Debian's package bash-completion brings it)";
        fs::create_directories(scratch_.path() / "user/completions");
        fs::copy_file(fs::path(SOURCE_DIR) / "completions/procscope.bash", scratch_.path() / "user/completions/procscope");
        fs::create_directories(scratch_.path() / "here");
        std::ofstream(scratch_.path() / "here/run.json") << "{}\n";
    }

    Completed complete(const std::string& line)
    {
        const auto run = harness::run_to_end(
            "/bin/bash", {.input = harness::Input::EndOfFile,
                          .output = harness::Output::Pipe,
                          .args = {"--norc", "--noprofile", "-c", driver, "bash", line, (scratch_.path() / "here").string()},
                          .environment = {"BASH_COMPLETION_USER_DIR=" + (scratch_.path() / "user").string()}});
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        std::istringstream lines(run.output);
        Completed completed;
        std::getline(lines, completed.registered);
        for (std::string word; std::getline(lines, word);) {
            if (word.starts_with("compopt "))
                completed.compopt.push_back(word.substr(8));
            else if (!word.empty())
                completed.words.push_back(word);
        }
        return completed;
    }

    harness::ScratchDir scratch_;
};

class Completion : public CompletionTest, public testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, OffersTheWordsThatFit)
{
    const auto& param = GetParam();
    const Completed completed = complete(param.line);
    EXPECT_EQ(completed.registered, "complete -F _procscope procscope");
    for (const auto& word : param.offered)
        EXPECT_THAT(completed.words, Contains(word)) << param.line;
    for (const auto& word : param.absent)
        EXPECT_THAT(completed.words, Not(Contains(word))) << param.line;
    if (param.only_offered) {
        EXPECT_THAT(completed.words, testing::UnorderedElementsAreArray(param.offered)) << param.line;
    }
    EXPECT_EQ(std::find(completed.compopt.begin(), completed.compopt.end(), "-o nospace") != completed.compopt.end(),
              param.nospace)
        << param.line;
}

INSTANTIATE_TEST_SUITE_P(
    Procscope, Completion,
    testing::Values(
        // procscope's own options, while no command is given.
        CompletionCase{.name = "Options",
                       .line = "procscope --",
                       .offered = {"--pid=", "--events=", "--log", "--log=", "--log-format=", "--record=", "--interval=",
                                   "--tree-at-end=", "--version",
                                   "--help"},
                       .nospace = true},
        CompletionCase{.name = "OptionPrefix", .line = "procscope --rec", .offered = {"--record="}, .only_offered = true,
                       .nospace = true},
        CompletionCase{.name = "OptionWithoutValue", .line = "procscope --vers", .offered = {"--version"},
                       .only_offered = true},
        CompletionCase{.name = "EventSources", .line = "procscope --events=", .offered = {"connector", "ptrace", "sample"},
                       .only_offered = true},
        CompletionCase{.name = "EventSourcePrefix", .line = "procscope --events=pt", .offered = {"ptrace"},
                       .only_offered = true},
        CompletionCase{.name = "EventSourceAsNextWord", .line = "procscope --events s", .offered = {"sample"},
                       .only_offered = true},
        CompletionCase{.name = "LogFormats", .line = "procscope --log-format=", .offered = {"text", "json"},
                       .only_offered = true},
        CompletionCase{.name = "TreesAtTheEnd", .line = "procscope --tree-at-end=f", .offered = {"folded", "full"},
                       .only_offered = true},
        CompletionCase{.name = "LogFormatAsNextWord", .line = "procscope --log-format j", .offered = {"json"},
                       .only_offered = true},
        CompletionCase{.name = "RecordingFile", .line = "procscope --record=", .offered = {"run.json"}},
        CompletionCase{.name = "RecordingFileAsNextWordOfAPrefix", .line = "procscope --rec r", .offered = {"run.json"}},
        CompletionCase{.name = "LogFile", .line = "procscope --log=r", .offered = {"run.json"}},
        // --log alone takes no value: the next word is the command.
        CompletionCase{.name = "CommandAfterLog", .line = "procscope --log ech", .offered = {"echo"},
                       .absent = {"run.json"}},
        CompletionCase{.name = "Command", .line = "procscope ech", .offered = {"echo"}},
        CompletionCase{.name = "CommandAfterValues", .line = "procscope --interval 50 --events=ptrace ech",
                       .offered = {"echo"}},
        CompletionCase{.name = "IntervalTakesNoCommand", .line = "procscope --interval ech", .absent = {"echo"}},
        // After the command's first word, its words are the command's, completed
        // as its own completion does (kill's, which bash-completion ships,
        // offers signal names after -s).
        CompletionCase{.name = "TheCommandsWords", .line = "procscope --log kill -s TE", .offered = {"TERM"},
                       .only_offered = true},
        CompletionCase{.name = "TheCommandsWordsAfterValues", .line = "procscope --events=ptrace --rec r.json kill -s TE",
                       .offered = {"TERM"}, .only_offered = true},
        CompletionCase{.name = "TheCommandsWordsAfterDoubleDash", .line = "procscope -- kill -s TE", .offered = {"TERM"},
                       .only_offered = true},
        CompletionCase{.name = "AfterDoubleDash", .line = "procscope -- --lo", .absent = {"--log", "--log="}}),
    [](const auto& info) { return info.param.name; });

// -p offers the processes there are: this test's own among them.
TEST_F(CompletionTest, PidOffersRunningProcesses)
{
    for (const std::string line : {"procscope -p ", "procscope --pid=", "procscope --pi "}) {
        const Completed completed = complete(line);
        EXPECT_THAT(completed.words, Contains(std::to_string(getpid()))) << line;
        EXPECT_THAT(completed.words, Each(testing::MatchesRegex("[0-9]+"))) << line;
    }
}

} // namespace
