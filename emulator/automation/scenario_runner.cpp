#include <algorithm>
#include <ostream>

#include "machine/duration.h"
#include "automation/scenario.h"
#include "automation/text.h"

namespace exboard {

namespace {

vtime after(vtime now, vtime span) { return span >= VTIME_NEVER - now ? VTIME_NEVER : now + span; }

std::string lit(bool on) { return on ? "lit (1)" : "dark (0)"; }

std::string ended(const Target& t) { return "the program ended (exit status " + std::to_string(t.exit_status()) + ")"; }

}  // namespace

std::string describe_step(const Scenario& scenario, std::size_t index) {
    const Step& s = scenario.steps.at(index);
    std::string d = "step " + std::to_string(index + 1) + " of " + std::to_string(scenario.steps.size());
    if (!s.name.empty()) d += " '" + s.name + "'";
    d += " (" + std::string(step_keyword(s.kind));
    if (!s.detail.empty()) d += " " + s.detail;
    d += ", " + scenario.file + ":" + std::to_string(s.line) + ")";
    return d;
}

ScenarioRunner::ScenarioRunner(Target& target, const Scenario& scenario, Driver& driver, std::ostream* status)
    : target_(target), scenario_(scenario), driver_(driver), status_(status), toggle_mark_(target.led_changes()) {
    for (const Step& s : scenario.steps) {
        uses_all_ |= s.kind == StepKind::WaitSerial;
        uses_uart_ |= s.kind == StepKind::ExpectUart;
        uses_console_ |= s.kind == StepKind::ExpectConsole;
    }
}

void ScenarioRunner::take_in() {
    const TerminalHistory& stream = target_.terminal();
    if (uses_all_) all_.take_in(stream);
    if (uses_uart_) uart_.take_in(stream);
    if (uses_console_) console_.take_in(stream);
}

std::string ScenarioRunner::lost_text(const StreamMatcher& m) const {
    if (m.lost() == 0) return {};
    return " (and " + std::to_string(m.lost()) + " bytes before them, given up as the terminal's history of " +
           std::to_string(target_.terminal().capacity()) + " bytes dropped some before they were looked at)";
}

Outcome ScenarioRunner::pass(const std::string& where, vtime when) const { return Outcome{Verdict::Pass, where, {}, when, {}}; }

Outcome ScenarioRunner::fail(const std::string& where, const std::string& reason) const {
    return Outcome{Verdict::Fail, where, reason, target_.now(), ended_};
}

Outcome ScenarioRunner::stopped(const std::string& where, Driver::Stop stop) const {
    Outcome o = driver_.stopped(stop);
    o.where = where;
    return o;
}

std::string ScenarioRunner::cpu_was() const {
    const std::string cpu = target_.whereabouts();
    return cpu.empty() ? std::string() : "; the CPU was at " + cpu;
}

std::optional<Outcome> ScenarioRunner::advance() {
    for (;;) {
        Outcome o;
        if (pending_) {
            const std::optional<Driver::Stop> stop = driver_.check(pending_->wait);
            if (!stop) return std::nullopt;
            o = pending_->finish(*stop);
            pending_.reset();
        } else if (next_ < scenario_.steps.size()) {
            Started started = start_step(scenario_.steps[next_], describe_step(scenario_, next_));
            if (auto* p = std::get_if<Pending>(&started)) {
                pending_ = std::move(*p);
                continue;
            }
            o = std::move(std::get<Outcome>(started));
        } else {
            const std::string name = scenario_.name.empty() ? scenario_.file : scenario_.name;
            return Outcome{Verdict::Pass, {}, "scenario '" + name + "' completed (" + std::to_string(done_) + " steps)",
                           target_.now(), ended_};
        }
        if (o.verdict != Verdict::Pass) {
            o.steps_ended = ended_;
            return o;
        }
        ++done_;
        ended_.push_back(target_.now());
        if (status_)
            *status_ << "[exboard] " << describe_step(scenario_, next_) << ": ok at "
                     << format_seconds(target_.now(), target_.time()) << " s\n";
        ++next_;
    }
}

ScenarioRunner::Started ScenarioRunner::start_step(const Step& step, const std::string& where) {
    switch (step.kind) {
    case StepKind::Delay: return delay(step, where);
    case StepKind::WaitSerial: return wait_serial(step, where);
    case StepKind::WriteSerial: return write_serial(step, where);
    case StepKind::ExpectPin: return expect_pin(step, where);
    case StepKind::WaitPin: return wait_pin(step, where);
    case StepKind::ExpectToggles: return expect_toggles(step, where);
    case StepKind::ExpectUart:
    case StepKind::ExpectConsole: return expect_stream(step, where);
    case StepKind::ExpectExit: return expect_exit(step, where);
    }
    return fail(where, "unknown step");
}

ScenarioRunner::Started ScenarioRunner::delay(const Step& step, const std::string& where) {
    Wait wait{[this] { take_in(); return false; }, after(target_.now(), step.duration)};
    return Pending{std::move(wait), [this, where](Driver::Stop stop) {
        // The program may end during a pause; the pause is then over, as no more time passes.
        if (stop == Driver::Stop::StepLimit || stop == Driver::Stop::Exited) return pass(where, target_.now());
        return stopped(where, stop);
    }};
}

ScenarioRunner::Started ScenarioRunner::wait_serial(const Step& step, const std::string& where) {
    const vtime start = target_.now();
    all_.look_for(*step.text);
    Wait wait{[this] { take_in(); return all_.poll(target_.terminal()); }, after(start, step.timeout)};
    return Pending{std::move(wait), [this, &step, where, start](Driver::Stop stop) {
        const TerminalHistory& stream = target_.terminal();
        if (stop == Driver::Stop::Done)
            return pass(where, all_.cursor() > 0 && stream.holds(all_.cursor() - 1) ? stream[all_.cursor() - 1].when : start);
        const std::string seen = "; received since the previous match: " + quote_bytes(all_.pending()) + lost_text(all_);
        if (stop == Driver::Stop::StepLimit)
            return fail(where, step.text->describe() + " was not received within " + format_span(step.timeout, target_.time()) +
                                   seen + cpu_was());
        if (stop == Driver::Stop::Exited)
            return fail(where, ended(target_) + " before " + step.text->describe() + " was received" + seen);
        Outcome o = stopped(where, stop);
        o.reason += " while waiting for " + step.text->describe() + seen;
        return o;
    }};
}

ScenarioRunner::Started ScenarioRunner::write_serial(const Step& step, const std::string& where) {
    const vtime start = target_.now();
    if (step.char_delay == 0) {
        target_.type_at(start, step.bytes);
    } else {
        for (std::size_t i = 0; i < step.bytes.size(); ++i)
            target_.type_at(after(start, step.char_delay * i), step.bytes.substr(i, 1));
    }
    return pass(where, start);
}

ScenarioRunner::Started ScenarioRunner::expect_pin(const Step& step, const std::string& where) {
    if (target_.led() != step.value) return fail(where, "the LED is " + lit(target_.led()) + ", expected " + lit(step.value));
    return pass(where, target_.now());
}

ScenarioRunner::Started ScenarioRunner::wait_pin(const Step& step, const std::string& where) {
    Wait wait{[this, &step] { take_in(); return target_.led() == step.value; }, after(target_.now(), step.timeout)};
    return Pending{std::move(wait), [this, &step, where](Driver::Stop stop) {
        if (stop == Driver::Stop::Done) return pass(where, target_.now());
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "the LED stayed " + lit(!step.value) + " for " + format_span(step.timeout, target_.time()) +
                                   ", expected " + lit(step.value) + cpu_was());
        if (stop == Driver::Stop::Exited)
            return fail(where, ended(target_) + " with the LED " + lit(target_.led()) + ", expected " + lit(step.value));
        return stopped(where, stop);
    }};
}

