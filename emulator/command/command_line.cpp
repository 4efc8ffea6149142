/*
 * Defines exboard's options on a CLI11 app and binds them to the fields of one CommandLine, so
 * that parsing fills it directly. Each definition here also goes through OptionRuns, by declare()
 * or goes_with(), and that table is kept in the same CommandLine. Helpers add the board, frontend,
 * automation and web options between exboard's own. After the parse, first_not_for_grading()
 * combines the app's counts with the table to find an option that a grading run has to refuse.
 */
#include "command/command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "frontend/help_format.h"

namespace exboard {

namespace {

// A number from `lo` to `hi`; anything else is refused naming the value and what was wanted
// (CLI11 would say "Value fast not in range").
CLI::Validator number_from(double lo, double hi, bool whole) {
    // std::to_string writes six decimals, so the zeros at the end are cut, then a bare point:
    // 0.001 goes from "0.001000" to "0.001", and 10000 from "10000.000000" to "10000". The cut
    // stops at the point, which keeps the zeros of the whole part.
    const auto text = [](double x) {
        std::string t = std::to_string(x);
        t.erase(t.find_last_not_of('0') + 1);
        if (!t.empty() && t.back() == '.') t.pop_back();
        return t;
    };
    // CLI11 takes an empty result as acceptance and any other text as the error. The lambda copies
    // the limits and `text`, since it runs during the parse, long after this function has
    // returned. The empty description keeps the validator from adding words of its own to the
    // help.
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double x = std::strtod(v.c_str(), &end);
            // strtod stops at the first character it cannot use, so "5x" leaves `end` short of the
            // end of the string. An empty value needs its own test: there `end` is already at the
            // end. errno catches a number too large for a double.
            if (v.empty() || end != v.c_str() + v.size() || errno != 0) return "'" + v + "' is not a number";
            if (whole && x != std::floor(x)) return "'" + v + "' is not a whole number";
            if (x < lo || x > hi) return "'" + v + "' is not between " + text(lo) + " and " + text(hi);
            return {};
        },
        "");
}

