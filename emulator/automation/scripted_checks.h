// A scripted run on the front end: the checks of --expect-text, --fail-text, --scenario and
// --timeout ride along whatever run the front end makes (piped, on this terminal, on a pty or
// a TCP line), so that what is typed is typed and the line goes where --serial says, and the
// run still ends with the checks' verdict.
//
// The front end runs the board, slice by slice, between its I/O; the checks are its run hook
// (board/run_hook.h): a Session polled after each slice, which tells the front end how far the
// board may go (the next instant a step or the time-out needs a look) and whether a slice is
// to end early (what a step waits for has come). Everything stays on the front end's thread.
#pragma once
#include <memory>
#include <ostream>
#include <string>

#include "automation/artifacts.h"
#include "automation/grading.h"
#include "automation/options.h"
#include "automation/session.h"
#include "automation/target.h"
#include "board/run_hook.h"

namespace exboard {

class ScriptedChecks : public RunHook {
public:
    // Takes the checks from the options and looks as far as it can before anything runs.
    // Throws std::invalid_argument, naming what is wrong, for bad options, a JUnit file that
    // cannot be written or an --artifacts folder that cannot be made (nothing has run then). Status lines go to `status` (may be null).
    // `checks` (may be null) watch the board, for the scenario's steps about what they found and
    // the artifacts; `second`: the second board of a lab, which the scenario's steps with
    // board: 2 are about.
    ScriptedChecks(Board& board, const AutomationOptions& options, std::ostream* status, Checks* checks = nullptr,
                   Target* second = nullptr);
    ~ScriptedChecks() override;

    // ---- RunHook ----
    vtime deadline() const override;
    bool ready() override;
    void poll() override;
    bool decided() const override;
    void ended(const std::string& why) override;

    // Whether the run went anywhere: false when the front end could not start (its line or
    // its terminal could not be set up) and nothing ran.
    bool ran() const;
    // Once the front end is done: the verdict (a failure said on `err`, a pass too when
    // `say_pass`), the JUnit file and the artifacts written; the exit status of the verdict, or the usage
    // status when the report asked for could not be written.
    int finish(std::ostream& err, bool say_pass);
    // The verdict once decided, with the instant and the step.
    const Outcome& outcome() const;

private:
    // The board as the checks see it; ended from outside once the front end says so.
    class Riding : public BoardTarget {
    public:
        using BoardTarget::BoardTarget;
        std::string interrupted() const override { return why_; }
        std::string why_;
    };

    Board& board_;
    const AutomationOptions options_;
    RunPlan plan_;
    TextWatcher texts_;
    Riding target_;
    ChecksMode checks_mode_;
    std::unique_ptr<ProgramArtifacts> artifacts_;
    std::unique_ptr<Session> session_;
};

}  // namespace exboard
