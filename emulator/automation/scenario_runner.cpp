#include <algorithm>
#include <ostream>

#include "machine/duration.h"
#include "automation/scenario.h"
#include "automation/text.h"
#include "machine/hex.h"

namespace exboard {

namespace {

vtime after(vtime now, vtime span) { return span >= VTIME_NEVER - now ? VTIME_NEVER : now + span; }

std::string lit(bool on) { return on ? "lit (1)" : "dark (0)"; }

Outcome passed(const std::string& where, vtime when) {
    Outcome o;
    o.where = where;
    o.when = when;
    return o;
}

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

std::string describe_step_publicly(const Scenario& scenario, std::size_t index) {
    if (!scenario.steps.at(index).hidden) return describe_step(scenario, index);
    return "step " + std::to_string(index + 1) + " of " + std::to_string(scenario.steps.size()) + " (a hidden check)";
}

ScenarioRunner::ScenarioRunner(Target& target, const Scenario& scenario)
    : target_(target), scenario_(scenario), toggle_mark_(target.led_changes()) {
    bool inside = false;
    for (const Step& s : scenario.steps) {
        uses_all_ |= s.kind == StepKind::WaitSerial;
        uses_uart_ |= s.kind == StepKind::ExpectUart;
        uses_console_ |= s.kind == StepKind::ExpectConsole;
        inside |= s.kind == StepKind::WaitIrq || s.kind == StepKind::ExpectIrq || s.kind == StepKind::ExpectEoi;
        if (s.kind == StepKind::WaitPortWrite || s.kind == StepKind::ExpectPortWrite) {
            target.inside().watch_port(s.port, s.port_value);
            inside = true;
        }
    }
    // Counting starts now, with the scenario: the marks start at what was counted before.
    if (inside) {
        InsideCounts& c = target.inside();
        for (int irq = 0; irq < IRQ_INPUTS; ++irq)
            for (int k = 0; k < IRQ_EVENT_KINDS; ++k) irq_start_[irq][k] = c.irq(irq, static_cast<IrqEvent>(k));
        for (const Step& s : scenario.steps) {
            if (s.kind == StepKind::WaitPortWrite || s.kind == StepKind::ExpectPortWrite)
                port_start_[s.port] = c.port(s.port, std::nullopt).any;
        }
        for (const Step& s : scenario.steps) {
            if (s.kind == StepKind::WaitPortWrite || s.kind == StepKind::ExpectPortWrite)
                port_mark(s) = c.port(s.port, s.port_value).count;
            else if (s.irq >= 0)
                irq_mark(s) = c.irq(s.irq, s.irq_event);
        }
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
    Outcome o = passed(where, target_.now());
    o.verdict = Verdict::Fail;
    o.reason = reason;
    o.steps_ended = ended_;
    return o;
}

void ScenarioRunner::hide(Driver& driver, Outcome& o, const std::string& public_where) const {
    o.hidden_where = o.where;
    o.hidden_reason = o.reason;
    o.where = public_where;
    switch (o.verdict) {
    case Verdict::Fault: o.reason = driver.stopped(Driver::Stop::Faulted).reason; break;
    case Verdict::Interrupted: o.reason = driver.stopped(Driver::Stop::Interrupted).reason; break;
    case Verdict::Timeout: o.reason = "time-out during a hidden check"; break;
    default:
        // A forbidden text is the run's own check, not the hidden step's: it is said as it is.
        o.reason = driver.watcher() && driver.watcher()->failed() ? driver.stopped(Driver::Stop::Forbidden).reason
                                                                  : "a hidden check failed";
        break;
    }
}

Outcome ScenarioRunner::run(Driver& driver, std::ostream* status) {
    for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
        const Step& step = scenario_.steps[i];
        const std::string where = describe_step(scenario_, i);
        Outcome o = run_step(driver, step, where);
        if (o.verdict != Verdict::Pass) {
            o.steps_ended = ended_;
            if (step.hidden) hide(driver, o, describe_step_publicly(scenario_, i));
            return o;
        }
        ++done_;
        ended_.push_back(target_.now());
        if (status)
            *status << "[exboard] " << describe_step_publicly(scenario_, i) << ": ok at "
                    << format_seconds(target_.now(), target_.time()) << " s\n";
    }
    const std::string name = scenario_.name.empty() ? scenario_.file : scenario_.name;
    Outcome o = passed({}, target_.now());
    o.reason = "scenario '" + name + "' completed (" + std::to_string(done_) + " steps)";
    o.steps_ended = ended_;
    return o;
}

Outcome ScenarioRunner::run_step(Driver& driver, const Step& step, const std::string& where) {
    const TimeConfig& tc = target_.time();
    const vtime start = target_.now();
    const vtime step_deadline = after(start, step.timeout);
    const auto& stream = target_.terminal();
    auto pass = [&](vtime when) { return passed(where, when); };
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
    case StepKind::WaitIrq: return wait_irq(driver, step, where);
    case StepKind::ExpectIrq: return expect_irq(step, where);
    case StepKind::ExpectEoi: return expect_eoi(step, where);
    case StepKind::WaitPortWrite: return wait_port_write(driver, step, where);
    case StepKind::ExpectPortWrite: return expect_port_write(step, where);
    }
    return fail(where, "unknown step");
}

namespace {

std::string times(std::uint64_t n) { return n == 1 ? "once" : std::to_string(n) + " times"; }

std::string range_text(std::uint64_t min, std::uint64_t max) {
    if (min == max) return times(min);
    if (max == ~std::uint64_t{0}) return "at least " + times(min);
    if (min == 0) return "at most " + times(max);
    return std::to_string(min) + " to " + std::to_string(max) + " times";
}

// What an IRQ's request, acknowledgment and EOI counts were over the whole scenario, the
// chain a reader follows when one of them is not what was expected.
std::string irq_chain(InsideCounts& c, int irq, const std::uint64_t (&start)[IRQ_EVENT_KINDS]) {
    const auto n = [&](IrqEvent k) { return times(c.irq(irq, k) - start[static_cast<int>(k)]); };
    return "since the scenario began IRQ " + std::to_string(irq) + " was raised " + n(IrqEvent::Raised) +
           ", acknowledged by the CPU " + n(IrqEvent::Acknowledged) + " (into the program's own handler " +
           n(IrqEvent::Handled) + ") and ended by an EOI " + n(IrqEvent::Eoi);
}

std::string irq_event_text(IrqEvent e) {
    switch (e) {
    case IrqEvent::Raised: return "raised";
    case IrqEvent::Acknowledged: return "acknowledged by the CPU";
    case IrqEvent::Handled: return "taken into the program's own handler";
    case IrqEvent::Eoi: return "ended by an EOI";
    }
    return "?";
}

std::string value_text(std::uint32_t v) { return "0x" + hex(v, v > 0xFFFF ? 8 : v > 0xFF ? 4 : 2); }

std::string port_name(std::uint16_t port) { return "port 0x" + hex(port, 4); }

std::string what_was_written(const InsideCounts::PortWrites& w) {
    if (w.any == 0) return "the program has not written to it since the scenario began";
    return "the program wrote to it " + times(w.any) + " since the scenario began, last " + value_text(*w.last);
}

}  // namespace

std::string ScenarioRunner::irq_since(const Step& step) const {
    auto it = irq_since_.find({step.irq, static_cast<int>(step.irq_event)});
    return it == irq_since_.end() ? "since the scenario began" : "since " + it->second;
}

std::string ScenarioRunner::port_since(const Step& step) const {
    auto it = port_since_.find({step.port, step.port_value});
    return it == port_since_.end() ? "since the scenario began" : "since " + it->second;
}

std::string ScenarioRunner::irq_totals(int irq) {
    InsideCounts& c = target_.inside();
    return irq_chain(c, irq, irq_start_[irq]);
}

Outcome ScenarioRunner::wait_irq(Driver& driver, const Step& step, const std::string& where) {
    InsideCounts& c = target_.inside();
    std::uint64_t& mark = irq_mark(step);
    const vtime start = target_.now();
    const auto seen = [&] { return c.irq(step.irq, step.irq_event) - mark; };
    const Driver::Stop stop =
        driver.wait([&] { take_in(); return seen() >= step.min_count; }, after(start, step.timeout));
    const std::string what = "IRQ " + std::to_string(step.irq) + " " + irq_event_text(step.irq_event);
    if (stop == Driver::Stop::Done) {
        mark += step.min_count;
        moved_irq_mark(step, where);
        return passed(where, target_.now());
    }
    const std::string count = " (" + std::to_string(seen()) + " of " + std::to_string(step.min_count) + " " + irq_since(step) + "; " +
                              irq_totals(step.irq) + ")";
    if (stop == Driver::Stop::StepLimit)
        return fail(where, "no " + what + " within " + format_span(step.timeout, target_.time()) + count);
    if (stop == Driver::Stop::Exited)
        return fail(where, "the program ended (exit status " + std::to_string(target_.exit_status()) + ") before " +
                               what + count);
    Outcome o = driver.stopped(stop);
    o.where = where;
    o.reason += " while waiting for " + what + count;
    return o;
}

Outcome ScenarioRunner::expect_irq(const Step& step, const std::string& where) {
    std::uint64_t& mark = irq_mark(step);
    const std::uint64_t now = target_.inside().irq(step.irq, step.irq_event), n = now - mark;
    const std::string since = irq_since(step);
    mark = now;
    moved_irq_mark(step, where);
    if (n >= step.min_count && n <= step.max_count) return passed(where, target_.now());
    return fail(where, "IRQ " + std::to_string(step.irq) + " was " + irq_event_text(step.irq_event) + " " + times(n) +
                           " " + since + ", expected " + range_text(step.min_count, step.max_count) + " (" +
                           irq_totals(step.irq) + ")");
}

Outcome ScenarioRunner::expect_eoi(const Step& step, const std::string& where) {
    std::uint64_t& mark = irq_mark(step);
    const std::uint64_t now = target_.inside().irq(step.irq, IrqEvent::Eoi), n = now - mark;
    const std::string since = irq_since(step);
    mark = now;
    moved_irq_mark(step, where);
    if (n >= step.min_count && n <= step.max_count) return passed(where, target_.now());
    return fail(where, "an EOI ended IRQ " + std::to_string(step.irq) + "'s service " + times(n) + " " + since +
                           ", expected " + range_text(step.min_count, step.max_count) + " (" + irq_totals(step.irq) + ")");
}

Outcome ScenarioRunner::wait_port_write(Driver& driver, const Step& step, const std::string& where) {
    InsideCounts& c = target_.inside();
    std::uint64_t& mark = port_mark(step);
    const vtime start = target_.now();
    const auto seen = [&] { return c.port(step.port, step.port_value).count - mark; };
    const Driver::Stop stop =
        driver.wait([&] { take_in(); return seen() >= step.min_count; }, after(start, step.timeout));
    const std::string what = "write" + (step.port_value ? " of " + value_text(*step.port_value) : std::string()) +
                             " to " + port_name(step.port);
    if (stop == Driver::Stop::Done) {
        mark += step.min_count;
        moved_port_mark(step, where);
        return passed(where, target_.now());
    }
    const std::string count = " (" + std::to_string(seen()) + " of " + std::to_string(step.min_count) + " " + port_since(step) + "; " +
                              what_was_written(port_totals(step.port)) + ")";
    if (stop == Driver::Stop::StepLimit)
        return fail(where, "no " + what + " within " + format_span(step.timeout, target_.time()) + count);
    if (stop == Driver::Stop::Exited)
        return fail(where, "the program ended (exit status " + std::to_string(target_.exit_status()) + ") before a " +
                               what + count);
    Outcome o = driver.stopped(stop);
    o.where = where;
    o.reason += " while waiting for a " + what + count;
    return o;
}

Outcome ScenarioRunner::expect_port_write(const Step& step, const std::string& where) {
    std::uint64_t& mark = port_mark(step);
    const std::uint64_t now = target_.inside().port(step.port, step.port_value).count, n = now - mark;
    const std::string since = port_since(step);
    mark = now;
    moved_port_mark(step, where);
    if (n >= step.min_count && n <= step.max_count) return passed(where, target_.now());
    const std::string what = step.port_value ? value_text(*step.port_value) + " was written to " : "";
    return fail(where, (step.port_value ? what + port_name(step.port) : "the program wrote to " + port_name(step.port)) +
                           " " + times(n) + " " + since + ", expected " + range_text(step.min_count, step.max_count) +
                           " (" + what_was_written(port_totals(step.port)) + ")");
}

InsideCounts::PortWrites ScenarioRunner::port_totals(std::uint16_t port) {
    InsideCounts::PortWrites w = target_.inside().port(port, std::nullopt);
    auto it = port_start_.find(port);
    if (it != port_start_.end()) w.any -= std::min(w.any, it->second);
    return w;
}

}  // namespace exboard
