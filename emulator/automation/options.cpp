#include "automation/options.h"

#include "machine/duration.h"
#include "automation/trace.h"

namespace exboard {

void add_automation_options(CLI::App& app, AutomationOptions& o) {
    const std::string group = "Automation";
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

    app.add_option("--timeout", o.timeout,
                   "Virtual time before the run stops as timed out: 500ms, 30s, 2m, 51ticks, 20000insns; "
                   "a bare number is milliseconds (default 30s)")
        ->check(duration_check)
        ->type_name("DURATION")
        ->group(group);
    app.add_option("--timeout-exit-code", o.timeout_exit_code, "Exit status on time-out (default 42)")
        ->check(CLI::Range(0, 255))
        ->type_name("N")
        ->group(group);
    app.add_option("--expect-text", o.expect_text,
                   "Pass once this text has reached the terminal (repeatable: all must arrive)")
        ->allow_extra_args(false)
        ->check(non_empty)
        ->type_name("TEXT")
        ->group(group);
    app.add_option("--fail-text", o.fail_text, "Fail as soon as this text reaches the terminal (repeatable)")
        ->allow_extra_args(false)
        ->check(non_empty)
        ->type_name("TEXT")
        ->group(group);
    app.add_option("--scenario", o.scenario, "Run this YAML scenario")->type_name("FILE")
        ->group(group);
    app.add_option("--serial-log-file", o.serial_log_file, "Write the raw bytes the terminal received")->type_name("FILE")
        ->group(group);
    app.add_option("--serial-input-log-file", o.serial_input_log_file, "Write the raw bytes typed on the line")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--vcd-file", o.vcd_file, "Write a VCD waveform of the LED, the line and the interrupt lines")
        ->type_name("FILE")
        ->group(group);
    app.add_flag("--vcd-no-buses", o.vcd_no_buses,
                 "Leave the 8-bit rx_byte/tx_byte buses out of the waveform (sigrok-cli and PulseView read only 1-bit signals)")
        ->group(group);
    CLI::Option* trace = app.add_option("--trace-file", o.trace_file, "Write one line per board event")->type_name("FILE")
        ->group(group);
    app.add_option("--trace-filter", o.trace_filter,
                   "Trace only these kinds: io,irq,dos,vector,led,uart,signal or all (default: all but signal)")
        ->check(kinds_check)
        ->type_name("KINDS")
        ->needs(trace)
        ->group(group);
    app.add_flag("-q,--quiet", o.quiet, "No status lines; failures are still reported")->group(group);
    app.add_option("--record-scenario", o.record_scenario,
                   "Write what was typed (at its virtual times) and what came back as a scenario that replays the run")
        ->type_name("FILE")
        ->group(group);
    app.add_option("--junit-file", o.junit_file,
                   "Write a JUnit XML report: one testsuite per program, one testcase per step")
        ->type_name("FILE")
        ->group(group);
    app.add_option("-j,--jobs", o.jobs, "With several programs: how many run side by side")
        ->check(CLI::Range(1u, 256u))
        ->type_name("N")
        ->group(group);
}

bool automation_requested(const AutomationOptions& o) {
    return !o.timeout.empty() || !o.expect_text.empty() || !o.fail_text.empty() || !o.scenario.empty() ||
           !o.junit_file.empty();
}

}  // namespace exboard
