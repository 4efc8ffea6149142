#include "automation/scripted_checks.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "machine/duration.h"
#include "machine/exit_status.h"

namespace exboard {

ScriptedChecks::ScriptedChecks(Board& board, const AutomationOptions& o, std::ostream* status, Checks* checks,
                               Target* second)
    : board_(board), options_(o), plan_(plan_run(o, board.time(), second ? 2 : 1)), texts_(plan_.texts),
      target_(board, checks), checks_mode_(Checks::parse_mode(o.checks_mode)) {
    if (!o.junit_file.empty() && !std::ofstream(o.junit_file, std::ios::binary | std::ios::app))
        throw std::invalid_argument("cannot write " + o.junit_file + ": " + std::strerror(errno));
    try {
        artifacts_ = single_run_artifacts(board, o, checks);
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(e.what());
    }
    SessionConfig config;
    config.timeout = plan_.timeout;
    config.scenario = plan_.scenario.get();
    config.texts = &texts_;
    config.second = second;
    session_ = std::make_unique<Session>(target_, config, status);
    session_->advance();
}

ScriptedChecks::~ScriptedChecks() = default;

vtime ScriptedChecks::deadline() const { return session_->deadline(); }
bool ScriptedChecks::ready() { return session_->ready(); }
void ScriptedChecks::poll() { session_->advance(); }
bool ScriptedChecks::decided() const { return session_->decided(); }

void ScriptedChecks::ended(const std::string& why) {
    if (session_->decided()) return;
    target_.why_ = why;
    session_->advance();
}

const Outcome& ScriptedChecks::outcome() const { return session_->outcome(); }

bool ScriptedChecks::ran() const { return session_->decided() || !target_.why_.empty() || board_.now() > 0; }

int ScriptedChecks::finish(std::ostream& err, bool say_pass) {
    ended("the front end ended the run");
    const Outcome& outcome = session_->outcome();
    int status = exit_code(outcome, options_.timeout_exit_code);
    if (outcome.verdict == Verdict::Pass) {
        if (say_pass)
            err << "[exboard] pass: " << outcome.reason << " at " << format_seconds(outcome.when, board_.time()) << " s\n";
    } else {
        report_failure(err, outcome, target_);
    }
    // The record the JUnit file and the artifacts give, with what the checks found.
    GradeRecord record = grade_record(options_.program, outcome, target_, plan_, texts_);
    if (const Checks* checks = target_.checks()) add_checks(record, *checks, checks_mode_);
    if (!options_.junit_file.empty()) {
        try {
            write_junit_file(options_.junit_file, {record});
        } catch (const std::runtime_error& e) {
            err << "exboard: " << e.what() << "\n";
            status = EXIT_USAGE;   // whatever the verdict (said above): the report asked for is not whole
        }
    }
    if (artifacts_) {
        try {
            if (target_.checks()) artifacts_->keep_checks(checks_text(record));
            artifacts_->finish(board_.now(), student_report(record));
        } catch (const std::runtime_error& e) {
            err << "exboard: " << e.what() << "\n";
            status = EXIT_USAGE;
        }
    }
    return status;
}

}  // namespace exboard