// Each definition ends in a CLI::Option pointer, which declare() records and returns. The options
// bind to `o` and `second` by reference, so both have to live until the parse is over.
void add_board_options(CLI::App& app, BoardOptions& o, SecondBoardOptions& second, OptionRuns& runs) {
    const char* group = "Board";
    runs.declare(app.add_option("--cpu-mips", o.cpu_mips, "Guest instructions per second, in millions")
        ->check(number_from(0.001, 10000, false))
        ->type_name("MIPS")
        ->capture_default_str()
        ->group(group), RUN_ANY);
    runs.declare(app.add_option("--tick-hz", o.tick_hz, "Ticks per second of the system timer, IRQ0")
        ->check(number_from(1, 100000, true))
        ->type_name("HZ")
        ->capture_default_str()
        ->group(group), RUN_ANY);
    // The help's figure holds for the default clock: 1843200 / (16 * 13) = 8861.5. Change the
    // default and the text has to follow.
    runs.declare(app.add_option("--uart-clock", o.uart_clock, "The UART's input clock in Hz; divisor 13 gives 8861.5 bit/s")
        ->check(number_from(1000, 100000000, true))
        ->type_name("HZ")
        ->capture_default_str()
        ->group(group), RUN_ANY);
    runs.declare(app.add_option("--max-slice", o.max_slice, "Longest CPU slice, in instructions, between looks at the devices")
        ->check(number_from(1, 10'000'000, true))
        ->type_name("N")
        ->capture_default_str()
        ->group(group), RUN_ANY);
    // No range check: 0 is the off value and other 64-bit numbers serve as seeds.
    runs.declare(app.add_option("--preempt-seed", o.preempt_seed,
                   "Hostile timing: CPU slices of random length (1 to 200 instructions) from this seed; 0 is off")
        ->type_name("SEED")
        ->capture_default_str()
        ->group(group), RUN_ANY);
    runs.declare(app.add_option("--tick-jitter", o.tick_jitter, "With --preempt-seed: each tick up to this many instructions late")
        ->type_name("N")
        ->capture_default_str()
        ->group(group), RUN_ANY);
    runs.declare(app.add_flag("--no-fast-forward", o.no_fast_forward,
                 "Run every instruction of idle loops instead of skipping them (the run is the same either way, "
                 "only slower)")
        ->group(group), RUN_ANY);
    // The second board: a lab of two boards talking over a cable is one command.
    CLI::Option* board2 = runs.declare(
        app.add_option("--board2", second.program,
                       "A second board running this program (.COM or .EXE), its serial port joined to the first "
                       "board's by a null-modem cable, both in one virtual time; in a terminal session the "
                       "escape key and p shows its SIO0 too, else what it sends is shown at the end, with how it ended")
            ->type_name("FILE")
            ->group(group),
        RUN_SINGLE);
    // The text is stored as given and parsed only when the SecondBoard is built. default_str()
    // changes the help alone, so without --cable the field stays empty and the ports are chosen
    // from what the boards have. needs(board2) makes CLI11 refuse --cable without --board2, and
    // also spares the help a "With --board2." line.
    runs.goes_with(app.add_option("--cable", second.cable,
                                  "The ports the cable joins: SIO1 on both, or FIRST:SECOND (SIO0:SIO1: the first "
                                  "board's SIO0 to the second's SIO1)")
                       ->type_name("PORTS")
                       ->default_str("SIO1, or SIO0 on a board without one")
                       ->needs(board2)
                       ->group(group),
                   {board2});
    // Board 2's ports on the terminal, port by port as --charset, --imap and --omap are given.
    auto each_port = [](const char* name, auto parse, auto store) {
        // Captured by value because CLI11 calls this during the parse, when each_port's arguments
        // are gone. The `store` functions hold `second` by reference.
        return [name, parse, store](const std::vector<std::string>& values) {
            // Checked before anything is stored, as the index below goes straight into arrays of
            // FRONTEND_PORTS elements.
            if (values.size() > FRONTEND_PORTS)
                throw CLI::ValidationError(name, "given " + std::to_string(values.size()) +
                                                     " times; board 2 has two serial ports, SIO0 (the first) and SIO1 "
                                                     "(a second)");
            // The position picks the port: raw then euc-kr gives raw to SIO0 and euc-kr to SIO1. A
            // single value leaves SIO1's setting unset, so it follows the first board's. SIO1
            // cannot be set without giving SIO0 a value first.
            for (unsigned i = 0; i < values.size(); ++i) {
                try {
                    store(i, parse(values[i]));
                } catch (const std::invalid_argument& e) {
                    // Turned into CLI11's own error so that a bad value is reported as a usage
                    // error under the option's name. Values before the bad one have been stored by
                    // then.
                    throw CLI::ValidationError(name, e.what());
                }
            }
        };
    };
    // `parse` turns one value into a setting and may throw std::invalid_argument; `store` puts it
    // in the slot of the port it is given.
    const auto per_port = [&](const char* name, auto parse, auto store, const std::string& what, const char* type) {
        // A vector option would by default take several values in a row and refuse nothing that
        // follows it. Here each occurrence takes one, and TakeAll gathers the occurrences in
        // order, which is what each_port counts on to number the ports.
        runs.goes_with(app.add_option_function<std::vector<std::string>>(name, each_port(name, parse, store), what)
                           ->expected(1)
                           ->allow_extra_args(false)   // one value an occurrence: not the program's path
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                           ->type_name(type)
                           ->default_str("as the first board's same port")
                           ->needs(board2)
                           ->group(group),
                       {board2});
    };
    per_port("--board2-charset", [](const std::string& v) { return parse_charset(v); },
             [&second](unsigned i, Charset c) { second.charset[i] = c; },
             "Board 2's --charset: the first is its SIO0's, a second its SIO1's", "euc-kr|raw");
    per_port("--board2-imap", [](const std::string& v) { return LineMap::parse(v); },
             [&second](unsigned i, LineMap m) { second.imap[i] = m; },
             "Board 2's --imap, for what its ports send on their way to the screen (and to the end of "
             "the run's report): the first is its SIO0's, a second its SIO1's", "MAPS");
    per_port("--board2-omap", [](const std::string& v) { return LineMap::parse(v); },
             [&second](unsigned i, LineMap m) { second.omap[i] = m; },
             "Board 2's --omap, for keys typed to it in a terminal session: the first is its SIO0's, a "
             "second its SIO1's", "MAPS");
    // Listed under "Debugging" although it is stored with the board's settings. One ELF file
    // describes one program, so the option is not for grading.
    runs.declare(app.add_option("--elf", o.elf,
                   "The program's ELF file, whose symbols name addresses for the monitor, gdb, the trace and "
                   "guest faults")
        ->type_name("FILE")
        ->default_str("NAME.elf beside the program, if there")
        ->group("Debugging"), RUN_SINGLE);
}

}  // namespace

