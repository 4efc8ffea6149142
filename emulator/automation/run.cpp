// The scripted run on the real board: options to configuration, recorders, session, verdict.
#include <iostream>
#include <memory>
#include <sstream>
#include <fstream>
#include <cerrno>
#include <cstring>

#include "machine/duration.h"
#include "automation/artifacts.h"
#include "automation/expectations.h"
#include "automation/grading.h"
#include "automation/options.h"
#include "automation/output_file.h"
#include "automation/recorders.h"
#include "automation/scenario.h"
#include "automation/scenario_recorder.h"
#include "automation/serial_log.h"
#include "automation/session.h"
#include "automation/target.h"
#include "automation/text.h"
#include "text/charset.h"
#include "automation/trace.h"
#include "automation/vcd.h"
#include "board/board.h"
#include "board/symbols.h"

namespace exboard {

struct Recorders::State {
    bool active = true;
    std::unique_ptr<SerialLog> log;
    std::unique_ptr<SerialLog> sio1_log;
    std::string vcd_path;
    std::unique_ptr<OutputFile> trace_file;
    std::unique_ptr<TraceWriter> trace;
    std::unique_ptr<VcdWriter> vcd;
    std::string scenario_path;
    std::unique_ptr<OutputFile> scenario_file;
    std::unique_ptr<ScenarioRecorder> scenario;
    const Board* board = nullptr;
    const Board* second = nullptr;      // a second board's, traced and drawn beside it
    TraceContext second_context;
    // Where no line event still to come of either board can start.
    vtime settled_before() const {
        const vtime a = board->line_settled_before();
        return second ? std::min(a, second->line_settled_before()) : a;
    }
};

namespace {

// The trace file's first lines: what its columns say.
const char* const TRACE_LEGEND =
    "# exboard trace: one line per board event, in the order they happened.\n"
    "# columns: virtual time in instructions, the same in seconds, kind, what happened:\n"
    "#   io      in/out port= size= value= (by=console: NUVEK's console service made the access)\n"
    "#   irq     vector= and irq=N (a device's request) or int (an INT instruction), from=CS:IP <symbol>, handler=;\n"
    "#           eoi irq=N (the level whose service an end of interrupt ended, or none in service) ocw2=\n"
    "#   dos     ah= the INT 21h service, from=CS:IP\n"
    "#   vector  vector= handler= a vector set\n"
    "#   led     on/off, after the port write that changed it\n"
    "#   uart    rx/tx a byte's frame on the line, by= who wrote it, start= when its start bit began\n"
    "#   signal  irqN 0/1, if 0/1, lsr= dr= thre= (only with --trace-filter signal or all)\n"
    "#   check   NAME at CS:IP <symbol>: a mistake the checks found, in one sentence\n";

TraceContext trace_context(const Board& board) {
    TraceContext c;
    c.time = board.time();
    const Board* b = &board;
    c.vector_of = [b](std::uint8_t v) { return b->vector(v); };
    // Only addresses in the program's own segment have names; NUVEK's code has none.
    c.symbol = [b](FarPtr p) -> std::string {
        const SymbolTable* symbols = b->symbols();
        if (!symbols || p.segment != b->psp_segment()) return {};
        return symbols->describe(p.offset);
    };
    return c;
}

}  // namespace

static VcdInitial vcd_initial(const Board& board) {
    const BoardSnapshot b = board.snapshot();
    VcdInitial initial{board.led(), b.serial[SIO0].uart.lsr};
    initial.irq_levels = b.pic.line_levels;
    if (board.now() > 0) initial.cpu_if = b.cpu.interrupts_enabled;
    if (b.serial.size() > 1) {
        initial.sio1_lsr = b.serial[1].uart.lsr;
        initial.sio1_base = b.serial[1].base;
        initial.sio1_expanded_base = b.serial[1].expanded_base;
    }
    return initial;
}

std::shared_ptr<Recorders> Recorders::attach(Board& board, const AutomationOptions& o, Checks* checks, Board* second) {
    std::shared_ptr<Recorders> r(new Recorders());
    auto st = std::make_shared<State>();
    r->state_ = st;
    if (!o.serial_log_file.empty() || !o.serial_input_log_file.empty())
        st->log = std::make_unique<SerialLog>(o.serial_log_file, o.serial_input_log_file);
    if (!o.sio1_log_file.empty() || !o.sio1_input_log_file.empty())
        st->sio1_log = std::make_unique<SerialLog>(o.sio1_log_file, o.sio1_input_log_file);
    if (!o.trace_file.empty()) {
        TraceFilter filter;
        if (!o.trace_filter.empty()) {
            try {
                filter = TraceFilter::parse(o.trace_filter);
            } catch (const std::invalid_argument& e) {
                throw std::runtime_error(std::string("--trace-filter: ") + e.what());
            }
        }
        st->trace_file = std::make_unique<OutputFile>(o.trace_file);
        st->trace_file->stream() << TRACE_LEGEND;
        if (second)
            st->trace_file->stream()
                << "#   b2.KIND the same of the second board on the cable (--board2); each board's lines are in the\n"
                   "#           order they happened, the two boards' interleaved as they ran, a slice of each in turn\n";
        st->trace = std::make_unique<TraceWriter>(st->trace_file->stream(), filter, trace_context(board), o.trace_limit);
    }
    if (!o.vcd_file.empty()) {
        // Opened now so that a bad path is refused before anything runs; written at the end.
        OutputFile probe(o.vcd_file);
        st->vcd_path = o.vcd_file;
        st->vcd = std::make_unique<VcdWriter>(board.time(), vcd_initial(board), board.now());
        if (second) st->vcd->add_board(vcd_initial(*second));
        if (o.vcd_no_buses) st->vcd->leave_out_buses();
        if (o.vcd_sio1) st->vcd->show_sio1();
        st->board = &board;
    }
    if (!o.record_scenario.empty()) {
        // Written as the run goes (see scenario_recorder.h).
        st->scenario_file = std::make_unique<OutputFile>(o.record_scenario);
        st->scenario_path = o.record_scenario;
        st->scenario = std::make_unique<ScenarioRecorder>(st->scenario_file->stream(), o.program);
        st->board = &board;
    }
    if (!r->any()) return r;

    std::weak_ptr<State> weak = st;
    board.add_probe([weak](const ProbeEvent& e) {
        auto s = weak.lock();
        if (!s || !s->active) return;
        if (s->trace) s->trace->write(e);
        if (s->vcd) {
            s->vcd->add(e);
            // The changes that can no longer be preceded by one still to come leave memory.
            if (s->vcd->wants_settling()) s->vcd->settle(s->settled_before());
        }
        // What the user typed is what reached SIO0.
        const bool typed = e.kind == ProbeKind::LineRx && e.serial == SIO0;
        if (s->log && typed) s->log->typed(static_cast<std::uint8_t>(e.value));
        if (s->scenario && typed) s->scenario->typed(e.start, e.when, static_cast<std::uint8_t>(e.value));
        // And what was typed on SIO1's line.
        if (e.kind == ProbeKind::LineRx && e.serial == 1) {
            if (s->sio1_log) s->sio1_log->typed(static_cast<std::uint8_t>(e.value));
            if (s->scenario) s->scenario->typed(1, e.start, e.when, static_cast<std::uint8_t>(e.value));
        }
    });
    if (second && (st->trace || st->vcd)) {
        st->second = second;
        st->board = &board;
        st->second_context = trace_context(*second);
        st->second_context.board = "b2";
        second->add_probe([weak](const ProbeEvent& e) {
            auto s = weak.lock();
            if (!s || !s->active) return;
            if (s->trace) s->trace->write(e, s->second_context);
            if (s->vcd) {
                s->vcd->add(e, 1);
                if (s->vcd->wants_settling()) s->vcd->settle(s->settled_before());
            }
        });
    }
    if (st->trace && checks) {
        checks->on_report([weak](const CheckReport& report) {
            auto s = weak.lock();
            if (s && s->active && s->trace) s->trace->write_check(report);
        });
    }
    if (st->sio1_log || st->scenario) {
        board.on_transmit([weak](unsigned port, const TerminalByte& b, vtime) {
            auto s = weak.lock();
            if (!s || !s->active || port != 1) return;
            if (s->sio1_log) s->sio1_log->received(b.byte);
            if (s->scenario) s->scenario->received(1, b.when, b.byte);
        });
    }
    if (st->log || st->scenario) {
        board.on_terminal_byte([weak](const TerminalByte& b) {
            auto s = weak.lock();
            if (!s || !s->active) return;
            if (s->log) s->log->received(b.byte);
            if (s->scenario) s->scenario->received(b.when, b.byte);
        });
    }
    return r;
}

Recorders::~Recorders() {
    if (state_) state_->active = false;
}

bool Recorders::any() const {
    return state_ && (state_->log || state_->sio1_log || state_->trace || state_->vcd || state_->scenario);
}

void Recorders::finish(vtime end) {
    State& s = *state_;
    if (!s.active) return;
    s.active = false;
    std::string errors;
    for (SerialLog* log : {s.log.get(), s.sio1_log.get()}) {
        if (!log) continue;
        try {
            log->close();
        } catch (const std::runtime_error& e) {
            errors += std::string(errors.empty() ? "" : "; ") + e.what();
        }
    }
    const auto failed = [&errors](const std::runtime_error& e) { errors += (errors.empty() ? "" : "; ") + std::string(e.what()); };
    if (s.trace_file) {
        try {
            s.trace_file->close();
        } catch (const std::runtime_error& e) {
            failed(e);
        }
    }
    // The waveform and the scenario are written whole at the end, each to the path as it is
    // then (a folder gone meanwhile is said so).
    if (s.vcd) {
        try {
            OutputFile out(s.vcd_path);
            s.vcd->write(out.stream(), end);
            out.close();
        } catch (const std::runtime_error& e) {
            failed(e);
        }
    }
    if (s.scenario) {
        const bool ended = s.board && s.board->state() == RunState::Exited;
        s.scenario->finish(ended ? s.board->exit_status() : -1);
        try {
            s.scenario_file->close();
        } catch (const std::runtime_error& e) {
            failed(e);
        }
    }
    if (!errors.empty()) throw std::runtime_error(errors);
}

int run_automation(Board& board, const AutomationOptions& options) {
    return run_automation(board, options, std::cout, std::cerr);
}

int run_automation(Board& board, const AutomationOptions& o, std::ostream& out, std::ostream& err) {
    const TimeConfig& tc = board.time();
    auto usage = [&](const std::string& message) {
        err << "exboard: " << message << "\n";
        return EXIT_USAGE;
    };

    RunPlan plan;
    try {
        plan = plan_run(o, tc);
    } catch (const std::invalid_argument& e) {
        return usage(e.what());
    }
    TextWatcher& texts = plan.texts;
    if (!o.junit_file.empty() && !std::ofstream(o.junit_file, std::ios::binary | std::ios::app))
        return usage("cannot write " + o.junit_file + ": " + std::strerror(errno));

    if (board.state() == RunState::NotLoaded) return usage("no program is loaded");

    // The checks watch the run as --checks and --checks-off say, for the scenario's steps
    // about them and the trace; their reports are not said here.
    std::unique_ptr<Checks> checks;
    ChecksMode mode = ChecksMode::Warn;
    try {
        mode = Checks::parse_mode(o.checks_mode);
        checks = std::make_unique<Checks>(board);
        for (const std::string& name : o.checks_off) checks->disable(name);
        if (mode == ChecksMode::Off)
            for (const Checks::Info& i : Checks::catalogue()) checks->disable(i.name);
    } catch (const std::invalid_argument& e) {
        return usage(e.what());
    }
    std::shared_ptr<Recorders> recorders;
    try {
        recorders = Recorders::attach(board, o, checks.get());
    } catch (const std::runtime_error& e) {
        return usage(e.what());
    }
    std::unique_ptr<ProgramArtifacts> artifacts;
    try {
        artifacts = single_run_artifacts(board, o, checks.get());
    } catch (const std::runtime_error& e) {
        return usage(e.what());
    }

    // The line's output on standard output, as the terminal is to show it.
    struct Echo {
        std::ostream* out;
        LineDecoder decoder;
    };
    auto echo = std::make_shared<Echo>(Echo{&out, LineDecoder(o.charset)});
    std::weak_ptr<Echo> weak_echo = echo;
    board.on_terminal_byte([weak_echo](const TerminalByte& b) {
        if (auto e = weak_echo.lock()) {
            if (e->out) *e->out << e->decoder.decode(std::string(1, static_cast<char>(b.byte))) << std::flush;
        }
    });

    BoardTarget target(board, checks.get());
    SessionConfig config;
    config.timeout = plan.timeout;
    config.scenario = plan.scenario.get();
    config.texts = &texts;
    const Outcome outcome = run_session(target, config, o.quiet ? nullptr : &err);

    out << echo->decoder.flush() << std::flush;
    echo->out = nullptr;
    int status = exit_code(outcome, o.timeout_exit_code);
    if (outcome.verdict != Verdict::Pass) report_failure(err, outcome, target);
    if (mode == ChecksMode::Error && checks->count() > 0) {
        err << "exboard: --checks error: the run fails on check " << checks->reports().front().name << "\n";
        if (status == EXIT_PASS) status = EXIT_FAIL;
    }
    try {
        recorders->finish(board.now());
        GradeRecord record = grade_record(o.program, outcome, target, plan, texts);
        add_checks(record, *checks, mode);
        if (!o.junit_file.empty()) write_junit_file(o.junit_file, {record});
        if (artifacts) {
            artifacts->keep_checks(checks_text(record));
            artifacts->finish(board.now(), student_report(record));
        }
    } catch (const std::runtime_error& e) {
        err << "exboard: " << e.what() << "\n";
        status = EXIT_USAGE;   // whatever the verdict (said above): a file asked for is not whole
    }
    return status;
}

}  // namespace exboard
