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

ScenarioRunner::ScenarioRunner(Target& target, const Scenario& scenario)
    : target_(target), scenario_(scenario), toggle_mark_(target.led_changes()) {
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

Outcome ScenarioRunner::fail(const std::string& where, const std::string& reason) const {
    return Outcome{Verdict::Fail, where, reason, target_.now(), ended_};
}

Outcome ScenarioRunner::run(Driver& driver, std::ostream* status) {
    for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
        const std::string where = describe_step(scenario_, i);
        Outcome o = run_step(driver, scenario_.steps[i], where);
        if (o.verdict != Verdict::Pass) {
            o.steps_ended = ended_;
            return o;
        }
        ++done_;
        ended_.push_back(target_.now());
        if (status)
            *status << "[exboard] " << where << ": ok at " << format_seconds(target_.now(), target_.time()) << " s\n";
    }
    const std::string name = scenario_.name.empty() ? scenario_.file : scenario_.name;
    return Outcome{Verdict::Pass, {}, "scenario '" + name + "' completed (" + std::to_string(done_) + " steps)",
                   target_.now(), ended_};
}

Outcome ScenarioRunner::run_step(Driver& driver, const Step& step, const std::string& where) {
    const TimeConfig& tc = target_.time();
    const vtime start = target_.now();
    const vtime step_deadline = after(start, step.timeout);
    const auto& stream = target_.terminal();
    auto pass = [&](vtime when) { return Outcome{Verdict::Pass, where, {}, when, {}}; };
    // A step that waited in vain says where the program was when the wait ended.
    auto cpu_was = [&] {
        const std::string cpu = target_.whereabouts();
        return cpu.empty() ? std::string() : "; the CPU was at " + cpu;
    };
    auto stopped = [&](Driver::Stop stop) {
        Outcome o = driver.stopped(stop);
        o.where = where;
        return o;
    };

    switch (step.kind) {
    case StepKind::Delay: {
        const Driver::Stop stop = driver.wait([&] { take_in(); return false; }, after(start, step.duration));
        // The program may end during a pause; the pause is then over, as no more time passes.
        if (stop == Driver::Stop::StepLimit || stop == Driver::Stop::Exited) return pass(target_.now());
        return stopped(stop);
    }

    case StepKind::WaitSerial: {
        all_.look_for(*step.text);
        const Driver::Stop stop = driver.wait([&] { take_in(); return all_.poll(stream); }, step_deadline);
        if (stop == Driver::Stop::Done)
            return pass(all_.cursor() > 0 && stream.holds(all_.cursor() - 1) ? stream[all_.cursor() - 1].when : start);
        const std::string seen = "; received since the previous match: " + quote_bytes(all_.pending()) + lost_text(all_);
        if (stop == Driver::Stop::StepLimit)
            return fail(where, step.text->describe() + " was not received within " + format_span(step.timeout, tc) + seen + cpu_was());
        if (stop == Driver::Stop::Exited)
            return fail(where, ended(target_) + " before " + step.text->describe() + " was received" + seen);
        Outcome o = stopped(stop);
        o.reason += " while waiting for " + step.text->describe() + seen;
        return o;
    }

    case StepKind::WriteSerial:
        if (step.char_delay == 0) {
            target_.type_at(start, step.bytes);
        } else {
            for (std::size_t i = 0; i < step.bytes.size(); ++i)
                target_.type_at(after(start, step.char_delay * i), step.bytes.substr(i, 1));
        }
        return pass(start);

    case StepKind::ExpectPin:
        if (target_.led() != step.value)
            return fail(where, "the LED is " + lit(target_.led()) + ", expected " + lit(step.value));
        return pass(start);

    case StepKind::WaitPin: {
        const Driver::Stop stop = driver.wait([&] { take_in(); return target_.led() == step.value; }, step_deadline);
        if (stop == Driver::Stop::Done) return pass(target_.now());
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "the LED stayed " + lit(!step.value) + " for " + format_span(step.timeout, tc) +
                                   ", expected " + lit(step.value) + cpu_was());
        if (stop == Driver::Stop::Exited)
            return fail(where, ended(target_) + " with the LED " + lit(target_.led()) + ", expected " + lit(step.value));
        return stopped(stop);
    }

    case StepKind::ExpectToggles: {
        const std::size_t now_changes = target_.led_changes();
        const std::size_t n = now_changes - std::min(now_changes, toggle_mark_);
        const std::string since = toggle_since_;
        toggle_mark_ = now_changes;
        toggle_since_ = "since " + where;
        if (n < step.min_toggles || n > step.max_toggles)
            return fail(where, "the LED changed " + std::to_string(n) + " time" + (n == 1 ? "" : "s") + " " + since +
                                   ", expected " + step.detail);
        return pass(start);
    }

    case StepKind::ExpectUart:
    case StepKind::ExpectConsole: {
        const bool uart = step.kind == StepKind::ExpectUart;
        StreamMatcher& m = uart ? uart_ : console_;
        m.look_for(*step.text);
        if (m.poll(stream)) return pass(m.cursor() > 0 && stream.holds(m.cursor() - 1) ? stream[m.cursor() - 1].when : start);
        const std::string path = uart ? "straight from the UART (written by the program)"
                                      : "through the console service";
        return fail(where, step.text->describe() + " has not arrived " + path + " since the previous " +
                               step_keyword(step.kind) + "; what came that way: " + quote_bytes(m.pending()) + lost_text(m));
    }

    case StepKind::ExpectExit: {
        const Driver::Stop stop = driver.wait([&] { take_in(); return target_.state() == RunState::Exited; }, step_deadline);
        if (stop == Driver::Stop::Done || stop == Driver::Stop::Exited) {
            if (step.exit_status && target_.exit_status() != *step.exit_status)
                return fail(where, ended(target_) + ", expected exit status " + std::to_string(*step.exit_status));
            return pass(target_.now());
        }
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "the program was still running after " + format_span(step.timeout, tc) + cpu_was());
        return stopped(stop);
    }
    }
    return fail(where, "unknown step");
}

}  // namespace exboard
