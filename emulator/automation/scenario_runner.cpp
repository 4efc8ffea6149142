#include <algorithm>
#include <ostream>

#include "machine/duration.h"
#include "automation/scenario.h"
#include "automation/text.h"
#include "checks/checks.h"
#include "machine/hex.h"

namespace exboard {

namespace {

vtime after(vtime now, vtime span) { return span >= VTIME_NEVER - now ? VTIME_NEVER : now + span; }

std::string lit(bool on) { return on ? "lit (1)" : "dark (0)"; }

std::string ended(const Target& t) { return "the program ended (exit status " + std::to_string(t.exit_status()) + ")"; }

// How a board's program ended, for a step about it.
std::string how_it_ended(const Target& t) {
    if (t.state() == RunState::Faulted) return "stopped by a guest fault (" + t.fault().what + ")";
    if (t.state() == RunState::Exited) return "ended (exit status " + std::to_string(t.exit_status()) + ")";
    return "was ended";
}

}  // namespace

std::string describe_step(const Scenario& scenario, std::size_t index) {
    const Step& s = scenario.steps.at(index);
    std::string d = "step " + std::to_string(index + 1) + " of " + std::to_string(scenario.steps.size());
    if (!s.name.empty()) d += " '" + s.name + "'";
    d += " (" + std::string(step_keyword(s.kind));
    if (!s.detail.empty()) d += " " + s.detail;
    if (s.board != 1) d += " on board " + std::to_string(s.board);
    d += ", " + scenario.file + ":" + std::to_string(s.line) + ")";
    return d;
}

std::string describe_step_publicly(const Scenario& scenario, std::size_t index) {
    if (!scenario.steps.at(index).hidden) return describe_step(scenario, index);
    return "step " + std::to_string(index + 1) + " of " + std::to_string(scenario.steps.size()) + " (a hidden check)";
}

ScenarioRunner::ScenarioRunner(Target& target, const Scenario& scenario, Driver& driver, std::ostream* status,
                               Target* second)
    : target_(target), scenario_(scenario), driver_(driver), status_(status) {
    boards_.push_back(BoardView{&target});
    if (second) boards_.push_back(BoardView{second});
    for (BoardView& b : boards_) b.toggle_mark = b.target->led_changes();
    bool inside = false;
    for (const Step& s : scenario.steps) {
        if (s.board > boards_.size())
            throw std::invalid_argument(scenario.file + ":" + std::to_string(s.line) + ": the step is about board " +
                                        std::to_string(s.board) + ", and this run has " +
                                        (boards_.size() == 1 ? std::string("one board (--board2 gives it a second)")
                                                             : std::to_string(boards_.size()) + " boards"));
        BoardView& b = view(s);
        b.uses_all |= s.kind == StepKind::WaitSerial && s.serial_port == 0;
        b.uses_sio1 |= s.kind == StepKind::WaitSerial && s.serial_port == 1;
        b.uses_uart |= s.kind == StepKind::ExpectUart;
        b.uses_console |= s.kind == StepKind::ExpectConsole;
        inside |= s.kind == StepKind::WaitIrq || s.kind == StepKind::ExpectIrq || s.kind == StepKind::ExpectEoi;
        if (s.kind == StepKind::WaitPortWrite || s.kind == StepKind::ExpectPortWrite) {
            target.inside().watch_port(s.port, s.port_value);
            inside = true;
        }
    }
    checks_start_ = checks_last_ = checks_mark();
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
    for (BoardView& b : boards_) {
        if (!b.uses_all && !b.uses_uart && !b.uses_console && !b.uses_sio1) continue;
        const TerminalHistory& stream = b.target->terminal();
        if (b.uses_all) b.all.take_in(stream);
        if (b.uses_uart) b.uart.take_in(stream);
        if (b.uses_console) b.console.take_in(stream);
        if (b.uses_sio1) b.sio1.take_in(b.target->line_output(1));
    }
}

std::string ScenarioRunner::lost_text(const StreamMatcher& m, const Target& target) const {
    if (m.lost() == 0) return {};
    return " (and " + std::to_string(m.lost()) + " bytes before them, given up as the terminal's history of " +
           std::to_string(target.terminal().capacity()) + " bytes dropped some before they were looked at)";
}

// A step's wait ended by a program's end: the first board's (the run's own, `first_board`)
// or, for a step about the second board, that board's.
std::string ScenarioRunner::ended(const Step& step, bool first_board) const {
    if (!second(step)) return exboard::ended(target_);
    if (first_board) return "board 1's program ended (exit status " + std::to_string(target_.exit_status()) + ")";
    return "board " + std::to_string(step.board) + "'s program " + how_it_ended(*view(step).target);
}

Outcome ScenarioRunner::pass(const std::string& where, vtime when) const {
    Outcome o;
    o.where = where;
    o.when = when;
    return o;
}

Outcome ScenarioRunner::fail(const std::string& where, const std::string& reason) const {
    return Outcome{Verdict::Fail, where, reason, target_.now(), ended_};
}

void ScenarioRunner::hide(Outcome& o, const std::string& public_where) const {
    o.hidden_where = o.where;
    o.hidden_reason = o.reason;
    o.where = public_where;
    switch (o.verdict) {
    case Verdict::Fault: o.reason = driver_.stopped(Driver::Stop::Faulted).reason; break;
    case Verdict::Interrupted: o.reason = driver_.stopped(Driver::Stop::Interrupted).reason; break;
    case Verdict::Timeout: o.reason = "time-out during a hidden check"; break;
    default:
        // A forbidden text is the run's own check, not the hidden step's: it is said as it is.
        o.reason = driver_.watcher() && driver_.watcher()->failed() ? driver_.stopped(Driver::Stop::Forbidden).reason
                                                                  : "a hidden check failed";
        break;
    }
}

Outcome ScenarioRunner::stopped(const std::string& where, Driver::Stop stop) const {
    Outcome o = driver_.stopped(stop);
    o.where = where;
    return o;
}

// A stop of the whole run during a step about the second board says where that board was too.
Outcome ScenarioRunner::stopped(const Step& step, const std::string& where, Driver::Stop stop) const {
    Outcome o = stopped(where, stop);
    if (second(step) && stop != Driver::Stop::Interrupted)
        if (const std::string cpu = view(step).target->whereabouts(); !cpu.empty())
            o.reason += "; board " + std::to_string(step.board) + "'s CPU was at " + cpu;
    return o;
}

std::string ScenarioRunner::cpu_was(const Step& step) const {
    const std::string cpu = view(step).target->whereabouts();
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
            Outcome done = pass({}, target_.now());
            done.reason = "scenario '" + name + "' completed (" + std::to_string(done_) + " steps)";
            done.steps_ended = ended_;
            return done;
        }
        if (o.verdict != Verdict::Pass) {
            o.steps_ended = ended_;
            if (scenario_.steps[next_].hidden) hide(o, describe_step_publicly(scenario_, next_));
            return o;
        }
        ++done_;
        ended_.push_back(target_.now());
        if (status_)
            *status_ << "[exboard] " << describe_step_publicly(scenario_, next_) << ": ok at "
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
    case StepKind::WaitIrq: return wait_irq(step, where);
    case StepKind::ExpectIrq: return expect_irq(step, where);
    case StepKind::ExpectEoi: return expect_eoi(step, where);
    case StepKind::WaitPortWrite: return wait_port_write(step, where);
    case StepKind::ExpectPortWrite: return expect_port_write(step, where);
    case StepKind::ExpectNoChecks: return expect_no_checks(step, where);
    case StepKind::ExpectCheck: return expect_check(step, where);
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
    BoardView& b = view(step);
    const unsigned port = step.serial_port;
    StreamMatcher& m = b.serial(port);
    m.look_for(*step.text);
    Wait wait{[this, &b, &m, &step, port] { take_in(); return m.poll(b.target->line_output(port)) || gone(step); },
              after(start, step.timeout)};
    return Pending{std::move(wait), [this, &b, &m, &step, port, where, start](Driver::Stop stop) {
        const TerminalHistory& stream = b.target->line_output(port);
        if (stop == Driver::Stop::Done && m.matched())
            return pass(where, m.cursor() > 0 && stream.holds(m.cursor() - 1) ? stream[m.cursor() - 1].when : start);
        const std::string seen = "; received since the previous match: " + quote_bytes(m.pending()) + lost_text(m, *b.target);
        if (stop == Driver::Stop::StepLimit)
            return fail(where, step.text->describe() + " was not received within " + format_span(step.timeout, target_.time()) +
                                   seen + cpu_was(step));
        if (stop == Driver::Stop::Exited || stop == Driver::Stop::Done)
            return fail(where, ended(step, stop == Driver::Stop::Exited) + " before " + step.text->describe() +
                                   " was received" + seen);
        Outcome o = stopped(step, where, stop);
        o.reason += " while waiting for " + step.text->describe() + seen;
        return o;
    }};
}

