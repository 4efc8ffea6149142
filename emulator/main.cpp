// exboard: the emulated Intel386 EX board running a DOS program (.COM or .EXE) under NUVEK.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "board/history.h"
#include "command/second_board.h"
#include "debug/gdb_server.h"
#include "debug/monitor.h"
#include "frontend/options.h"
#include "frontend/session.h"
#include "board/board.h"
#include "board/byte_codec.h"
#include "board/replay_file.h"
#include "board/state_file.h"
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
int run_scripted(Board& board, FrontendOptions frontend, const AutomationOptions& o, Checks& watching, Target* second,
                 const std::function<void(const Outcome&)>& verdict = nullptr) {
    const bool piped = frontend.serial.kind == SerialSpec::Kind::Stdio && !isatty(0);
    std::unique_ptr<ScriptedChecks> checks;
    try {
        checks = std::make_unique<ScriptedChecks>(board, o, piped && !o.quiet ? &std::cerr : nullptr, &watching, second);
    } catch (const std::invalid_argument& e) {
        std::cerr << "exboard: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    frontend.hook = checks.get();
    const int frontend_status = run_frontend(board, frontend);
    if (!checks->ran()) return frontend_status;   // the line or the terminal could not be set up
    const int status = checks->finish(std::cerr, !piped && !o.quiet);
    if (verdict) verdict(checks->outcome());
    return status;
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
// *symbols_from gets the ELF file the symbols came from, "" when there are none; *identity
// names the program by its bytes.
std::unique_ptr<Board> load_board(const std::string& program, const BoardConfig& config, const BoardOptions& o,
                                  std::string* symbols_from = nullptr, ProgramIdentity* identity = nullptr) {
    ProgramFile image;
    try {
        image = Board::read_program_file(program);
    } catch (const LoadError& e) {
        throw std::runtime_error(e.what());
    }
    if (identity) *identity = ProgramIdentity::of(program, image.bytes);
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
    AutomationOptions automation = line.automation;
    automation.checks_mode = line.checks_mode;
    automation.checks_off = line.checks_off;
    const BoardMaker make = [&](const std::string& program) { return load_board(program, config, board_options); };
    const int status = run_grading(make, programs, config.time, automation, std::cout, std::cerr);
    end_by_signal();
    return status;
}

// A state file's settings become the board's; an option given that says otherwise is refused,
// naming both. "" when they agree.
std::string state_settings_conflict(const CLI::App& app, const StateSettings& file, const BoardConfig& given,
                                    const std::string& path, const char* what = "a state runs on") {
    struct Setting {
        const char* option;
        std::uint64_t saved, asked;
    };
    const Setting settings[] = {
        {"--cpu-mips", file.time.cpu_ips, given.time.cpu_ips},
        {"--tick-hz", file.time.tick_hz, given.time.tick_hz},
        {"--uart-clock", file.time.uart_clock_hz, given.time.uart_clock_hz},
        {"--max-slice", file.max_quantum, given.max_quantum},
        {"--preempt-seed", file.preempt_seed, given.preempt_seed},
        {"--tick-jitter", file.tick_jitter, given.tick_jitter},
    };
    for (const Setting& s : settings) {
        if (app.count(s.option) == 0 || s.saved == s.asked) continue;
        const bool mips = std::string(s.option) == "--cpu-mips";
        auto value = [&](std::uint64_t v) {
            if (!mips) return std::to_string(v);
            char text[32];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(v) / 1e6);
            return std::string(text);
        };
        return std::string(s.option) + " " + value(s.asked) + " differs from the " + value(s.saved) + " that " + path +
               " was saved with; " + what + " only under its own settings (leave " + s.option + " out)";
    }
    return {};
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
    // The tick is counter 0's square wave: a count of at least 2 of a clock no faster than
    // the instructions.
    if (2ull * config.time.tick_hz > config.time.cpu_ips) {
        std::fprintf(stderr, "exboard: --tick-hz %u is more than half the instruction rate (%llu a second)\n",
                     config.time.tick_hz, static_cast<unsigned long long>(config.time.cpu_ips));
        return EXIT_USAGE;
    }
    // From here on SIGHUP, SIGINT, SIGPIPE and SIGTERM end the run in order: every loop looks
    // between slices, closes the run (terminal, line, files) and comes back here to end by it.
    process_signals::defer_ending_signals();

    // Grading forks a process for each program: it starts here, before anything has started a thread.
    if (programs.size() > 1) return grade(line, config);
    const std::string& program = programs.front();
    automation.program = program;
    // A saved state is read whole and checked before anything runs; its settings are the board's.
    std::optional<StateFile> start_state;
    std::optional<ReplayFile> replay;
    if (!line.state.replay.empty()) {
        if (automation_requested(automation)) {
            std::fprintf(stderr, "exboard: --replay %s holds the board where the run failed; checks (--timeout, "
                                 "--scenario ...) cannot ride along\n", line.state.replay.c_str());
            return EXIT_USAGE;
        }
        if (!line.state.load.empty() || !line.state.replay_file.empty()) {
            std::fprintf(stderr, "exboard: --replay runs a run again from its start; it cannot go with %s\n",
                         line.state.load.empty() ? "--replay-file" : "--load-state");
            return EXIT_USAGE;
        }
        // The file holds one board's run: a second board on its cable would make another run.
        if (!line.second.program.empty()) {
            std::fprintf(stderr, "exboard: --replay %s runs one board's run again; it cannot go with --board2\n",
                         line.state.replay.c_str());
            return EXIT_USAGE;
        }
        try {
            replay = ReplayFile::read(line.state.replay);
        } catch (const ReplayError& e) {
            std::fprintf(stderr, "exboard: --replay %s\n", e.what());
            return EXIT_USAGE;
        }
        if (const std::string why = state_settings_conflict(app, replay->settings, config, line.state.replay,
                                                                 "a run is replayed");
            !why.empty()) {
            std::fprintf(stderr, "exboard: %s\n", why.c_str());
            return EXIT_USAGE;
        }
        replay->settings.apply(config);
    }
    // A state file holds one board: with a second board on the cable it would start, or keep,
    // another run than the one on the cable.
    for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--load-state", &line.state.load},
                                       {"--save-state", &line.state.save}}) {
        if (path->empty() || line.second.program.empty()) continue;
        std::fprintf(stderr, "exboard: %s %s: a state file holds one board's state; it cannot go with --board2\n", option,
                     path->c_str());
        return EXIT_USAGE;
    }
    if (!line.state.load.empty()) {
        try {
            start_state = StateFile::read(line.state.load);
        } catch (const StateFileError& e) {
            std::fprintf(stderr, "exboard: --load-state %s\n", e.what());
            return EXIT_USAGE;
        }
        if (const std::string why = state_settings_conflict(app, start_state->settings, config, line.state.load);
            !why.empty()) {
            std::fprintf(stderr, "exboard: %s\n", why.c_str());
            return EXIT_USAGE;
        }
        start_state->settings.apply(config);
    }
    // A line for SIO1 asks for its wires in the waveform, used or not.
    automation.vcd_sio1 = frontend.sio1.serial.kind != SerialSpec::Kind::None;
    automation.checks_mode = line.checks_mode;
    automation.checks_off = line.checks_off;
    std::unique_ptr<Board> loaded;
    std::string symbols_elf;   // the ELF file the board read its symbols from, "" for none
    ProgramIdentity identity;
    try {
        loaded = load_board(program, config, board_options, &symbols_elf, &identity);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    Board& board = *loaded;
    if (start_state) {
        try {
            apply_state(board, *start_state, identity);
        } catch (const StateFileError& e) {
            std::fprintf(stderr, "exboard: --load-state %s: %s\n", line.state.load.c_str(), e.what());
            return EXIT_USAGE;
        }
        start_state.reset();
    }
    if (replay && !replay->program.same_program(identity)) {
        std::fprintf(stderr, "exboard: --replay %s: it replays %s (%llu bytes), not %s (%llu bytes): their SHA-256 differ\n",
                     line.state.replay.c_str(), codec::printable(replay->program.name).c_str(),
                     static_cast<unsigned long long>(replay->program.size), program.c_str(),
                     static_cast<unsigned long long>(identity.size));
        return EXIT_USAGE;
    }
    if (!line.state.replay_file.empty()) {
        // What the second board was given, and its program, are not in a replay file.
        if (!line.second.program.empty()) {
            std::fprintf(stderr, "exboard: --replay-file %s: a replay file holds one board's run; it cannot go with "
                                 "--board2\n", line.state.replay_file.c_str());
            return EXIT_USAGE;
        }
        try {
            StateFile::check_writable(line.state.replay_file);
        } catch (const StateFileError& e) {
            std::fprintf(stderr, "exboard: --replay-file %s\n", e.what());
            return EXIT_USAGE;
        }
    }
    if (!line.state.save.empty()) {
        try {
            StateFile::check_writable(line.state.save);
        } catch (const StateFileError& e) {
            std::fprintf(stderr, "exboard: --save-state %s\n", e.what());
            return EXIT_USAGE;
        }
    }
    // Saving a state, at the end of the run or from the monitor: "" when it was written.
    auto save_state = [&board, &identity, &config, &line](const std::string& path) -> std::string {
        if (!line.second.program.empty())
            return path + ": a state file holds one board's state, and this run has two on a cable (--board2)";
        try {
            capture_state(board, identity, config).write(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };

    // A second board on the cable, run along with the first in one virtual time.
    std::unique_ptr<SecondBoard> second;
    if (!line.second.program.empty()) {
        BoardOptions second_options = board_options;
        second_options.elf.clear();   // --elf is the first board's; the second's ELF twin is beside it
        std::unique_ptr<Board> loaded2;
        try {
            loaded2 = load_board(line.second.program, config, second_options);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "exboard: --board2: %s\n", e.what());
            return EXIT_USAGE;
        }
        if (frontend.serial.kind == SerialSpec::Kind::Cable) {
            std::fprintf(stderr, "exboard: --serial cable joins the first board's SIO0 and SIO1, and --board2 puts "
                                 "a cable to the second board on one of them; give the board's own ports other lines\n");
            return EXIT_USAGE;
        }
        const bool piped = frontend.serial.kind == SerialSpec::Kind::Stdio && !isatty(0);
        if (piped && app.count("--board2-omap") > 0) {
            std::fprintf(stderr, "exboard: --board2-omap maps keys typed to board 2, and a piped run types standard "
                                 "input on the first board's SIO0 only (run it on a terminal to type to board 2)\n");
            return EXIT_USAGE;
        }
        try {
            second = std::make_unique<SecondBoard>(board, std::move(loaded2), line.second);
        } catch (const CableError& e) {
            std::fprintf(stderr, "exboard: %s\n", e.what());
            return EXIT_USAGE;
        }
        // A session shows the second board's ports that the cable leaves free, each with its
        // own settings, and goes on with it alone for a while once the first board's program
        // has ended (a scripted run's checks end theirs).
        SecondBoardLines& lines2 = frontend.board2;
        lines2.board = &second->board();
        Lab* lab = &second->lab();
        lines2.catch_up = [lab] { lab->catch_up(); };
        lines2.cable_first = lab->ports().first;
        lines2.cable_second = lab->ports().second;
        for (unsigned p = 0; p < FRONTEND_PORTS; ++p)
            lines2.lines[p] = second_board_line(p, frontend, line.second, lab->ports());
        if (!automation_requested(automation))
            lines2.run_on = second->board().time().from_seconds(SecondBoard::RUN_ON_SECONDS);
    }
    SecondBoardLines::Seen seen2;
    frontend.board2.seen = &seen2;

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
    monitor.on_save_state(save_state);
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
        if (gdb_hold && !replay) {   // a replay holds the board where the run failed instead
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
            WebSecondBoard shown2;
            if (second) shown2 = {&second->board(), line.second.program};
            web = std::make_unique<WebView>(board, web_options, program, symbols_elf, paced, shown2);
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


    // Where a person watches (a terminal session, gdb, the page), the board keeps its past.
    std::unique_ptr<BoardHistory> history;
    {
        const bool session = frontend.serial.kind == SerialSpec::Kind::Stdio && isatty(0) && !scripted;
        double seconds = (session || gdb || web) ? 60.0 : 0.0;
        if (!line.history.empty()) {
            try {
                seconds = line.history == "off" ? 0.0 : parse_history_seconds(line.history);
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "exboard: %s\n", e.what());
                return EXIT_USAGE;
            }
        }
        if (seconds > 0) {
            HistoryConfig hc;
            hc.span = board.time().from_seconds(seconds);
            history = std::make_unique<BoardHistory>(board, hc);
            // Two boards on a cable go back together.
            if (second) second->lab().keep_history(*history);
            history->on_notice([](const std::string& m) { std::fprintf(stderr, "exboard: %s\n", m.c_str()); });
            monitor.set_history(history.get());
            if (gdb) gdb->set_history(history.get());
        }
        if (web) web->use_history(history.get());
    }

    // Any run may leave logs, a trace and a waveform behind.
    std::shared_ptr<Recorders> recorders;
    try {
        recorders = Recorders::attach(board, automation, &checks, second ? &second->board() : nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return EXIT_USAGE;
    }
    // What a failed scripted run typed, for its replay file.
    std::unique_ptr<TypedLog> typed;
    if (!line.state.replay_file.empty()) typed = std::make_unique<TypedLog>(board);
    auto write_replay = [&](const Outcome& outcome) {
        if (!typed || outcome.verdict == Verdict::Pass) return;
        ReplayFile r;
        r.program = identity;
        r.settings = StateSettings::of(config);
        r.stop_at = board.now();
        r.failure = outcome.where.empty() ? outcome.reason : outcome.where + ": " + outcome.reason;
        try {
            for (const TypedByte& t : typed->typed())
                if (t.start <= r.stop_at) r.typed.push_back(t);
            r.write(line.state.replay_file);
            std::fprintf(stderr, "exboard: the run up to its failure is in %s (exboard --replay %s %s)\n",
                         line.state.replay_file.c_str(), line.state.replay_file.c_str(), program.c_str());
        } catch (const ReplayError& e) {
            std::fprintf(stderr, "exboard: --replay-file %s\n", e.what());
        }
    };
    int status = 0;
    bool ran = false;
    if (replay) {
        // The keys at their instants, up to where the run failed; then the board is held there
        // for whoever looks: gdb, the page, the terminal's monitor. Without one, the run ends.
        replay->replay(board, identity);
        std::fprintf(stderr, "exboard: replayed %s to %.9f s (%llu instructions), where it failed: %s\n",
                     line.state.replay.c_str(), board.time().to_seconds(board.now()),
                     static_cast<unsigned long long>(board.now()), codec::printable(replay->failure).c_str());
        const bool piped = frontend.serial.kind == SerialSpec::Kind::Stdio && !isatty(0);
        const bool someone_looks = gdb || web || !piped;
        if (someone_looks && board.state() == RunState::Running) {
            board.hold();
        } else {
            ran = true;
        }
    }
    if (!ran)
        status = scripted ? run_scripted(board, frontend, automation, checks, second ? &second->target() : nullptr, write_replay)
                          : run_frontend(board, frontend);
    end_web();
    if (second) {
        std::cout.flush();
        status = second->finish(status, scripted, process_signals::deferred_signal() != 0 || seen2.user_ended,
                                automation.timeout_exit_code, frontend.board2.lines[SIO0], seen2.sio0_shown,
                                std::cerr);
    }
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
    if (!line.state.save.empty()) {
        if (const std::string why = save_state(line.state.save); !why.empty()) {
            std::fprintf(stderr, "exboard: --save-state %s\n", why.c_str());
            status = EXIT_USAGE;
        }
    }
    try {
        // The second board may have run on past the first board's end.
        recorders->finish(second ? std::max(board.now(), second->board().now()) : board.now());
    } catch (const std::exception& e) {
        // Whatever the run's own status (said above): a file asked for is not whole.
        std::fprintf(stderr, "exboard: %s\n", e.what());
        status = EXIT_USAGE;
    }
    end_by_signal();
    return status;
}
