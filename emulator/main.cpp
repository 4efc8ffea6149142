// exboard: the emulated Intel386 EX board running a DOS program (.COM or .EXE) under NUVEK.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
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
#include "automation/scripted_checks.h"
#include "checks/checks.h"
#include "command/command_line.h"
#include "debug/gdb_server.h"
#include "debug/monitor.h"
#include "frontend/options.h"
#include "frontend/session.h"
#include "board/board.h"
#include "board/symbols.h"
#include "machine/duration.h"
#include "machine/exit_status.h"
#include "machine/process_signals.h"
#include "web/web_view.h"

using namespace exboard;

namespace {

bool is_file(const std::string& path);

// A run that a signal ended has closed in order by now (its files written): exboard ends by
// that signal, as the shell expects.
void end_by_signal() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    process_signals::end_by_deferred();
}

// A scripted run: the front end runs the board with the checks as its hook; the exit status
// is the checks' verdict (2 when the options are bad or the front end could not start: nothing
// ran). Status lines go to stderr in a piped run (unless quiet); a failure is reported there
// once the terminal is given back.
int run_scripted(Board& board, FrontendOptions frontend, const AutomationOptions& o) {
    const bool piped = frontend.serial.kind == SerialSpec::Kind::Stdio && !isatty(0);
    std::unique_ptr<ScriptedChecks> checks;
    try {
        checks = std::make_unique<ScriptedChecks>(board, o, piped && !o.quiet ? &std::cerr : nullptr);
    } catch (const std::invalid_argument& e) {
        std::cerr << "exboard: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    frontend.hook = checks.get();
    const int frontend_status = run_frontend(board, frontend);
    if (!checks->ran()) return frontend_status;   // the line or the terminal could not be set up
    return checks->finish(std::cerr, !piped && !o.quiet);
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
// *symbols_from gets the ELF file the symbols came from, "" when there are none.
std::unique_ptr<Board> load_board(const std::string& program, const BoardConfig& config, const BoardOptions& o,
                                  std::string* symbols_from = nullptr) {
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
    const bool loaded = !elf.empty() && board->load_symbols(elf, &why);
    if (!loaded && !o.elf.empty()) throw std::runtime_error(why);
    if (symbols_from) *symbols_from = loaded ? elf : std::string();
    // Its symbols are read; the reports go without source lines.
    if (loaded && !board->symbols()->lines_error().empty())
        std::fprintf(stderr, "exboard: %s\n", board->symbols()->lines_error().c_str());
    return board;
}

// Several programs: each graded with the same checks, no terminal and no line.
int grade(const CommandLine& line, const BoardConfig& config) {
    const std::vector<std::string>& programs = line.programs;
    const BoardOptions& board_options = line.board;
    const AutomationOptions& automation = line.automation;
    const BoardMaker make = [&](const std::string& program) { return load_board(program, config, board_options); };
    const int status = run_grading(make, programs, config.time, automation, std::cout, std::cerr);
    end_by_signal();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app;
    CommandLine line;
    define_command_line(app, line);
    std::vector<std::string>& programs = line.programs;
    BoardOptions& board_options = line.board;
    FrontendOptions& frontend = line.frontend;
    AutomationOptions& automation = line.automation;
    const std::string& gdb_value = line.gdb_value;
    const bool &gdb_default = line.gdb_default, &gdb_hold = line.gdb_hold;
    const WebOptions& web_options = line.web;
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

    // The options that belong to one run (its line, its terminal, its files) cannot apply to
    // several programs graded: refused before any of them is looked at further.
    if (programs.size() > 1) {
        if (const std::string name = first_not_for_grading(app, line.runs); !name.empty()) {
            std::fprintf(stderr, "exboard: %s is for a single run; it cannot apply to the %zu programs graded\n",
                         name.c_str(), programs.size());
            return EXIT_USAGE;
        }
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
    if (programs.size() > 1) return grade(line, config);
    const std::string& program = programs.front();
    automation.program = program;
    std::unique_ptr<Board> loaded;
    std::string symbols_elf;   // the ELF file the board read its symbols from, "" for none
    try {
        loaded = load_board(program, config, board_options, &symbols_elf);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    Board& board = *loaded;

    // The teaching monitor, and the GDB stub when asked for (listening before anything runs,
    // so a port in use ends exboard at once).
    AddressView view;
    view.segment_base = segment_base(board.program_segment());
    Monitor monitor(board, view);

    // The checks watch the whole run (off: they look for nothing, and why irq still answers).
    // Their reports go to stderr as they come, but in a session on this terminal, whose
    // screen they would break into: there they are listed when it ends (and the monitor's
    // checks lists them meanwhile).
    ChecksMode checks_mode = ChecksMode::Warn;
    try {
        checks_mode = Checks::parse_mode(line.checks_mode);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    Checks checks(board);
    for (const std::string& name : line.checks_off) {
        try {
            checks.disable(name);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "exboard: --checks-off: %s\n", e.what());
            return EXIT_USAGE;
        }
    }
    if (checks_mode == ChecksMode::Off)
        for (const Checks::Info& i : Checks::catalogue()) checks.disable(i.name);
    const bool on_this_terminal = frontend.serial.kind == SerialSpec::Kind::Stdio && isatty(0);
    if (!on_this_terminal)
        checks.on_report([](const CheckReport& r) { std::fprintf(stderr, "exboard: %s\n", r.text().c_str()); });
    monitor.set_checks(&checks);
    frontend.check_count = [&checks] { return checks.count(); };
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
        const std::string how = !symbols_elf.empty()
                                    ? "gdb -x scripts/exam.gdb " + symbols_elf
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
            web = std::make_unique<WebView>(board, web_options, program, symbols_elf, paced);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exboard: %s\n", e.what());
            return EXIT_USAGE;
        }
        web->show_checks(checks);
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
        recorders = Recorders::attach(board, automation, &checks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    int status = scripted ? run_scripted(board, frontend, automation) : run_frontend(board, frontend);
    end_web();
    if (checks.count() > 0) {
        if (on_this_terminal)
            for (const CheckReport& r : checks.reports()) std::fprintf(stderr, "exboard: %s\n", r.text().c_str());
        const unsigned long long n = checks.count();
        std::fprintf(stderr, "exboard: the checks made %llu report%s (--checks-off NAME switches one off)\n", n,
                     n == 1 ? "" : "s");
        if (checks_mode == ChecksMode::Error) {
            std::fprintf(stderr, "exboard: --checks error: the run fails on check %s\n",
                         checks.reports().front().name.c_str());
            if (status == EXIT_PASS) status = EXIT_FAIL;
        }
    }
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
