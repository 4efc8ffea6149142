// Grading a class: the same scenario and expectations on several programs, one after another
// or side by side (--jobs), each on its own board; a table of verdicts at the end and, with
// --junit-file, a JUnit XML report that CI servers and test dashboards read:
//
//   <testsuites>                   one <testsuite> per program (its file as the name), with
//     <testsuite name=PROGRAM>     properties verdict, virtual-time (seconds) and exit-status;
//       <testcase name=STEP>       one <testcase> per scenario step, per --expect-text and, with
//         <failure .../>           neither, one for the program's end; time= is how long the
//                                  step took in virtual time, its property virtual-time when
//                                  it ended. The step that failed has a <failure> (time-out,
//                                  fail) or <error> (guest fault, interrupted) whose message is
//                                  the reason and whose text ends with the last lines
//                                  received; the steps after it are <skipped/>. Every element's
//                                  counts are its cases'; classnames have no dots (viewers
//                                  split them there), the exact path is each case's file=.
//                                  When steps have points, the suite has properties score and
//                                  max-score, and each such case points and score. A hidden
//                                  step is named in full, its failure's text gives the real
//                                  reason before the student's report. With the checks on,
//                                  the suite has a property checks (how many reports) and a
//                                  <system-err> with the reports, one a line; under --checks
//                                  error one more case, "the checks find no mistake", fails
//                                  on the first report.
//
// Each program is graded in a process of its own (grading_process.h): one whose board crashes,
// runs out of memory or hangs is graded "error" with the reason, and the others, the table and
// the report are as they would be without it.
//
// Exit status of a grading run: 0 only when every program passed, else 1 (2: bad options, and
// nothing ran). A program file that cannot be loaded is graded "error".
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "automation/expectations.h"
#include "automation/options.h"
#include "automation/scenario.h"
#include "automation/session.h"
#include "checks/checks.h"

namespace exboard {

// What a run is to check, read from the options once: a bad one throws std::invalid_argument
// with the message for the user.
struct RunPlan {
    vtime timeout = 0;
    TextWatcher texts;                          // a fresh copy for each run
    std::shared_ptr<const Scenario> scenario;   // null: none
};
// `boards`: how many boards the run has; a scenario step about a board beyond them is refused
// (std::invalid_argument, as for every bad option).
RunPlan plan_run(const AutomationOptions& options, const TimeConfig& time, unsigned boards = 1);

struct GradeStep {
    enum class Result { Passed, Failed, Skipped };
    std::string name;
    Result result = Result::Skipped;
    vtime start = 0, end = 0;
    std::string message;    // for the failed one
    unsigned points = 0;    // what passing it is worth
    bool hidden = false;    // kept from the student's report
};

struct GradeRecord {
    std::string program;
    std::string verdict;                 // pass, fail, time-out, fault, error, interrupted
    std::string failed_step;             // where it failed, "" when it did not
    std::string reason;
    vtime end = 0;                       // virtual time at the verdict
    TimeConfig time;
    std::optional<int> exit_status;      // when the program ended
    std::vector<GradeStep> steps;
    std::vector<std::string> last_lines; // the last lines received, displayed
    std::string report;                  // what to tell people (the failure report)
    // What the checks found in the run (checks/checks.h), when they watched it.
    bool checks_on = false;
    std::uint64_t check_count = 0;       // all their reports
    std::vector<std::string> checks;     // the first of them (CheckReport::text), in order
};

// The points a record's passed steps earned and those its steps are worth in all.
struct Score {
    unsigned long long earned = 0, worth = 0;
};
Score score_of(const GradeRecord& record);

// The record of one finished run.
GradeRecord grade_record(const std::string& program, const Outcome& outcome, const Target& target,
                         const RunPlan& plan, const TextWatcher& texts);

// Takes what `checks` found into the record: the count, the reports, and under --checks error
// a case "the checks find no mistake" that fails the program on the first report.
void add_checks(GradeRecord& record, const Checks& checks, ChecksMode mode);
// checks.txt of a program's artifacts: its reports, one a line, and their count.
std::string checks_text(const GradeRecord& record);

// The JUnit XML report of the records, in their order. The file form throws
// std::runtime_error when it cannot be written.
void write_junit(std::ostream& out, const std::vector<GradeRecord>& records);
void write_junit_file(const std::string& path, const std::vector<GradeRecord>& records);

// What a program's own report says: its verdict, virtual time and score, then the report
// (a hidden step named only as one).
std::string student_report(const GradeRecord& record);

// The summary table: program, verdict, virtual time, the score (when the steps have points),
// the checks' reports (how many each had, when any had one), the step that failed.
void write_grade_table(std::ostream& out, const std::vector<GradeRecord>& records);

// Makes the board for a program file, loaded; throws std::runtime_error saying why not.
using BoardMaker = std::function<std::unique_ptr<Board>(const std::string& program)>;

// Grades each program as the options say and returns the exit status. It forks a process for
// each program: call it before any thread has been started. Status lines and
// failure reports go to `err` as each program ends, the table to `out` at the end.
int run_grading(const BoardMaker& make_board, const std::vector<std::string>& programs, const TimeConfig& time,
                const AutomationOptions& options, std::ostream& out, std::ostream& err);

}  // namespace exboard
