#include "scripted/scripted_run.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "automation/artifacts.h"
#include "automation/grading.h"
#include "automation/session.h"
#include "automation/target.h"
#include "board/board.h"
#include "frontend/run_hook.h"
#include "frontend/session.h"
#include "machine/duration.h"
#include "machine/exit_status.h"

namespace exboard {

namespace {

// The checks' view of the board, whose running is handed to the front end; and the front
// end's view of the checks.
class Handoff : public Target, public RunHook {
public:
    Handoff(Board& board, const RunPlan& plan, TextWatcher& texts, std::ostream* status)
        : board_(board), direct_(board), plan_(plan), texts_(texts), status_(status) {}

    // Starts the checks' thread and waits for their first request (or their verdict).
    void start() {
        thread_ = std::thread([this] { checks(); });
        wait_for(Turn::Frontend);
    }
    // Waits for the checks to be done; their outcome.
    const Outcome& join() {
        if (!finished_) ended("the front end ended the run");
        thread_.join();
        return outcome_;
    }
    bool front_end_ended_first() const { return !interrupted_.empty(); }

    // ---- Target, on the checks' thread -------------------------------------------------
    const TimeConfig& time() const override { return direct_.time(); }
    vtime now() const override { return direct_.now(); }
    void type_at(vtime when, const std::string& bytes) override { direct_.type_at(when, bytes); }
    bool run_until(const std::function<bool()>& done, vtime limit) override {
        if (board_.state() != RunState::Running || !interrupted_.empty()) return direct_.run_until(done, limit);
        done_ = &done;
        const vtime now = board_.now();
        limit_at_ = limit >= VTIME_NEVER - now ? VTIME_NEVER : now + limit;
        hand_to(Turn::Frontend);
        return done();
    }
    RunState state() const override { return direct_.state(); }
    int exit_status() const override { return direct_.exit_status(); }
    const Fault& fault() const override { return direct_.fault(); }
    bool led() const override { return direct_.led(); }
    std::size_t led_changes() const override { return direct_.led_changes(); }
    const TerminalHistory& terminal() const override { return direct_.terminal(); }
    InsideCounts& inside() override { return direct_.inside(); }
    std::string interrupted() const override { return interrupted_; }
    std::string whereabouts() const override { return direct_.whereabouts(); }

    // ---- RunHook, on the front end's thread --------------------------------------------
    vtime allowance() override {
        if (finished_) return 0;
        const vtime now = board_.now();
        return limit_at_ > now ? limit_at_ - now : 0;
    }
    const std::function<bool()>* until() const override { return finished_ ? nullptr : done_; }
    void after_slice() override {
        if (finished_) return;
        if (board_.state() == RunState::Running && !(*done_)() && board_.now() < limit_at_) return;
        hand_to(Turn::Checks);
    }
    bool decided() const override { return finished_; }
    void ended(const std::string& why) override {
        if (finished_) return;
        interrupted_ = why;
        hand_to(Turn::Checks);
    }

private:
    enum class Turn { Checks, Frontend };

    void checks() {
        wait_for(Turn::Checks);
        SessionConfig config;
        config.timeout = plan_.timeout;
        config.scenario = plan_.scenario.get();
        config.texts = &texts_;
        outcome_ = run_session(*this, config, status_);
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        turn_ = Turn::Frontend;
        cv_.notify_all();
    }
    // Gives the board to the other side and waits until it comes back.
    void hand_to(Turn other) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_ = other;
        cv_.notify_all();
        const Turn mine = other == Turn::Checks ? Turn::Frontend : Turn::Checks;
        cv_.wait(lock, [&] { return turn_ == mine; });
    }
    void wait_for(Turn mine) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return turn_ == mine; });
    }

    Board& board_;
    BoardTarget direct_;
    const RunPlan& plan_;
    TextWatcher& texts_;
    std::ostream* status_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Turn turn_ = Turn::Checks;
    bool finished_ = false;
    const std::function<bool()>* done_ = nullptr;
    vtime limit_at_ = 0;
    std::string interrupted_;
    Outcome outcome_;
};

}  // namespace

int run_scripted(Board& board, FrontendOptions frontend, const AutomationOptions& o) {
    RunPlan plan;
    try {
        plan = plan_run(o, board.time());
    } catch (const std::invalid_argument& e) {
        std::cerr << "exboard: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    if (!o.junit_file.empty() && !std::ofstream(o.junit_file, std::ios::binary | std::ios::app)) {
        std::cerr << "exboard: cannot write " << o.junit_file << ": " << std::strerror(errno) << "\n";
        return EXIT_USAGE;
    }
    std::unique_ptr<ProgramArtifacts> artifacts;
    try {
        artifacts = single_run_artifacts(board, o);
    } catch (const std::runtime_error& e) {
        std::cerr << "exboard: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    // Status lines would break into a session's screen; a piped run has stderr to itself.
    const bool piped = frontend.serial.kind == SerialSpec::Kind::Stdio && !isatty(0);
    TextWatcher texts = plan.texts;
    Handoff handoff(board, plan, texts, piped && !o.quiet ? &std::cerr : nullptr);
    handoff.start();
    frontend.hook = &handoff;
    const int frontend_status = run_frontend(board, frontend);
    const bool ran = handoff.decided() || handoff.front_end_ended_first() || board.now() > 0;
    const Outcome& outcome = handoff.join();
    if (!ran) return frontend_status;   // the line or the terminal could not be set up

    int status = exit_code(outcome, o.timeout_exit_code);
    if (outcome.verdict == Verdict::Pass) {
        if (!piped && !o.quiet)
            std::cerr << "[exboard] pass: " << outcome.reason << " at " << format_seconds(outcome.when, board.time())
                      << " s\n";
    } else {
        report_failure(std::cerr, outcome, handoff);
    }
    if (!o.junit_file.empty()) {
        try {
            write_junit_file(o.junit_file, {grade_record(o.program, outcome, handoff, plan, texts)});
        } catch (const std::runtime_error& e) {
            std::cerr << "exboard: " << e.what() << "\n";
            status = EXIT_USAGE;   // whatever the verdict (said above): the report asked for is not whole
        }
    }
    if (artifacts) {
        try {
            artifacts->finish(board.now(), student_report(grade_record(o.program, outcome, handoff, plan, texts)));
        } catch (const std::runtime_error& e) {
            std::cerr << "exboard: " << e.what() << "\n";
            status = EXIT_USAGE;
        }
    }
    return status;
}

}  // namespace exboard
