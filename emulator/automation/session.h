// One scripted run: the scenario (if any), the expected and forbidden texts, and the global
// time-out, all on the target's virtual clock. The outcome says pass, fail, guest fault or
// time-out, where (which step) and why.
#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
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

// What a check waits for: a condition, looked at between the board's slices, and the
// longest the wait may take (absolute virtual time; VTIME_NEVER: only the run's time-out).
struct Wait {
    std::function<bool()> done;
    vtime limit = VTIME_NEVER;
};

// Judges waits under the run's time-out and its watcher of forbidden texts. It never runs the
// target: whoever drives the run does, between two looks.
class Driver {
public:
    enum class Stop { Done, StepLimit, Deadline, Exited, Faulted, Forbidden, Interrupted };

    // `deadline` is absolute virtual time (VTIME_NEVER: none); `watcher` may be null.
    Driver(Target& target, vtime deadline, TextWatcher* watcher)
        : target_(target), start_(target.now()), deadline_(deadline), watcher_(watcher) {}

    // How the wait has ended by now, or nothing while the board is to run on. A forbidden
    // text is looked at first, so it fails the run even when it came with the awaited one;
    // then the condition, so one already true passes without running; then the program's end
    // or fault, the wait's own limit, the run's deadline, an end from outside.
    std::optional<Stop> check(const Wait& wait);
    // Whether a slice is to end early for the wait: a forbidden text or its condition holds.
    bool ready(const Wait& wait);
    // The instant the wait ends by itself: its own limit or the run's deadline.
    vtime until(const Wait& wait) const { return std::min(wait.limit, deadline_); }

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
    Target* second = nullptr;           // the second board of a lab, for the steps with board: 2
};

class ScenarioRunner;

// One scripted run's checks as a state machine: advance() goes as far as it can without the
// board running, then says what it waits for (deadline(), ready()); whoever runs the board
// (run_session below, or a front end through a run hook) runs it that far and calls advance()
// again, until the verdict is in. `status` (may be null: -q) gets a line for each step and
// each expected text as it is met.
class Session {
public:
    Session(Target& target, const SessionConfig& config, std::ostream* status);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // True once the verdict is in (outcome()).
    bool advance();
    bool decided() const { return phase_ == Phase::Decided; }
    const Outcome& outcome() const { return result_; }
    // While undecided: the absolute instant by which the board must stop for the checks to
    // look, and whether they would get on now (a slice may end early for it).
    vtime deadline() const;
    bool ready();

private:
    enum class Phase { Start, Scenario, Texts, Exit, Final, Decided };
    void decide(Outcome o);
    // The outcome of a wait that ended otherwise than planned, with the steps done so far.
    Outcome with_steps(Outcome o) const;
    void after_scenario();
    void texts_waited(Driver::Stop stop);
    void exit_waited(Driver::Stop stop);
    void final_look();

    Target& target_;
    SessionConfig config_;
    std::ostream* status_;
    Driver driver_;
    std::unique_ptr<ScenarioRunner> runner_;
    Phase phase_ = Phase::Start;
    Wait wait_;                       // the session's own wait (Texts, Exit)
    const Wait* waiting_ = nullptr;   // the wait under way, the scenario's or the session's
    Outcome result_;
};

// Runs the session on the target to its verdict, running the target itself between looks.
Outcome run_session(Target& target, const SessionConfig& config, std::ostream* status);

// The process exit status for an outcome: pass 0, fail or interrupted 1, guest fault 3,
// time-out as given.
int exit_code(const Outcome& outcome, int timeout_exit_code);

// Prints a failed outcome for people: verdict, step, reason, virtual time, and the last lines
// the terminal received.
void report_failure(std::ostream& err, const Outcome& outcome, const Target& target);

}  // namespace exboard
