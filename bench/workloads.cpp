// SPDX-License-Identifier: MIT
#include "workloads.h"

#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

// Builds commands for the bench to time: a shell loop of short processes, and a make run over
// generated C files. The MakeProject constructor writes the sources once; workload then hands out
// the make command together with a call to clean, which takes the directory back to its sources
// and Makefile.
void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    if (!file.flush())
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace

Workload true_loop(int runs)
{
    // The full path matters: a plain `true` is a builtin in common shells and would start no
    // process. With runs = 3, i takes the values 0, 1 and 2.
    const std::string loop =
        "i=0; while [ $i -lt " + std::to_string(runs) + " ]; do /bin/true; i=$((i+1)); done";
    return {"a loop of " + std::to_string(runs) + " `/bin/true`", {"/bin/sh", "-c", loop}, {}};
}

MakeProject::MakeProject(const Bench& bench, int sources) : dir_(bench.temp_path("make")), sources_(sources)
{
    std::filesystem::create_directories(dir_);
    for (int i = 1; i <= sources_; ++i) {
        const std::string n = std::to_string(i);
        write_file(dir_ / ("f" + n + ".c"), "int f" + n + "(int x)\n{\n    return x * " + n + " + 1;\n}\n");
    }
    write_file(dir_ / "Makefile", "OBJECTS := $(patsubst %.c,%.o,$(wildcard *.c))\n"
                                  "lib.a: $(OBJECTS)\n"
                                  "\tar rcs $@ $^\n"
                                  "%.o: %.c\n"
                                  "\tcc -O1 -c $< -o $@\n");
}

Workload MakeProject::workload(int jobs) const
{
    const auto make = find_program("make");
    if (!make)
        throw std::runtime_error("no make on PATH");
    // The lambda holds a pointer to this project, which must therefore outlive the Workload and
    // stay where it is.
    return {"`make -j" + std::to_string(jobs) + "` of " + std::to_string(sources_) + " C files",
            {*make, "-s", "-C", dir_.string(), "-j" + std::to_string(jobs)},
            [this] { clean(); }};
}

void MakeProject::clean() const
{
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const auto extension = entry.path().extension();
        // With these gone, make has to compile everything again instead of finding lib.a up to
        // date.
        if (extension == ".o" || extension == ".a")
            std::filesystem::remove(entry.path());
    }
}

std::optional<std::string> MakeProject::missing_tools()
{
    for (const char* tool : {"make", "cc", "ar"}) {
        if (!find_program(tool))
            return std::string("there is no `") + tool + "` on PATH";
    }
    return std::nullopt;
}

} // namespace bench
