#include "automation/options.h"

#include <CLI/CLI.hpp>

#include "machine/duration.h"
#include "cli/option_runs.h"
#include "automation/trace.h"

namespace exboard {

void add_automation_options(CLI::App& app, AutomationOptions& o, OptionRuns& runs) {
    const CLI::Validator duration_check(
        [](std::string& text) -> std::string {
            try {
                parse_duration(text, TimeConfig{}, BareNumber::Milliseconds);
            } catch (const DurationError& e) {
                return e.what();
            }
            return {};
        },
        "");
    const CLI::Validator kinds_check(
        [](std::string& text) -> std::string {
            try {
                TraceFilter::parse(text);
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
            return {};
        },
        "");
    const CLI::Validator non_empty(
        [](std::string& text) -> std::string { return text.empty() ? "an empty text cannot be looked for" : ""; },
        "");

    // Any one of --timeout, --expect-text, --fail-text, --scenario, --junit-file and --artifacts makes a
    // run scripted (automation_requested()); the help's introduction says so.
    std::string group = "Scripted checks";
    runs.declare(app.add_option("--timeout", o.timeout,
                                "Virtual time before the run stops as timed out: 500ms, 30s, 2m, 51ticks, "
                                "20000insns; a bare number is milliseconds")
                     ->check(duration_check)
                     ->type_name("DURATION")
                     ->default_str(DEFAULT_TIMEOUT)
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);
    runs.declare(app.add_option("--timeout-exit-code", o.timeout_exit_code, "Exit status on time-out")
                     ->check(CLI::Range(0, 255).description(""))
                     ->type_name("N")
                     ->capture_default_str()
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);
    runs.declare(app.add_option("--expect-text", o.expect_text,
                                "Pass once this text has reached the terminal, newline or not; repeatable: "
                                "every one must arrive, in any order")
                     ->allow_extra_args(false)
                     ->check(non_empty)
                     ->type_name("TEXT")
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);
    runs.declare(app.add_option("--fail-text", o.fail_text, "Fail as soon as this text reaches the terminal; repeatable")
                     ->allow_extra_args(false)
                     ->check(non_empty)
                     ->type_name("TEXT")
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);
    runs.declare(app.add_option("--scenario", o.scenario,
                                "Run this YAML scenario: steps that type, wait for texts and check the LED, "
                                "the interrupts, the program's port writes and its exit")
                     ->type_name("FILE")
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);
    runs.declare(app.add_option("--junit-file", o.junit_file,
                                "Write a JUnit XML report: one testsuite per program, one testcase per step")
                     ->type_name("FILE")
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);
    runs.declare(app.add_flag("-q,--quiet", o.quiet,
                              "Quiet checks: no [exboard] lines on stderr for each text that arrived, each "
                              "scenario step done and the pass; failures are still reported. The "
                              "terminal's status line is --no-status's.")
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);

    runs.declare(app.add_option("--artifacts", o.artifacts,
                                "Keep each program's files in a folder of its own under this one: what the "
                                "terminal received and what was typed, the trace, the waveform and the report")
                     ->type_name("DIR")
                     ->group(group),
                 RUN_CHECKS | RUN_GRADING);

    group = "Grading";
    runs.declare(app.add_option("-j,--jobs", o.jobs, "How many of the programs graded run side by side")
                     ->check(CLI::Range(1u, 256u).description(""))
                     ->type_name("N")
                     ->capture_default_str()
                     ->group(group),
                 RUN_GRADING);

    // The files of one run: a class graded writes its table and JUnit report instead.
    group = "Recording and trace";
    // Given once for each serial port, as --serial is: the first SIO0's, a second SIO1's.
    const auto per_port = [&app](const std::string& name, std::string* sio0, std::string* sio1, const std::string& text) {
        return app
            .add_option_function<std::vector<std::string>>(
                name,
                [name, sio0, sio1](const std::vector<std::string>& v) {
                    if (v.size() > 2)
                        throw CLI::ValidationError(name, "given " + std::to_string(v.size()) +
                                                             " times; the board has two serial ports, SIO0 (the first) "
                                                             "and SIO1 (a second)");
                    *sio0 = v[0];
                    if (v.size() > 1) *sio1 = v[1];
                },
                text)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("FILE");
    };
    runs.declare(per_port("--serial-log-file", &o.serial_log_file, &o.sio1_log_file,
                          "Write the raw bytes the terminal received (a second one: what SIO1 sent)")
                     ->group(group),
                 RUN_SINGLE);
    runs.declare(per_port("--serial-input-log-file", &o.serial_input_log_file, &o.sio1_input_log_file,
                          "Write the raw bytes typed on the line (a second one: what was typed on SIO1's)")
                     ->group(group),
                 RUN_SINGLE);
    runs.declare(app.add_option("--record-scenario", o.record_scenario,
                                "Write what was typed (at its virtual times) and what came back as a scenario "
                                "that replays the run")
                     ->type_name("FILE")
                     ->group(group),
                 RUN_SINGLE);
    CLI::Option* trace = runs.declare(app.add_option("--trace-file", o.trace_file,
                                                     "Write one line per board event: port accesses, interrupts, "
                                                     "DOS calls, vectors, the LED, the UART")
                                          ->type_name("FILE")
                                          ->group(group),
                                      RUN_SINGLE);
    runs.goes_with(app.add_option("--trace-filter", o.trace_filter,
                                  "Trace only these kinds, comma-separated: io, irq, dos, vector, led, uart, signal; "
                                  "or all")
                       ->check(kinds_check)
                       ->type_name("KINDS")
                       ->default_str("all but signal")
                       ->needs(trace)
                       ->group(group),
                   {trace});
    CLI::Option* vcd = runs.declare(app.add_option("--vcd-file", o.vcd_file,
                                                   "Write a VCD waveform of the LED, the line (RXD and TXD at bit "
                                                   "level) and the interrupt lines")
                                        ->type_name("FILE")
                                        ->group(group),
                                    RUN_SINGLE);
    runs.goes_with(app.add_flag("--vcd-no-buses", o.vcd_no_buses,
                                "Leave the 8-bit rx_byte/tx_byte buses out of the waveform (sigrok-cli and PulseView "
                                "read only 1-bit signals)")
                       ->group(group),
                   {vcd});
}

bool automation_requested(const AutomationOptions& o) {
    return !o.timeout.empty() || !o.expect_text.empty() || !o.fail_text.empty() || !o.scenario.empty() ||
           !o.junit_file.empty() || !o.artifacts.empty();
}

}  // namespace exboard
