// The command line of scripted runs, shaped like Wokwi's CLI:
//
//   --timeout DURATION        virtual time before the run is stopped as timed out: 500ms, 30s,
//                             2m, 51ticks, 20000insns; a bare number is milliseconds (as in
//                             Wokwi). Default 30s.
//   --timeout-exit-code N     exit status on time-out (default 42)
//   --expect-text TEXT        pass once TEXT has reached the terminal, newline or not; may be
//                             repeated: every one must arrive (any order, anywhere)
//   --fail-text TEXT          fail as soon as TEXT reaches the terminal; may be repeated
//   --scenario FILE           run a YAML scenario (see scenario.h)
//   --serial-log-file FILE    the raw bytes the terminal received
//   --serial-input-log-file FILE  the raw bytes typed on the line
//   --vcd-file FILE           a VCD waveform (LED, RXD/TXD at bit level, IRQ0/IRQ4, IF, DR/THRE)
//   --trace-file FILE         one line per probe event
//   --trace-filter KINDS      io,irq,dos,vector,led,uart,signal or all (default: all but signal)
//   -q, --quiet               no [exboard] progress lines on stderr (failures are still
//                             reported); the terminal's status line is the front end's --no-status
//   --record-scenario FILE    the run written as a scenario that replays it (scenario_recorder.h)
//   --junit-file FILE         a JUnit XML report: a testsuite per program, a testcase per step
//   -j, --jobs N              with several programs: how many run side by side (see grading.h)
//   --artifacts DIR           keep each program's serial logs, trace, waveform and report in a
//                             folder of its own under DIR (see artifacts.h)
//
// TEXTs are taken as UTF-8 and looked for as the line's EUC-KR bytes; no escapes are read
// (use the shell's $'\r\n'). With a scenario and expected texts, the run passes when the
// scenario has completed and every expected text has arrived. With neither, it runs until the
// program ends (pass when its exit status is 0).
//
// Exit status: 0 pass, 1 an expectation failed (or a forbidden text came, or the program
// ended too early), 2 usage or configuration error (nothing ran) or a file asked for that
// could not be written, 3 guest fault, and the time-out status (42). The received bytes are echoed on standard output as the front end's
// --charset says (as UTF-8, or raw); status and failure reports go to standard error.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "machine/exit_status.h"
#include "text/charset.h"

namespace CLI {
class App;
}

namespace exboard {

class Board;
class OptionRuns;

struct AutomationOptions {
    std::string timeout;                    // as given; empty: the default
    int timeout_exit_code = 42;
    std::vector<std::string> expect_text, fail_text;
    std::string scenario;
    std::string serial_log_file, serial_input_log_file;
    std::string sio1_log_file, sio1_input_log_file;   // SIO1's, a second of each
    std::string vcd_file, trace_file;
    bool vcd_no_buses = false;              // leave the waveform's 8-bit buses out (for sigrok)
    bool vcd_sio1 = false;                  // draw SIO1's wires in any case (set when it has a line)
    std::string trace_filter;               // empty: the default kinds
    bool quiet = false;
    // How the echo on standard output shows the line's bytes (the front end's --charset).
    Charset charset = Charset::EucKr;
    std::string junit_file;                 // a JUnit XML report of the run (or of each program graded)
    unsigned jobs = 1;                      // programs graded side by side
    std::string program;                    // the program's file, as reports name it
    std::string record_scenario;            // write the run as a scenario that replays it
    std::string artifacts;                  // keep each program's files in a folder of its own here
    std::uint64_t trace_limit = 0;          // the trace's most bytes (0: none); not an option
    // The checks each graded program runs (--checks, --checks-off; checks/checks.h).
    std::string checks_mode = "warn";
    std::vector<std::string> checks_off;
};

constexpr const char* DEFAULT_TIMEOUT = "30s";

// Adds the options above to `app`, with checks of their syntax (a bad duration or trace kind
// is refused while parsing).
// Each option's runs are declared in `runs`.
void add_automation_options(CLI::App& app, AutomationOptions& options, OptionRuns& runs);

// True when the options ask for a scripted run (a time-out, a text to expect or forbid, or a
// scenario). The recording options alone (logs, trace, waveform) do not: they can go with
// an interactive run too (see recorders.h).
bool automation_requested(const AutomationOptions& options);

// Runs the loaded program on the board as the options say, to a verdict, and returns the
// exit status. Files are written even when the run fails. The second form is for tests.
int run_automation(Board& board, const AutomationOptions& options);
int run_automation(Board& board, const AutomationOptions& options, std::ostream& out, std::ostream& err);

}  // namespace exboard