ScenarioRunner::Started ScenarioRunner::write_serial(const Step& step, const std::string& where) {
    const vtime start = target_.now();
    Target& t = *view(step).target;
    if (step.char_delay == 0) {
        t.type_at(step.serial_port, start, step.bytes);
    } else {
        for (std::size_t i = 0; i < step.bytes.size(); ++i)
            t.type_at(step.serial_port, after(start, step.char_delay * i), step.bytes.substr(i, 1));
    }
    return pass(where, start);
}

ScenarioRunner::Started ScenarioRunner::expect_pin(const Step& step, const std::string& where) {
    const bool led = view(step).target->led();
    if (led != step.value) return fail(where, "the LED is " + lit(led) + ", expected " + lit(step.value));
    return pass(where, target_.now());
}

ScenarioRunner::Started ScenarioRunner::wait_pin(const Step& step, const std::string& where) {
    Target& t = *view(step).target;
    Wait wait{[this, &step, &t] { take_in(); return t.led() == step.value || gone(step); }, after(target_.now(), step.timeout)};
    return Pending{std::move(wait), [this, &step, &t, where](Driver::Stop stop) {
        if (stop == Driver::Stop::Done && t.led() == step.value) return pass(where, target_.now());
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "the LED stayed " + lit(!step.value) + " for " + format_span(step.timeout, target_.time()) +
                                   ", expected " + lit(step.value) + cpu_was(step));
        if (stop == Driver::Stop::Exited || stop == Driver::Stop::Done)
            return fail(where, ended(step, stop == Driver::Stop::Exited) + " with the LED " + lit(t.led()) + ", expected " +
                                   lit(step.value));
        return stopped(step, where, stop);
    }};
}