// Called once, before the parse. A wrong declaration throws std::logic_error from here, whatever
// the user typed.
void define_command_line(CLI::App& app, CommandLine& line) {
    OptionRuns& runs = line.runs;
    app.description(
        "exboard: an emulated Intel386 EX board that runs a DOS program (.COM or .EXE) under NUVEK.\n"
        "A run is interactive (a session on this terminal, the line here or elsewhere by --serial), "
        "piped (standard input not a terminal: it is typed on the line), scripted (either, with checks: "
        "--timeout, --expect-text, --fail-text, --scenario or --junit-file) or grading (several programs, "
        "each with the same checks).");
    app.footer("Exit status: the program's own; 1 an expectation failed; 2 usage or configuration error, or a file "
               "not written; "
               "3 guest fault; 42 (--timeout-exit-code) time-out.");
    // These names have to match the strings passed to group() here and in the helpers; rename a
    // group in both places.
    app.formatter(std::make_shared<HelpFormatter>(std::vector<std::string>{
        "Program", "Serial line and terminal", "Piped input", "Scripted checks", "Grading", "Recording and trace",
        "Debugging", "Web page", "Board", "Help"}));
    // CLI11 makes the help option itself, so it is fetched rather than added. It is declared all
    // the same, because an option without runs counts as not for grading.
    runs.declare(app.get_help_ptr()
                     ->description("Print this help, laid out for the terminal's width (or $COLUMNS), and exit")
                     ->group("Help"),
                 RUN_ANY);
    runs.declare(app.set_version_flag("--version", "exboard 1.0", "Print exboard's version and exit")->group("Help"),
                 RUN_ANY);
    // A positional list: it takes the arguments that no option claims. That is why repeatable
    // options elsewhere limit themselves to one value each, or they would swallow the program's
    // path.
    runs.declare(app.add_option("program", line.programs,
                                "The .COM or .EXE program to run; with several, each is graded in turn with the "
                                "same checks (see --jobs)")
                     ->required()
                     ->group("Program"),
                 RUN_ANY);
    // The helpers get `runs` to declare their options in. One they left out would be refused in
    // grading.
    add_board_options(app, line.board, line.second, runs);
    add_frontend_options(app, line.frontend, runs);
    add_automation_options(app, line.automation, runs);
    // The pointer is kept because -S below names this option as a companion.
    CLI::Option* gdb = runs.declare(
        app.add_option("--gdb", line.gdb_value, "A GDB remote stub, listening on loopback unless HOST is given")
            ->type_name("tcp:[HOST]:PORT")
            ->group("Debugging"),
        RUN_SINGLE);
    CLI::Option* gdb_default =
        runs.declare(app.add_flag("-s", line.gdb_default, "The same as --gdb tcp::1234")->group("Debugging"),
                     RUN_SINGLE);
    // No needs() here: it would demand both --gdb and -s, while either will do. So the help gains
    // "With --gdb or -s.", and the runs are 7 | 7 = 7, which leaves grading out. goes_with()
    // refuses nothing during the parse.
    runs.goes_with(app.add_flag("-S", line.gdb_hold, "Hold the board before its first instruction until gdb says continue")
                       ->group("Debugging"),
                   {gdb, gdb_default});
    // default_str() only shows "warn"; the value itself comes from CommandLine's initializer, so
    // the two have to be changed together. The wording is given because RUN_ANY would otherwise
    // add no line to the help.
    runs.declare(app.add_option("--checks", line.checks_mode,
                                "The checks of the program's interrupt and serial code: warn reports each "
                                "mistake (on stderr, the monitor's checks lists them), error makes the run "
                                "fail with status 1 naming the first, off looks for none")
                     ->type_name("off|warn|error")
                     ->default_str("warn")
                     ->group("Debugging"),
                 RUN_ANY, "Every run; in grading, each program's.");
    // One value an occurrence, so that in "--checks-off NAME prog.com" the path stays a program.
    runs.declare(app.add_option("--checks-off", line.checks_off, "Switches off one check by its name (repeatable)")
                     ->type_name("NAME")
                     ->allow_extra_args(false)
                     ->group("Debugging"),
                 RUN_ANY, "Every run; in grading, each program's.");
    // The default depends on other options, so the field stays empty when this one is not given,
    // and the help shows no default.
    runs.declare(app.add_option("--history", line.history,
                                "How far back gdb and the monitor can take the board (60s, 500ms, 2m) or off; on "
                                "for 60s in a terminal session, with --gdb and with --web, else off")
                     ->type_name("DURATION")
                     ->group("Debugging"),
                 RUN_SINGLE);
    add_web_options(app, line.web, runs);
    runs.declare(app.add_option("--save-state", line.state.save,
                                "Save the board's whole state to FILE when the run ends (the monitor's save-state "
                                "saves it at any moment)")
                     ->type_name("FILE")
                     ->group("Recording and trace"),
                 RUN_SINGLE);
    runs.declare(app.add_option("--load-state", line.state.load,
                                "Start from a state saved by --save-state, for the same program; the board takes "
                                "the file's speed, tick and timing settings")
                     ->type_name("FILE")
                     ->group("Recording and trace"),
                 RUN_SINGLE);
    // RUN_CHECKS alone has no usual words, so without this wording declare() would throw. Its bit,
    // 4, does not include RUN_GRADING, 8, so grading refuses the option.
    runs.declare(app.add_option("--replay-file", line.state.replay_file,
                                "When the checks fail, write FILE to replay the run up to the failure: the "
                                "program's digest, the board's settings, the keys at their instants")
                     ->type_name("FILE")
                     ->group("Scripted checks"),
                 RUN_CHECKS, "Scripted runs only.");
    runs.declare(app.add_option("--replay", line.state.replay,
                                "Run a --replay-file's run again and hold the board at the instant it failed, "
                                "for gdb, the page or the terminal's monitor (without one of them, the run ends there)")
                     ->type_name("FILE")
                     ->group("Debugging"),
                 RUN_SINGLE);
}

std::string first_not_for_grading(const CLI::App& app, const OptionRuns& runs) {
    // The order is that of definition, not of the command line: with "--gdb tcp::1234 --board2
    // b.com" the answer is --board2, defined earlier. For it, 7 & 8 is 0; for --max-slice, 15 & 8
    // is 8, so it passes. An undeclared option has runs 0 and is returned too.
    for (const CLI::Option* option : app.get_options())
        if (option->count() > 0 && (runs.runs(option) & RUN_GRADING) == 0) return OptionRuns::called(*option);
    return {};
}

}  // namespace exboard
