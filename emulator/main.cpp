// exboard: the emulated Intel386 EX board running a DOS program (.COM or .EXE) under NUVEK.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "automation/grading.h"
#include "automation/options.h"
#include "automation/recorders.h"
#include "debug/gdb_server.h"
#include "debug/monitor.h"
#include "frontend/help_format.h"
#include "frontend/options.h"
#include "frontend/session.h"
#include "scripted/scripted_run.h"
#include "board/board.h"
#include "machine/duration.h"
#include "machine/exit_status.h"
#include "machine/process_signals.h"
#include "web/web_view.h"

using namespace exboard;

namespace {

// The board's settings, with the defaults of a 25 MHz 386-class board.
struct BoardOptions {
    double cpu_mips = 5.0;
    std::uint32_t tick_hz = 100;
    std::uint32_t uart_clock = 1'843'200;
    std::uint64_t max_slice = 100'000;
    std::uint64_t preempt_seed = 0;
    std::uint64_t tick_jitter = 0;
    bool no_fast_forward = false;
    std::string elf;
};

// A number from `lo` to `hi`; anything else is refused naming the value and what was wanted
// (CLI11 would say "Value fast not in range").
CLI::Validator number_from(double lo, double hi, bool whole) {
    const auto text = [](double x) {
        std::string t = std::to_string(x);
        t.erase(t.find_last_not_of('0') + 1);
        if (!t.empty() && t.back() == '.') t.pop_back();
        return t;
    };
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double x = std::strtod(v.c_str(), &end);
            if (v.empty() || end != v.c_str() + v.size() || errno != 0) return "'" + v + "' is not a number";
            if (whole && x != std::floor(x)) return "'" + v + "' is not a whole number";
            if (x < lo || x > hi) return "'" + v + "' is not between " + text(lo) + " and " + text(hi);
            return {};
        },
        "");
}

bool is_file(const std::string& path);

// A run that a signal ended has closed in order by now (its files written): exboard ends by
// that signal, as the shell expects.
void end_by_signal() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    process_signals::end_by_deferred();
}

// "--timeout 20 parsecs": the shell split a duration in two, and its second word would be
// taken for a program file. Said as what it is, before parsing; "" when there is none.
std::string split_duration(int argc, char** argv) {
    for (int i = 1; i + 2 < argc; ++i) {
        const std::string option = argv[i];
        if (option != "--timeout" && option != "--key-interval" && option != "--idle-exit") continue;
        const std::string number = argv[i + 1], word = argv[i + 2];
        if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) continue;
        if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0])) || is_file(word)) continue;
        try {
            parse_duration(number + " " + word, TimeConfig{}, BareNumber::Refuse);
        } catch (const DurationError& e) {
            return option + " '" + number + " " + word + "': " + e.what();
        }
        return option + ": write the duration as one argument, such as " + option + " " + number + word;
    }
    return {};
}

void add_board_options(CLI::App& app, BoardOptions& o) {
    const char* group = "Board";
    app.add_option("--cpu-mips", o.cpu_mips, "Guest instructions per second, in millions")
        ->check(number_from(0.001, 10000, false))
        ->type_name("MIPS")
        ->capture_default_str()
        ->group(group);
    app.add_option("--tick-hz", o.tick_hz, "Ticks per second of the system timer, IRQ0")
        ->check(number_from(1, 100000, true))
        ->type_name("HZ")
        ->capture_default_str()
        ->group(group);
    app.add_option("--uart-clock", o.uart_clock, "The UART's input clock in Hz; divisor 13 gives 8861.5 bit/s")
        ->check(number_from(1000, 100000000, true))
        ->type_name("HZ")
        ->capture_default_str()
        ->group(group);
    app.add_option("--max-slice", o.max_slice, "Longest CPU slice, in instructions, between looks at the devices")
        ->check(number_from(1, 10'000'000, true))
        ->type_name("N")
        ->capture_default_str()
        ->group(group);
    app.add_option("--preempt-seed", o.preempt_seed,
                   "Hostile timing: CPU slices of random length (1 to 200 instructions) from this seed; 0 is off")
        ->type_name("SEED")
        ->capture_default_str()
        ->group(group);
    app.add_option("--tick-jitter", o.tick_jitter, "With --preempt-seed: each tick up to this many instructions late")
        ->type_name("N")
        ->capture_default_str()
        ->group(group);
    app.add_flag("--no-fast-forward", o.no_fast_forward,
                 "Run every instruction of idle loops instead of skipping them (the run is the same either way, "
                 "only slower)")
        ->group(group);
    app.add_option("--elf", o.elf,
                   "The program's ELF file, whose symbols name addresses for the monitor, gdb, the trace and "
                   "guest faults\n"
                   "Not when grading.")
        ->type_name("FILE")
        ->default_str("NAME.elf beside the program, if there")
        ->group("Debugging");
}

bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's own ELF twin: the file beside it with its name and .elf (EXAM.COM's is
// exam.elf). Another program in the same folder is not given EXAM's symbols.
std::string default_elf(const std::string& program) {
    const auto slash = program.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
    std::string stem = slash == std::string::npos ? program : program.substr(slash + 1);
    if (const auto dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    std::string lower = stem;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {stem, lower})
        if (is_file(dir + name + ".elf")) return dir + name + ".elf";
    return {};
}

// The board for a program file, loaded, with its symbols when there are any. Throws
// std::runtime_error saying what is wrong with the file (or with the --elf given).
std::unique_ptr<Board> load_board(const std::string& program, const BoardConfig& config, const BoardOptions& o) {
    ProgramFile image;
    try {
        image = Board::read_program_file(program);
    } catch (const LoadError& e) {
        throw std::runtime_error(e.what());
    }
    auto board = std::make_unique<Board>(config);
    board->load_program(image);
    const std::string elf = o.elf.empty() ? default_elf(program) : o.elf;
    std::string why;
    if (!elf.empty() && !board->load_symbols(elf, &why) && !o.elf.empty()) throw std::runtime_error(why);
    return board;
}

// Several programs: each graded with the same checks, no terminal and no line. The options
// that belong to one run (its line, its terminal, its files) cannot apply and are refused.
int grade(CLI::App& app, const std::vector<std::string>& programs, const BoardConfig& config,
          const BoardOptions& board_options, const AutomationOptions& automation) {
    for (const char* name : {"--serial", "--charset", "--imap", "--omap", "--escape", "--no-status", "--echo",
                             "--key-interval", "--idle-exit", "--elf", "--serial-log-file",
                             "--serial-input-log-file", "--vcd-file", "--trace-file", "--record-scenario", "--gdb", "-s",
                             "-S", "--web"}) {
        if (app.get_option_no_throw(name) && app.count(name) > 0) {
            std::fprintf(stderr, "exboard: %s is for a single run; it cannot apply to the %zu programs graded\n", name,
                         programs.size());
            return EXIT_USAGE;
        }
    }
    const BoardMaker make = [&](const std::string& program) { return load_board(program, config, board_options); };
    const int status = run_grading(make, programs, config.time, automation, std::cout, std::cerr);
    end_by_signal();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "exboard: an emulated Intel386 EX board that runs a DOS program (.COM or .EXE) under NUVEK.\n"
        "A run is interactive (a session on this terminal, the line here or elsewhere by --serial), "
        "piped (standard input not a terminal: it is typed on the line), scripted (either, with checks: "
        "--timeout, --expect-text, --fail-text, --scenario or --junit-file) or grading (several programs, "
        "each with the same checks)."};
    app.footer("Exit status: the program's own; 1 an expectation failed; 2 usage or configuration error, or a file "
               "not written; "
               "3 guest fault; 42 (--timeout-exit-code) time-out.");
    app.formatter(std::make_shared<HelpFormatter>(std::vector<std::string>{
        "Program", "Serial line and terminal", "Piped input", "Scripted checks", "Grading", "Recording and trace",
        "Debugging", "Web page", "Board", "Help"}));
    app.get_help_ptr()->description("Print this help, laid out for the terminal's width (or $COLUMNS), and exit")
        ->group("Help");
    app.set_version_flag("--version", "exboard 1.0", "Print exboard's version and exit")->group("Help");
    std::vector<std::string> programs;
    app.add_option("program", programs,
                   "The .COM or .EXE program to run; with several, each is graded in turn with the same checks "
                   "(see --jobs)")
        ->required()
        ->group("Program");
    BoardOptions board_options;
    add_board_options(app, board_options);
    FrontendOptions frontend;
    add_frontend_options(app, frontend);
    AutomationOptions automation;
    add_automation_options(app, automation);
    std::string gdb_value;
    bool gdb_default = false, gdb_hold = false;
    app.add_option("--gdb", gdb_value, "A GDB remote stub, listening on loopback unless HOST is given\n"
                                       "Not when grading.")
        ->type_name("tcp:[HOST]:PORT")
        ->group("Debugging");
    app.add_flag("-s", gdb_default, "The same as --gdb tcp::1234\nNot when grading.")->group("Debugging");
    app.add_flag("-S", gdb_hold, "Hold the board before its first instruction until gdb says continue\n"
                                 "With --gdb or -s.")
        ->group("Debugging");
    WebOptions web_options;
    add_web_options(app, web_options);
    if (const std::string split = split_duration(argc, argv); !split.empty()) {
        std::fprintf(stderr, "exboard: %s\n", split.c_str());
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "exboard: %s (exboard --help lists the options)\n", e.what());
        return EXIT_USAGE;
    }

    std::optional<GdbAddress> gdb_address;
    try {
        if (!gdb_value.empty()) gdb_address = parse_gdb_address(gdb_value);
        else if (gdb_default) gdb_address = parse_gdb_address("tcp::1234");
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    if (gdb_hold && !gdb_address) {
        std::fprintf(stderr, "exboard: -S holds the board for gdb; it needs --gdb or -s\n");
        return EXIT_USAGE;
    }

    BoardConfig config;
    config.time.cpu_ips = static_cast<std::uint64_t>(board_options.cpu_mips * 1e6 + 0.5);
    config.time.tick_hz = board_options.tick_hz;
    config.time.uart_clock_hz = board_options.uart_clock;
    config.max_quantum = board_options.max_slice;
    config.preempt_seed = board_options.preempt_seed;
    config.tick_jitter = board_options.tick_jitter;
    config.fast_forward = !board_options.no_fast_forward;
    if (config.time.tick_hz >= config.time.cpu_ips) {
        std::fprintf(stderr, "exboard: --tick-hz %u is not below the instruction rate\n", config.time.tick_hz);
        return EXIT_USAGE;
    }
    // From here on SIGHUP, SIGINT, SIGPIPE and SIGTERM end the run in order: every loop looks
    // between slices, closes the run (terminal, line, files) and comes back here to end by it.
    process_signals::defer_ending_signals();

    // Grading forks a process for each program: it starts here, before anything has started a thread.
    if (programs.size() > 1) return grade(app, programs, config, board_options, automation);
    const std::string& program = programs.front();
    automation.program = program;
    std::unique_ptr<Board> loaded;
    try {
        loaded = load_board(program, config, board_options);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    Board& board = *loaded;

    // The teaching monitor, and the GDB stub when asked for (listening before anything runs,
    // so a port in use ends exboard at once).
    AddressView view;
    view.segment_base = static_cast<std::uint32_t>(board.psp_segment()) << 4;
    Monitor monitor(board, view);
    std::unique_ptr<GdbServer> gdb;
    if (gdb_address) {
        try {
            gdb = std::make_unique<GdbServer>(board, view, monitor, *gdb_address,
                                              [](const std::string& m) { std::fprintf(stderr, "exboard: %s\n", m.c_str()); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exboard: %s\n", e.what());
            return EXIT_USAGE;
        }
        // The hint names the ELF twin the board read its symbols from; without one, gdb has
        // addresses and disassembly only.
        const std::string elf = board_options.elf.empty() ? default_elf(program) : board_options.elf;
        const std::string how = board.symbols() && !elf.empty()
                                    ? "gdb -x scripts/exam.gdb " + elf
                                    : "gdb -x scripts/exam.gdb, with no ELF file: " + program +
                                          " has no ELF twin beside it (--elf names one), so gdb has addresses "
                                          "and disassembly only, no symbols or source lines";
        std::fprintf(stderr, "exboard: gdb can attach at %s (%s)%s\n", gdb->address().c_str(), how.c_str(),
                     gdb_hold ? "; the board is held until gdb says continue" : "");
        if (gdb_hold) {
            DebugStop start;
            start.why = DebugStop::Why::Start;
            board.hold(start);
        }
    }
    frontend.monitor = [&monitor](const std::string& line) { return monitor.run(line); };

    // A scripted run rides along the front end's run, whatever its line and input; its
    // time-out bounds a piped run instead of the wait for a quiet line.
    const bool scripted = automation_requested(automation);
    if (scripted && app.count("--idle-exit") > 0) {
        std::fprintf(stderr, "exboard: --idle-exit is for a plain piped run; with --timeout, --expect-text or "
                             "--scenario the time-out ends the run\n");
        return EXIT_USAGE;
    }

    // The page is one more view of the run, whichever loop drives it.
    std::unique_ptr<WebView> web;
    if (!web_options.listen.empty()) {
        // Scripted or not, a piped run goes at the host's speed and a session at the clock's.
        const bool paced = !(frontend.serial.kind == SerialSpec::Kind::Stdio && !isatty(0));
        try {
            const std::string elf = board_options.elf.empty() ? default_elf(program) : board_options.elf;
            web = std::make_unique<WebView>(board, web_options, program, elf, paced);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exboard: %s\n", e.what());
            return EXIT_USAGE;
        }
        std::fprintf(stderr, "exboard: the board's page is at %s\n", web->url().c_str());
        if (web->wake_fd() >= 0) frontend.wake_fds.push_back(web->wake_fd());
    }
    auto end_web = [&web] {
        if (!web) return;
        const std::string missed = web->finish();
        if (!missed.empty()) std::fprintf(stderr, "%s\n", missed.c_str());
    };


    // Any run may leave logs, a trace and a waveform behind.
    std::shared_ptr<Recorders> recorders;
    try {
        recorders = Recorders::attach(board, automation);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    int status = scripted ? run_scripted(board, frontend, automation) : run_frontend(board, frontend);
    end_web();
    try {
        recorders->finish(board.now());
    } catch (const std::exception& e) {
        // Whatever the run's own status (said above): a file asked for is not whole.
        std::fprintf(stderr, "exboard: %s\n", e.what());
        status = EXIT_USAGE;
    }
    end_by_signal();
    return status;
}
