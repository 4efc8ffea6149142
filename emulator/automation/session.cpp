#include "automation/session.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "machine/duration.h"
#include "automation/scenario.h"
#include "automation/text.h"
#include "machine/hex.h"

namespace exboard {

namespace {

std::string where_cs_ip(const Fault& f) {
    std::string out = " at " + hex_far(f.cs, f.ip);
    if (!f.symbol.empty()) out += " (" + f.symbol + ")";
    if (!f.instruction.empty()) out += ": " + f.instruction;
    return out;
}

std::string texts_of(const std::vector<const TextWatcher::Text*>& texts) {
    std::string s;
    for (const auto* t : texts) s += (s.empty() ? "" : ", ") + quote_bytes(t->bytes);
    return s;
}

}  // namespace

bool Driver::forbidden_seen() {
    if (!watcher_) return false;
    watcher_->update(target_.terminal());
    return watcher_->failed() != nullptr;
}

Driver::Stop Driver::wait(const std::function<bool()>& done, vtime step_deadline) {
    for (;;) {
        if (forbidden_seen()) return Stop::Forbidden;
        if (done()) return Stop::Done;
        const RunState state = target_.state();
        if (state == RunState::Faulted) return Stop::Faulted;
        if (state != RunState::Running) return Stop::Exited;
        const vtime now = target_.now();
        if (now >= step_deadline) return Stop::StepLimit;
        if (now >= deadline_) return Stop::Deadline;
        if (!target_.interrupted().empty()) return Stop::Interrupted;
        const vtime until = std::min(step_deadline, deadline_);
        target_.run_until([&] { return forbidden_seen() || done(); }, until - now);
    }
}

Outcome Driver::stopped(Stop stop) const {
    Outcome o;
    o.when = target_.now();
    switch (stop) {
    case Stop::Deadline:
        o.verdict = Verdict::Timeout;
        o.reason = "time-out: " + format_span(deadline_ - start_, target_.time()) + " of virtual time passed";
        if (const std::string cpu = target_.whereabouts(); !cpu.empty()) o.reason += "; the CPU was at " + cpu;
        break;
    case Stop::Faulted: {
        const Fault& f = target_.fault();
        o.verdict = Verdict::Fault;
        o.reason = f.named ? f.what : "guest fault: " + f.what + where_cs_ip(f);
        break;
    }
    case Stop::Forbidden: {
        const TextWatcher::Text* t = watcher_ ? watcher_->failed() : nullptr;
        o.verdict = Verdict::Fail;
        o.reason = "forbidden text " + (t ? quote_bytes(t->bytes) : std::string("?")) + " received";
        if (t && t->seen_at) o.when = *t->seen_at;
        break;
    }
    case Stop::Interrupted:
        o.verdict = Verdict::Interrupted;
        o.reason = "the run was ended before its checks were done: " + target_.interrupted();
        break;
    case Stop::Exited:
        o.verdict = Verdict::Fail;
        o.reason = "the program ended (exit status " + std::to_string(target_.exit_status()) + ")";
        break;
    case Stop::Done:
    case Stop::StepLimit:
        o.verdict = Verdict::Pass;
        break;
    }
    return o;
}

Outcome run_session(Target& target, const SessionConfig& config, std::ostream* status) {
    const vtime start = target.now();
    const vtime deadline = config.timeout >= VTIME_NEVER - start ? VTIME_NEVER : start + config.timeout;
    Driver driver(target, deadline, config.texts);
    const TimeConfig& tc = target.time();
    Outcome result;
    result.when = start;

    if (target.state() == RunState::Faulted) return driver.stopped(Driver::Stop::Faulted);

    if (config.scenario) {
        ScenarioRunner runner(target, *config.scenario);
        result = runner.run(driver, status);
        if (result.verdict != Verdict::Pass) return result;
    }
    // Whatever ends the run from here keeps the record of the steps done.
    const std::vector<vtime> ended = result.steps_ended;
    const auto with_steps = [&](Outcome o) {
        o.steps_ended = ended;
        return o;
    };

    TextWatcher* texts = config.texts;
    if (texts && texts->has_expectations()) {
        const Driver::Stop stop = driver.wait([&] {
            texts->update(target.terminal());
            return texts->all_seen();
        });
        if (stop != Driver::Stop::Done) {
            Outcome o = driver.stopped(stop);
            o.where = "the wait for --expect-text";
            const std::string missing = texts_of(texts->missing());
            if (stop == Driver::Stop::Exited) o.reason += " before " + missing + " arrived";
            else o.reason += " while waiting for " + missing;
            return with_steps(o);
        }
        if (status) {
            std::vector<const TextWatcher::Text*> seen;
            for (const auto& t : texts->expected()) seen.push_back(&t);
            std::stable_sort(seen.begin(), seen.end(), [](auto* a, auto* b) { return *a->seen_at < *b->seen_at; });
            for (const auto* t : seen)
                *status << "[exboard] expected text " << quote_bytes(t->bytes) << " received at "
                        << format_seconds(*t->seen_at, tc) << " s\n";
        }
        result.reason = result.reason.empty() ? "expected texts received"
                                              : result.reason + "; expected texts received";
        result.when = target.now();
    } else if (!config.scenario) {
        // Nothing to wait for but the end of the program.
        const Driver::Stop stop = driver.wait([&] { return target.state() == RunState::Exited; });
        if (stop != Driver::Stop::Done) return with_steps(driver.stopped(stop));
        result.when = target.now();
        if (target.exit_status() != 0) {
            result.verdict = Verdict::Fail;
            result.reason = "the program ended with exit status " + std::to_string(target.exit_status());
            return result;
        }
        result.reason = "the program ended (exit status 0)";
    }
    // A forbidden text that came with the last awaited byte still fails the run.
    if (config.texts) {
        config.texts->update(target.terminal());
        if (config.texts->failed()) return with_steps(driver.stopped(Driver::Stop::Forbidden));
    }
    if (status) *status << "[exboard] pass: " << result.reason << " at " << format_seconds(result.when, tc) << " s\n";
    return result;
}

int exit_code(const Outcome& outcome, int timeout_exit_code) {
    switch (outcome.verdict) {
    case Verdict::Pass: return 0;
    case Verdict::Fail: return 1;
    case Verdict::Fault: return 3;
    case Verdict::Timeout: return timeout_exit_code;
    case Verdict::Interrupted: return 1;
    }
    return 1;
}

void report_failure(std::ostream& err, const Outcome& outcome, const Target& target) {
    const bool named = outcome.verdict == Verdict::Fault && target.state() == RunState::Faulted && target.fault().named;
    const char* heading = named                                 ? "the program was stopped"
                          : outcome.verdict == Verdict::Fault     ? "guest fault"
                          : outcome.verdict == Verdict::Timeout ? "time-out"
                          : outcome.verdict == Verdict::Interrupted ? "interrupted"
                                                                : "failed";
    err << "exboard: " << heading;
    if (!outcome.where.empty()) err << " in " << outcome.where;
    err << "\n  " << outcome.reason << "\n";
    err << "  virtual time: " << format_vtime(outcome.when, target.time()) << "\n";
    std::string received;
    for (const TerminalByte& b : target.terminal()) received += static_cast<char>(b.byte);
    if (received.empty()) {
        err << "  nothing was received\n";
        return;
    }
    err << "  last lines received:\n";
    for (const std::string& line : last_lines(received, 6)) err << "  | " << line << "\n";
}

}  // namespace exboard