ScenarioRunner::Started ScenarioRunner::expect_toggles(const Step& step, const std::string& where) {
    BoardView& b = view(step);
    const std::size_t now_changes = b.target->led_changes();
    const std::size_t n = now_changes - std::min(now_changes, b.toggle_mark);
    const std::string since = b.toggle_since;
    b.toggle_mark = now_changes;
    b.toggle_since = "since " + where;
    if (n < step.min_toggles || n > step.max_toggles)
        return fail(where, "the LED changed " + std::to_string(n) + " time" + (n == 1 ? "" : "s") + " " + since +
                               ", expected " + step.detail);
    return pass(where, target_.now());
}

// expect-uart and expect-console: each looks now along its own path, from its own cursor.
ScenarioRunner::Started ScenarioRunner::expect_stream(const Step& step, const std::string& where) {
    const bool uart = step.kind == StepKind::ExpectUart;
    BoardView& b = view(step);
    StreamMatcher& m = uart ? b.uart : b.console;
    const TerminalHistory& stream = b.target->terminal();
    m.look_for(*step.text);
    if (m.poll(stream))
        return pass(where, m.cursor() > 0 && stream.holds(m.cursor() - 1) ? stream[m.cursor() - 1].when : target_.now());
    const std::string path = uart ? "straight from the UART (written by the program)" : "through the console service";
    return fail(where, step.text->describe() + " has not arrived " + path + " since the previous " +
                           step_keyword(step.kind) + "; what came that way: " + quote_bytes(m.pending()) + lost_text(m, *b.target));
}

