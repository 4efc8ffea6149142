// --artifacts DIR: the files of each program's run kept in a folder of its own under DIR, for
// the teacher to look into a grade afterwards:
//
//   DIR/s1_EXAM.COM/serial.log        what the terminal received, byte for byte
//                   serial-input.log  what was typed on the line
//                   trace.txt         the trace (all kinds but signal; cut at TRACE_LIMIT bytes)
//                   waveform.vcd      the waveform
//                   checks.txt        the checks' reports, one a line, and how many they made
//                   report.txt        the verdict, the score and the program's own report (as
//                                     the student is to read it: a hidden step stays hidden)
//
// A folder's name is the program's path as given, every byte but letters, digits, '.', '-'
// and '_' made '_' (so '/' too: no name reaches outside DIR), a leading '.' made '_' (no "..",
// no hidden folder), its end kept when it is longer than NAME_MAX_BYTES, and "-2", "-3" added
// when two programs come out the same.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/vtime.h"

namespace exboard {

class Board;
class Checks;
class Recorders;

constexpr std::size_t ARTIFACT_NAME_MAX_BYTES = 100;
constexpr std::uint64_t ARTIFACT_TRACE_LIMIT = 16u << 20;

// The folder names for the programs, in their order, all different.
std::vector<std::string> artifact_folder_names(const std::vector<std::string>& programs);

// Makes DIR (and its parents) if needed. Throws std::runtime_error "--artifacts: ..." saying
// why it cannot be used.
void prepare_artifacts(const std::string& dir);

class ProgramArtifacts {
public:
    // Makes DIR/NAME and starts recording the board's run into it (the trace with the reports
    // of `checks`, when given). Throws std::runtime_error naming what could not be made or opened.
    ProgramArtifacts(Board& board, const std::string& dir, const std::string& name, Checks* checks = nullptr);
    ~ProgramArtifacts();
    // Ends the recording at `end` and writes the report. Throws std::runtime_error naming
    // each file that could not be written.
    void finish(vtime end, const std::string& report);
    // What finish() writes to checks.txt.
    void keep_checks(const std::string& text) { checks_ = text; }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    std::shared_ptr<Recorders> recorders_;
    std::optional<std::string> checks_;
};

// A single run's artifacts, when its options ask for them (else null): the folder is named
// after the program as for grading, its trace with the reports of `checks` when given. Throws
// std::runtime_error as the constructor does.
struct AutomationOptions;
std::unique_ptr<ProgramArtifacts> single_run_artifacts(Board& board, const AutomationOptions& options,
                                                       Checks* checks = nullptr);

}  // namespace exboard
