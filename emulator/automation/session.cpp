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

std::optional<Driver::Stop> Driver::check(const Wait& wait) {
    if (forbidden_seen()) return Stop::Forbidden;
    if (wait.done()) return Stop::Done;
    const RunState state = target_.state();
    if (state == RunState::Faulted) return Stop::Faulted;
    if (state != RunState::Running) return Stop::Exited;
    const vtime now = target_.now();
    if (now >= wait.limit) return Stop::StepLimit;
    if (now >= deadline_) return Stop::Deadline;
    if (!target_.interrupted().empty()) return Stop::Interrupted;
    return std::nullopt;
}

bool Driver::ready(const Wait& wait) { return forbidden_seen() || wait.done(); }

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

Session::Session(Target& target, const SessionConfig& config, std::ostream* status)
    : target_(target), config_(config), status_(status),
      driver_(target, config.timeout >= VTIME_NEVER - target.now() ? VTIME_NEVER : target.now() + config.timeout,
              config.texts),
      result_{Verdict::Pass, {}, {}, target.now(), {}} {}

Session::~Session() = default;

bool Session::advance() {
    for (;;) {
        switch (phase_) {
        case Phase::Start:
            if (target_.state() == RunState::Faulted) {
                decide(driver_.stopped(Driver::Stop::Faulted));
            } else if (config_.scenario) {
                runner_ = std::make_unique<ScenarioRunner>(target_, *config_.scenario, driver_, status_, config_.second);
                phase_ = Phase::Scenario;
            } else {
                after_scenario();
            }
            break;
        case Phase::Scenario: {
            std::optional<Outcome> o = runner_->advance();
            if (!o) {
                waiting_ = &runner_->waiting();
                return false;
            }
            if (o->verdict != Verdict::Pass) {
                decide(std::move(*o));
                break;
            }
            // Whatever ends the run from here keeps the record of the steps done.
            result_ = std::move(*o);
            after_scenario();
            break;
        }
        case Phase::Texts:
        case Phase::Exit: {
            const std::optional<Driver::Stop> stop = driver_.check(wait_);
            if (!stop) {
                waiting_ = &wait_;
                return false;
            }
            if (phase_ == Phase::Texts) texts_waited(*stop);
            else exit_waited(*stop);
            break;
        }
        case Phase::Final:
            final_look();
            break;
        case Phase::Decided:
            return true;
        }
    }
}

vtime Session::deadline() const { return decided() || !waiting_ ? target_.now() : driver_.until(*waiting_); }

bool Session::ready() { return decided() || !waiting_ || driver_.ready(*waiting_); }

void Session::decide(Outcome o) {
    result_ = std::move(o);
    waiting_ = nullptr;
    phase_ = Phase::Decided;
}

Outcome Session::with_steps(Outcome o) const {
    o.steps_ended = result_.steps_ended;
    return o;
}

void Session::after_scenario() {
    TextWatcher* texts = config_.texts;
    if (texts && texts->has_expectations()) {
        wait_ = Wait{[this, texts] {
            texts->update(target_.terminal());
            return texts->all_seen();
        }};
        phase_ = Phase::Texts;
    } else if (!config_.scenario) {
        // Nothing to wait for but the end of the program.
        wait_ = Wait{[this] { return target_.state() == RunState::Exited; }};
        phase_ = Phase::Exit;
    } else {
        phase_ = Phase::Final;
    }
}

void Session::texts_waited(Driver::Stop stop) {
    TextWatcher* texts = config_.texts;
    if (stop != Driver::Stop::Done) {
        Outcome o = driver_.stopped(stop);
        o.where = "the wait for --expect-text";
        const std::string missing = texts_of(texts->missing());
        if (stop == Driver::Stop::Exited) o.reason += " before " + missing + " arrived";
        else o.reason += " while waiting for " + missing;
        decide(with_steps(std::move(o)));
        return;
    }
    if (status_) {
        std::vector<const TextWatcher::Text*> seen;
        for (const auto& t : texts->expected()) seen.push_back(&t);
        std::stable_sort(seen.begin(), seen.end(), [](auto* a, auto* b) { return *a->seen_at < *b->seen_at; });
        for (const auto* t : seen)
            *status_ << "[exboard] expected text " << quote_bytes(t->bytes) << " received at "
                     << format_seconds(*t->seen_at, target_.time()) << " s\n";
    }
    result_.reason = result_.reason.empty() ? "expected texts received" : result_.reason + "; expected texts received";
    result_.when = target_.now();
    phase_ = Phase::Final;
}

void Session::exit_waited(Driver::Stop stop) {
    if (stop != Driver::Stop::Done) {
        decide(with_steps(driver_.stopped(stop)));
        return;
    }
    result_.when = target_.now();
    if (target_.exit_status() != 0) {
        Outcome o = result_;
        o.verdict = Verdict::Fail;
        o.reason = "the program ended with exit status " + std::to_string(target_.exit_status());
        decide(std::move(o));
        return;
    }
    result_.reason = "the program ended (exit status 0)";
    phase_ = Phase::Final;
}

void Session::final_look() {
    // A forbidden text that came with the last awaited byte still fails the run.
    if (config_.texts) {
        config_.texts->update(target_.terminal());
        if (config_.texts->failed()) {
            decide(with_steps(driver_.stopped(Driver::Stop::Forbidden)));
            return;
        }
    }
    if (status_)
        *status_ << "[exboard] pass: " << result_.reason << " at " << format_seconds(result_.when, target_.time()) << " s\n";
    decide(result_);
}

Outcome run_session(Target& target, const SessionConfig& config, std::ostream* status) {
    Session session(target, config, status);
    while (!session.advance())
        target.run_until([&session] { return session.ready(); }, session.deadline() - target.now());
    return session.outcome();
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