ScenarioRunner::Started ScenarioRunner::expect_exit(const Step& step, const std::string& where) {
    Target& t = *view(step).target;
    Wait wait{[this, &t, &step] { take_in(); return t.state() == RunState::Exited || gone(step); },
              after(target_.now(), step.timeout)};
    return Pending{std::move(wait), [this, &step, &t, where](Driver::Stop stop) {
        if (second(step) && t.state() == RunState::Exited) {
            if (step.exit_status && t.exit_status() != *step.exit_status)
                return fail(where, ended(step, false) + ", expected exit status " + std::to_string(*step.exit_status));
            return pass(where, target_.now());
        }
        if (second(step) && (stop == Driver::Stop::Done || stop == Driver::Stop::Exited))
            return fail(where, ended(step, stop == Driver::Stop::Exited) + ", expected it to exit" +
                                   (step.exit_status ? " with status " + std::to_string(*step.exit_status) : std::string()) +
                                   (stop == Driver::Stop::Exited ? cpu_was(step) : std::string()));
        if (stop == Driver::Stop::Done || stop == Driver::Stop::Exited) {
            if (step.exit_status && target_.exit_status() != *step.exit_status)
                return fail(where, exboard::ended(target_) + ", expected exit status " + std::to_string(*step.exit_status));
            return pass(where, target_.now());
        }
        if (stop == Driver::Stop::StepLimit)
            return fail(where, (second(step) ? "board 2's program" : "the program") + std::string(" was still running after ") +
                                   format_span(step.timeout, target_.time()) + cpu_was(step));
        return stopped(step, where, stop);
    }};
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

ScenarioRunner::Started ScenarioRunner::wait_irq(const Step& step, const std::string& where) {
    const auto seen = [this, &step] { return target_.inside().irq(step.irq, step.irq_event) - irq_mark(step); };
    Wait wait{[this, &step, seen] { take_in(); return seen() >= step.min_count; }, after(target_.now(), step.timeout)};
    return Pending{std::move(wait), [this, &step, where, seen](Driver::Stop stop) {
        const std::string what = "IRQ " + std::to_string(step.irq) + " " + irq_event_text(step.irq_event);
        if (stop == Driver::Stop::Done) {
            irq_mark(step) += step.min_count;
            moved_irq_mark(step, where);
            return pass(where, target_.now());
        }
        const std::string count = " (" + std::to_string(seen()) + " of " + std::to_string(step.min_count) + " " +
                                  irq_since(step) + "; " + irq_totals(step.irq) + ")";
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "no " + what + " within " + format_span(step.timeout, target_.time()) + count);
        if (stop == Driver::Stop::Exited) return fail(where, exboard::ended(target_) + " before " + what + count);
        Outcome o = stopped(where, stop);
        o.reason += " while waiting for " + what + count;
        return o;
    }};
}

ScenarioRunner::Started ScenarioRunner::expect_irq(const Step& step, const std::string& where) {
    std::uint64_t& mark = irq_mark(step);
    const std::uint64_t now = target_.inside().irq(step.irq, step.irq_event), n = now - mark;
    const std::string since = irq_since(step);
    mark = now;
    moved_irq_mark(step, where);
    if (n >= step.min_count && n <= step.max_count) return pass(where, target_.now());
    return fail(where, "IRQ " + std::to_string(step.irq) + " was " + irq_event_text(step.irq_event) + " " + times(n) +
                           " " + since + ", expected " + range_text(step.min_count, step.max_count) + " (" +
                           irq_totals(step.irq) + ")");
}

ScenarioRunner::Started ScenarioRunner::expect_eoi(const Step& step, const std::string& where) {
    std::uint64_t& mark = irq_mark(step);
    const std::uint64_t now = target_.inside().irq(step.irq, IrqEvent::Eoi), n = now - mark;
    const std::string since = irq_since(step);
    mark = now;
    moved_irq_mark(step, where);
    if (n >= step.min_count && n <= step.max_count) return pass(where, target_.now());
    return fail(where, "an EOI ended IRQ " + std::to_string(step.irq) + "'s service " + times(n) + " " + since +
                           ", expected " + range_text(step.min_count, step.max_count) + " (" + irq_totals(step.irq) + ")");
}

ScenarioRunner::Started ScenarioRunner::wait_port_write(const Step& step, const std::string& where) {
    const auto seen = [this, &step] { return target_.inside().port(step.port, step.port_value).count - port_mark(step); };
    Wait wait{[this, &step, seen] { take_in(); return seen() >= step.min_count; }, after(target_.now(), step.timeout)};
    return Pending{std::move(wait), [this, &step, where, seen](Driver::Stop stop) {
        const std::string what = "write" + (step.port_value ? " of " + value_text(*step.port_value) : std::string()) +
                                 " to " + port_name(step.port);
        if (stop == Driver::Stop::Done) {
            port_mark(step) += step.min_count;
            moved_port_mark(step, where);
            return pass(where, target_.now());
        }
        const std::string count = " (" + std::to_string(seen()) + " of " + std::to_string(step.min_count) + " " +
                                  port_since(step) + "; " + what_was_written(port_totals(step.port)) + ")";
        if (stop == Driver::Stop::StepLimit)
            return fail(where, "no " + what + " within " + format_span(step.timeout, target_.time()) + count);
        if (stop == Driver::Stop::Exited) return fail(where, exboard::ended(target_) + " before a " + what + count);
        Outcome o = stopped(where, stop);
        o.reason += " while waiting for a " + what + count;
        return o;
    }};
}