ScenarioRunner::Started ScenarioRunner::expect_toggles(const Step& step, const std::string& where) {
    const std::size_t now_changes = target_.led_changes();
    const std::size_t n = now_changes - std::min(now_changes, toggle_mark_);
    const std::string since = toggle_since_;
    toggle_mark_ = now_changes;
    toggle_since_ = "since " + where;
    if (n < step.min_toggles || n > step.max_toggles)
        return fail(where, "the LED changed " + std::to_string(n) + " time" + (n == 1 ? "" : "s") + " " + since +
                               ", expected " + step.detail);
    return pass(where, target_.now());
}

// expect-uart and expect-console: each looks now along its own path, from its own cursor.
ScenarioRunner::Started ScenarioRunner::expect_stream(const Step& step, const std::string& where) {
    const bool uart = step.kind == StepKind::ExpectUart;
    StreamMatcher& m = uart ? uart_ : console_;
    const TerminalHistory& stream = target_.terminal();
    m.look_for(*step.text);
    if (m.poll(stream))
        return pass(where, m.cursor() > 0 && stream.holds(m.cursor() - 1) ? stream[m.cursor() - 1].when : target_.now());
    const std::string path = uart ? "straight from the UART (written by the program)" : "through the console service";
    return fail(where, step.text->describe() + " has not arrived " + path + " since the previous " +
                           step_keyword(step.kind) + "; what came that way: " + quote_bytes(m.pending()) + lost_text(m));
}

ScenarioRunner::Started ScenarioRunner::expect_exit(const Step& step, const std::string& where) {
    Wait wait{[this] { take_in(); return target_.state() == RunState::Exited; }, after(target_.now(), step.timeout)};
    return Pending{std::move(wait), [this, &step, where](Driver::Stop stop) {
        if (stop == Driver::Stop::Done || stop == Driver::Stop::Exited) {
            if (step.exit_status && target_.exit_status() != *step.exit_status)
                return fail(where, ended(target_) + ", expected exit status " + std::to_string(*step.exit_status));
            return pass(where, target_.now());
        }
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "the program was still running after " + format_span(step.timeout, target_.time()) + cpu_was());
        return stopped(where, stop);
    }};
}

}  // namespace exboard
