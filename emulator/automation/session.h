// One scripted run: the scenario (if any), the expected and forbidden texts, and the global
// time-out, all on the target's virtual clock. The outcome says pass, fail, guest fault or
// time-out, where (which step) and why.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "automation/expectations.h"
#include "automation/target.h"

namespace exboard {

struct Scenario;

// Interrupted: ended from outside before the checks were done (the quit key, a signal).
enum class Verdict { Pass, Fail, Fault, Timeout, Interrupted };

struct Outcome {
    Verdict verdict = Verdict::Pass;
    std::string where;    // the step that failed, e.g. "step 3 of 9 (wait-serial \"Exam2\", run.yaml:12)"
    std::string reason;   // what went wrong, or for a pass what was met
    vtime when = 0;       // virtual time of the verdict
    std::vector<vtime> steps_ended;   // when each scenario step that passed was done, in order
    // A hidden step that failed: `where` and `reason` tell the student only that; these say
    // which step it was and why, for the teacher's table and report.
    std::string hidden_where, hidden_reason;
};

// Runs the target under a global deadline and a watcher of forbidden texts.
class Driver {
public:
    enum class Stop { Done, StepLimit, Deadline, Exited, Faulted, Forbidden, Interrupted };

    // `deadline` is absolute virtual time (VTIME_NEVER: none); `watcher` may be null.
    Driver(Target& target, vtime deadline, TextWatcher* watcher)
        : target_(target), start_(target.now()), deadline_(deadline), watcher_(watcher) {}

    // Runs until done() holds, or something stops the wait: the step's own limit (absolute
    // time), the global deadline, the program's end or fault, a forbidden text. done() is
    // looked at first, so a condition already true passes without running; a forbidden text
    // is looked at before that, so it fails the run even when it came with the awaited one.
    Stop wait(const std::function<bool()>& done, vtime step_deadline = VTIME_NEVER);

    // The outcome for the stops that end the run whatever the step was doing: Deadline,
    // Faulted, Forbidden, Interrupted and Exited (as a failure).
    Outcome stopped(Stop stop) const;

    Target& target() { return target_; }
    vtime deadline() const { return deadline_; }
    TextWatcher* watcher() { return watcher_; }

private:
    bool forbidden_seen();
    Target& target_;
    vtime start_;
    vtime deadline_;
    TextWatcher* watcher_;
};

struct SessionConfig {
    vtime timeout = VTIME_NEVER;        // span from the start of the session
    const Scenario* scenario = nullptr;
    TextWatcher* texts = nullptr;       // --expect-text / --fail-text; may be null
};

// Runs the session to its verdict. `status` (may be null: -q) gets a line for each step and
// each expected text as it is met.
Outcome run_session(Target& target, const SessionConfig& config, std::ostream* status);

// The process exit status for an outcome: pass 0, fail or interrupted 1, guest fault 3,
// time-out as given.
int exit_code(const Outcome& outcome, int timeout_exit_code);

// Prints a failed outcome for people: verdict, step, reason, virtual time, and the last lines
// the terminal received.
void report_failure(std::ostream& err, const Outcome& outcome, const Target& target);

}  // namespace exboard