ScenarioRunner::Started ScenarioRunner::expect_port_write(const Step& step, const std::string& where) {
    std::uint64_t& mark = port_mark(step);
    const std::uint64_t now = target_.inside().port(step.port, step.port_value).count, n = now - mark;
    const std::string since = port_since(step);
    mark = now;
    moved_port_mark(step, where);
    if (n >= step.min_count && n <= step.max_count) return pass(where, target_.now());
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

// ---- What the checks found ----------------------------------------------------------------

namespace {

// The reports a failure quotes, at most: the rest are counted.
constexpr std::size_t REPORTS_QUOTED = 5;

std::string reports_text(std::uint64_t n) { return n == 1 ? "1 report" : std::to_string(n) + " reports"; }

bool all_off(const Checks& c) {
    for (const Checks::Info& i : Checks::catalogue())
        if (c.enabled(i.name)) return false;
    return true;
}

const char* NO_CHECKS = "no checks watch this run (the board's checks are made for a run on a board, with --checks "
                        "warn or error)";

}  // namespace

ScenarioRunner::ChecksMark ScenarioRunner::checks_mark() const {
    ChecksMark m;
    const Checks* c = target_.checks();
    if (!c) return m;
    m.all = c->count();
    for (const Checks::Info& i : Checks::catalogue()) m.by_name[i.name] = c->count(i.name);
    return m;
}

std::string ScenarioRunner::reports_since(const ChecksMark& from) const {
    const Checks& c = *target_.checks();
    const std::vector<CheckReport>& kept = c.reports();
    std::string out;
    std::uint64_t quoted = 0;
    // The reports kept are the first ones made, in order: report i is the (i+1)-th made.
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(from.all, kept.size()));
         i < kept.size() && quoted < REPORTS_QUOTED; ++i) {
        out += (out.empty() ? "" : "; ") + kept[i].text();
        ++quoted;
    }
    const std::uint64_t made = c.count() - std::min(c.count(), from.all);
    if (made > quoted) out += (out.empty() ? "" : " ") + std::string("(and ") + std::to_string(made - quoted) + " more)";
    return out;
}

ScenarioRunner::Started ScenarioRunner::expect_no_checks(const Step& step, const std::string& where) {
    const Checks* c = target_.checks();
    if (!c) return fail(where, NO_CHECKS);
    if (all_off(*c)) return fail(where, "the checks are off in this run (--checks off), so none could report");
    const ChecksMark from = checks_from(step);
    checks_last_ = checks_mark();
    checks_last_.since = "since " + where;
    const std::uint64_t n = c->count() - std::min(c->count(), from.all);
    if (n == 0) return pass(where, target_.now());
    return fail(where, "the checks made " + reports_text(n) + " " + from.since + ": " + reports_since(from));
}

ScenarioRunner::Started ScenarioRunner::expect_check(const Step& step, const std::string& where) {
    const Checks* c = target_.checks();
    if (!c) return fail(where, NO_CHECKS);
    if (!c->enabled(step.check))
        return fail(where, "check " + step.check + " is switched off in this run (--checks off or --checks-off " +
                               step.check + "), so it could not report");
    const ChecksMark from = checks_from(step);
    checks_last_ = checks_mark();
    checks_last_.since = "since " + where;
    const std::uint64_t n = c->count(step.check) - std::min(c->count(step.check), from.by_name.at(step.check));
    if (n > 0) return pass(where, target_.now());
    const std::uint64_t others = c->count() - std::min(c->count(), from.all);
    std::string what;
    for (const Checks::Info& i : Checks::catalogue())
        if (step.check == i.name) what = i.what;
    return fail(where, "check " + step.check + " (" + what + ") made no report " + from.since +
                           (others == 0 ? "; no check did"
                                        : "; the checks made " + reports_text(others) + ": " + reports_since(from)));
}

}  // namespace exboard
