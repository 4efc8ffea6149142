// exboard's command line: every option, each declared with the runs it is for (see
// cli/option_runs.h), and the settings they store into.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automation/options.h"
#include "frontend/options.h"
#include "cli/option_runs.h"
#include "web/web_view.h"

namespace CLI {
class App;
}

namespace exboard {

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

// The board's state as a file (board/state_file.h): read before the run starts, written when
// it ends.
struct StateOptions {
    std::string save, load;
    // A failed scripted run written as a replay file (board/replay_file.h), and a run that
    // replays one.
    std::string replay_file, replay;
};

// A second board on a null-modem cable (lab/): its program, and the ports the cable joins as
// given ("" when not: SIO1 on each board that has it, else SIO0).
// Its ports' settings on the terminal: each as the first board's same port has it unless
// --board2-charset, --board2-imap or --board2-omap (first for its SIO0, a second for its SIO1)
// say otherwise.
struct SecondBoardOptions {
    std::string program;
    std::string cable;
    std::optional<Charset> charset[FRONTEND_PORTS];
    std::optional<LineMap> imap[FRONTEND_PORTS], omap[FRONTEND_PORTS];
};

struct CommandLine {
    std::vector<std::string> programs;
    BoardOptions board;
    StateOptions state;
    SecondBoardOptions second;
    FrontendOptions frontend;
    AutomationOptions automation;
    std::string gdb_value;
    bool gdb_default = false, gdb_hold = false;
    std::string history;   // --history: a span, "off", or "" for the default
    WebOptions web;
    // The checks of the program's interrupt and serial code (checks/checks.h).
    std::string checks_mode = "warn";
    std::vector<std::string> checks_off;
    OptionRuns runs;
};

// Lays out `app` (description, help, groups) and defines every option on it, storing into
// `line`, which must outlive the parse.
void define_command_line(CLI::App& app, CommandLine& line);

// Once parsed: the first option given that is not for grading, as messages name it ("--serial");
// "" when there is none. An option whose runs were never declared counts as not for grading.
std::string first_not_for_grading(const CLI::App& app, const OptionRuns& runs);

}  // namespace exboard
