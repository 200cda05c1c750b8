// SPDX-License-Identifier: MIT
// A run recorded by `procscope --record`, read back into plain structs.
//
// The file is Chrome Trace Event Format JSON (docs/trace-format.md). Only what the
// picture needs is kept: each process with its states over time, its adoptions,
// its threads and how it ended, and the run's command and event source.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picture {

// A file that cannot be read as a recording: the message says why.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Times are microseconds since the run's start, as in the file.
struct StateSpan {
    std::string state; // as the file has it: a key of recorded_states.h, if procscope wrote it
    double start = 0;
    double end = 0;
};

struct Adoption {
    double at = 0;
    bool by_procscope = false; // "adopted"; otherwise another reaper took it
    long parent = 0;           // the new parent's pid
};

// How a process ended, as its lane shows it.
struct ExitStatus {
    enum class Kind { Code, Signal, Unseen, Alive };
    Kind kind = Kind::Alive;
    int number = 0; // the exit code or the signal

    bool operator==(const ExitStatus&) const = default;
};

// "0", "killed by signal 9", "?" (ended, status not seen), "alive".
std::string exit_label(const ExitStatus& status);

struct Process {
    long pid = 0;
    long ppid = 0;   // the parent at creation
    long order = 0;  // creation order, 0 for the command
    std::string name;
    double created = 0;
    double ended = 0; // reaped, or the end of the recording
    std::optional<double> forked_at; // when its parent forked it, if recorded
    std::vector<StateSpan> states;   // in time order
    std::vector<Adoption> adoptions; // in time order
    std::size_t threads = 1;         // threads seen, the main thread included
    ExitStatus exit;
    std::optional<std::size_t> parent; // index of the parent at creation (created before it), if recorded
    std::vector<std::size_t> children; // indices, in creation order
};

struct Recording {
    std::string command; // shell-quoted
    std::string events;  // the event source: connector, ptrace or sample
    bool exact = true;
    double end = 0;                 // the last time in the file
    std::vector<Process> processes; // in creation order
    std::vector<std::size_t> roots; // processes with no recorded parent, the command first
};

// Parses the text of a recording. Throws RecordingError.
Recording parse_recording(std::string text);
// Reads and parses a file. Throws RecordingError naming the file.
Recording read_recording(const std::string& path);

// Bytes that are not UTF-8 replaced by U+FFFD, so that text from the traced
// program (its names, its command line) always makes a valid string.
std::string valid_utf8(std::string_view bytes);

} // namespace picture
