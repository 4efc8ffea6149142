// Scenario files: YAML, a superset of Wokwi's automation scenarios.
//
//   name: 'ExamSpecial echoes digits raised by 5'   # optional
//   version: 1                                     # required, must be 1
//   author: 'someone'                              # optional
//   steps:                                         # required, not empty
//     - wait-serial: "라인의 처음에 'q'를"           # text, or {text, timeout, regex}
//     - write-serial: '0123\n'                     # text with \n \r \t \0 \\ \xNN escapes,
//                                                  # a list of bytes, or {value|text, char-delay}
//     - write-serial: {port: 1, text: 'abc'}       # on SIO1's line; wait-serial takes port too
//     - delay: 51 ticks                            # ns us ms s m ticks insns
//     - name: 'LED lit'                            # any step may carry a name for messages
//       expect-pin: {part-id: led, value: 1}       # checks now; `name`/`pin` optional: A or P3.6
//     - wait-pin: {part-id: led, value: 0, timeout: 2s}
//     - expect-toggles: 1                          # or {count: N} or {min: A, max: B}
//     - expect-console: 'ABC'                      # text, or {text, regex}
//     - expect-uart: 'abc\r\n'
//     - expect-exit: 0                             # or null (any status) or {status, timeout}
//     - wait-irq: 4                                # or {irq, event, count, timeout}; event:
//                                                  # raised, acknowledged (default) or handled
//     - expect-irq: {irq: 4, event: raised}        # or the IRQ alone; {count: N} or {min, max}
//     - expect-eoi: 4                              # or {irq, count | min/max}
//     - wait-port-write: {port: 0x3F8, value: 0x41, timeout: 1s}   # value optional
//     - expect-port-write: {port: 0xF862, count: 2}                # count or min/max
//     - expect-check: eoi-missing                  # or {check: NAME, since: start}
//     - expect-no-checks:                          # or {since: start}
//     - wait-serial: 'got: hello'                  # with two boards on a cable (--board2),
//       board: 2                                   # a step may be about the second (default 1)
//     - name: 'echo'                               # any step may carry points and be hidden
//       points: 5
//       hidden: true
//       wait-serial: 'A'
//
// Matching. The terminal's bytes form one stream, and each other serial port's another (a step
// with `port: 1` is about SIO1's; without, about SIO0's). wait-serial searches it from a cursor that
// starts at the first byte and moves past each match; it waits (up to its timeout, else the
// run's time-out) until the text has arrived. expect-console and expect-uart each keep their
// own cursor over the bytes that came that way (through NUVEK's console service, or written
// to the UART by the program itself) and check without waiting. A regex (ECMAScript) matches
// at the earliest byte at which it can, so "A+" matches one 'A'; '^' anchors it at the
// cursor, so '^\r\nExam2' also says that nothing came in between. It is matched as the bytes
// arrive, each byte once (automation/byte_regex.h), so back-references and lookahead are
// refused, and so is a pattern whose repetitions would make more than 100,000 steps.
//
// Texts are written in UTF-8 and matched or typed as the line's EUC-KR. In YAML, prefer
// single quotes for escapes: in double quotes YAML reads "\xB0" itself as the character U+00B0.
//
// expect-toggles counts the LED's changes since the previous expect-toggles step (or since the
// scenario began); it then starts counting afresh. {min: 0} therefore only restarts the count.
// wait-serial, wait-pin and expect-exit wait without a limit of their own unless given a
// timeout; the run's --timeout bounds them all (a time-out, exit 42, rather than a failure).
// write-serial queues its bytes and goes on at once; they go out at line rate while the next
// steps run. With char-delay, one byte starts every char-delay (never faster than the line).
// expect-exit waits for the program to end (up to its timeout) and checks the status if given.
//
// What happened inside. IRQ n is the controller's input n (0 to 7: the timer is 0, the UART
// 4). It is raised when its request line rises, acknowledged when the CPU takes the
// interrupt, handled when the CPU takes it into the program's own code (its vector no longer
// the one NUVEK set: a program reading the keyboard through DOS has its IRQ 4 acknowledged
// but not handled), and it gets its EOI when an end-of-interrupt command ends its service in
// the controller. wait-irq and expect-irq count one IRQ's events of one kind since the previous
// step about that IRQ and kind (or since the scenario began); expect-eoi counts its EOIs the
// same way. An expect- step checks the count (at least 1 unless told) and starts afresh; a
// wait- step waits until `count` more (1 unless told) have happened and takes just those, so
// that the next step counts the rest. wait-port-write and expect-port-write do the same for
// the program's writes to a port, of one value if given (kept apart for each port and value).
// What NUVEK's console service writes to the UART on the program's behalf is not counted;
// NUVEK's resident interrupt handlers run as guest code, and their writes are.
//
// What the checks found (checks/checks.h: the mistakes the board names as the program runs).
// expect-no-checks passes when no check has reported since the previous expect-no-checks or
// expect-check step (or since the scenario began); expect-check: NAME when the check NAME
// has, one of those `exboard --checks-off` lists in its error. Either then starts afresh,
// so that `expect-check: eoi-missing` followed by `expect-no-checks` says that nothing else
// came after it. `since: start` looks from the scenario's beginning instead. A failure quotes
// the reports. The checks follow --checks and --checks-off: a step about a check that is
// switched off fails, saying so, rather than pass on a check that never looks.
//
// Grading. `points: N` is what passing a step is worth; a program's score is the sum of the
// points of the steps it passed (those after the one that failed are not reached). A step
// with `hidden: true` is kept from the student: the progress lines and the failure report
// call it only a hidden check; the grading table and the JUnit report say which step it was
// and why it failed.
//
// Limits, far above what a course needs, so that no file can make loading slow or large:
// SCENARIO_MAX_BYTES of file, SCENARIO_MAX_STEPS steps, SCENARIO_MAX_TEXT bytes in one text or
// write, SCENARIO_MAX_DEPTH levels of nesting and SCENARIO_MAX_VALUES YAML values in all.
// YAML aliases (*name) are refused: write each step out. Anchors (&name) alone do nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "automation/inside_counts.h"
#include "automation/matcher.h"
#include "automation/session.h"
#include "machine/vtime.h"

namespace exboard {

struct ScenarioError : std::runtime_error { using std::runtime_error::runtime_error; };

constexpr std::size_t SCENARIO_MAX_BYTES = 4 << 20;
constexpr std::size_t SCENARIO_MAX_STEPS = 10'000;
constexpr std::size_t SCENARIO_MAX_TEXT = 1 << 20;
constexpr std::size_t SCENARIO_MAX_DEPTH = 16;
constexpr std::size_t SCENARIO_MAX_VALUES = 150'000;
constexpr unsigned SCENARIO_MAX_BOARDS = 2;

enum class StepKind {
    Delay, WaitSerial, WriteSerial, ExpectPin, WaitPin, ExpectToggles, ExpectUart, ExpectConsole, ExpectExit,
    WaitIrq, ExpectIrq, ExpectEoi, WaitPortWrite, ExpectPortWrite, ExpectNoChecks, ExpectCheck
};
const char* step_keyword(StepKind kind);
// The steps that `board: 2` may send to the second board: those about a board's line, its LED
// and its program's end (the counts of what happened inside are the first board's).
bool step_names_a_board(StepKind kind);

struct Step {
    StepKind kind = StepKind::Delay;
    std::string name;                   // the step's own label, if it has one
    int line = 0;                       // where it is in the file (1-based)
    std::string detail;                 // what it does, briefly, for messages: "\"Exam2\"", "51 ticks"
    vtime duration = 0;                 // delay
    std::optional<TextPattern> text;    // wait-serial, expect-uart, expect-console
    vtime timeout = VTIME_NEVER;        // wait-serial, wait-pin, expect-exit: the longest wait
    std::string bytes;                  // write-serial
    vtime char_delay = 0;               // write-serial: start-to-start spacing; 0 = line rate
    unsigned serial_port = 0;           // wait-serial, write-serial: the board's port (0 is SIO0)
    bool value = false;                 // expect-pin, wait-pin: the LED lit
    unsigned min_toggles = 0, max_toggles = 0;   // expect-toggles
    std::optional<int> exit_status;     // expect-exit
    int irq = -1;                       // wait-irq, expect-irq, expect-eoi
    IrqEvent irq_event = IrqEvent::Acknowledged;
    std::uint16_t port = 0;             // wait-port-write, expect-port-write
    std::optional<std::uint32_t> port_value;   // none: any value
    // wait-irq, wait-port-write: how many to wait for (min_count); expect-irq, expect-eoi,
    // expect-port-write: the range expected.
    std::uint64_t min_count = 1, max_count = ~std::uint64_t{0};
    std::string check;                  // expect-check: the check's name
    bool since_start = false;           // expect-no-checks, expect-check: look from the scenario's start
    unsigned points = 0;                // what passing it is worth, in a grade
    bool hidden = false;                // a student's report says only that a hidden check failed
    unsigned board = 1;                 // the board it is about: 1, or 2 for the second (--board2)
};

struct Scenario {
    std::string file;
    std::string name, author;
    int version = 1;
    std::vector<Step> steps;
};

// Reads and checks a scenario. Durations are turned into instructions with `time`. Anything
// wrong (a YAML error, an unknown key, a bad value, a missing field) throws ScenarioError
// "FILE:LINE: message" and nothing is run.
Scenario load_scenario(const std::string& path, const TimeConfig& time);
Scenario parse_scenario(const std::string& yaml, const std::string& file_name, const TimeConfig& time);

// "step 3 of 9 'name' (wait-serial \"Exam2\", file.yaml:12)"
std::string describe_step(const Scenario& scenario, std::size_t index);
// What the student is told of a step: for a hidden one, "step 3 of 9 (a hidden check)".
std::string describe_step_publicly(const Scenario& scenario, std::size_t index);

// Runs a scenario's steps in order on a target, stopping at the first that fails. It never
// runs the target: advance() goes through the steps until one waits (the board is then to run
// until waiting() holds or its time is up) or the scenario is decided.
class ScenarioRunner {
public:
    // `status` (may be null) gets one line per step done. `second` is the second board of a
    // lab, for the steps with board: 2 (std::invalid_argument when there are such steps and
    // no second board).
    ScenarioRunner(Target& target, const Scenario& scenario, Driver& driver, std::ostream* status,
                   Target* second = nullptr);
    // The scenario's outcome once it is decided; nothing while a step waits.
    std::optional<Outcome> advance();
    // The wait under way, after advance() has returned nothing.
    const Wait& waiting() const { return pending_->wait; }
    std::size_t steps_done() const { return done_; }

private:
    // A step that waits: what for, and what to make of how the wait ended.
    struct Pending {
        Wait wait;
        std::function<Outcome(Driver::Stop)> finish;
    };
    // A step is done at once (its outcome) or waits.
    using Started = std::variant<Outcome, Pending>;
    Started start_step(const Step& step, const std::string& where);
    // One for each kind of step.
    Started delay(const Step& step, const std::string& where);
    Started wait_serial(const Step& step, const std::string& where);
    Started write_serial(const Step& step, const std::string& where);
    Started expect_pin(const Step& step, const std::string& where);
    Started wait_pin(const Step& step, const std::string& where);
    Started expect_toggles(const Step& step, const std::string& where);
    Started expect_stream(const Step& step, const std::string& where);
    Started expect_exit(const Step& step, const std::string& where);

    Outcome pass(const std::string& where, vtime when) const;
    Outcome fail(const std::string& where, const std::string& reason) const;
    // A stop that ends the run whatever the step was doing, said for the step.
    Outcome stopped(const std::string& where, Driver::Stop stop) const;
    Outcome stopped(const Step& step, const std::string& where, Driver::Stop stop) const;
    // A step that waited in vain says where the program was when the wait ended.
    std::string cpu_was(const Step& step) const;
    // The steps about what happened inside, one each.
    Started wait_irq(const Step& step, const std::string& where);
    Started expect_irq(const Step& step, const std::string& where);
    Started expect_eoi(const Step& step, const std::string& where);
    Started wait_port_write(const Step& step, const std::string& where);
    Started expect_port_write(const Step& step, const std::string& where);
    // Where a count stood at the previous step about it, and what it has been since then.
    std::uint64_t& irq_mark(const Step& step) { return irq_marks_[{step.irq, static_cast<int>(step.irq_event)}]; }
    std::uint64_t& port_mark(const Step& step) { return port_marks_[{step.port, step.port_value}]; }
    std::string irq_since(const Step& step) const;
    std::string port_since(const Step& step) const;
    void moved_irq_mark(const Step& step, const std::string& where) { irq_since_[{step.irq, static_cast<int>(step.irq_event)}] = where; }
    void moved_port_mark(const Step& step, const std::string& where) { port_since_[{step.port, step.port_value}] = where; }
    // An IRQ's counts, and a port's writes, since the scenario began, for the messages.
    std::string irq_totals(int irq);
    InsideCounts::PortWrites port_totals(std::uint16_t port);
    // The steps about what the checks found, and where their counts stood at the previous one.
    Started expect_no_checks(const Step& step, const std::string& where);
    Started expect_check(const Step& step, const std::string& where);
    struct ChecksMark {
        std::uint64_t all = 0;
        std::map<std::string, std::uint64_t> by_name;
        std::string since = "since the scenario began";
    };
    ChecksMark checks_mark() const;
    // The mark a step counts from, and the reports made since it (those kept), for messages.
    const ChecksMark& checks_from(const Step& step) const { return step.since_start ? checks_start_ : checks_last_; }
    std::string reports_since(const ChecksMark& from) const;
    // A hidden step's failure, as the student is to see it.
    void hide(Outcome& outcome, const std::string& public_where) const;
    // Every wait takes in what reached the terminal, at each slice boundary, for the matchers
    // the scenario uses: the terminal keeps only its last bytes, and a later step searches
    // from where the previous match of its kind ended.
    void take_in();
    // What a step that failed to find its text says of bytes that were dropped unseen.
    std::string lost_text(const StreamMatcher& m, const Target& target) const;

    // What the runner keeps for each board the steps are about: its matchers and the LED's
    // count, each board's own.
    struct BoardView {
        explicit BoardView(Target* t) : target(t) {}
        Target* target;
        StreamMatcher all, uart{Origin::Program}, console{Origin::Console};
        StreamMatcher sio1;   // wait-serial on SIO1's line
        bool uses_all = false, uses_uart = false, uses_console = false, uses_sio1 = false;
        StreamMatcher& serial(unsigned port) { return port == 0 ? all : sio1; }
        std::size_t toggle_mark = 0;
        std::string toggle_since = "since the scenario began";
    };
    BoardView& view(const Step& step) { return boards_[step.board - 1]; }
    const BoardView& view(const Step& step) const { return boards_[step.board - 1]; }
    // A step about the second board waits only while that board's program runs, and says
    // which board it means.
    bool second(const Step& step) const { return step.board != 1; }
    bool gone(const Step& step) const { return second(step) && view(step).target->state() != RunState::Running; }
    std::string ended(const Step& step, bool first_board) const;

    Target& target_;
    const Scenario& scenario_;
    Driver& driver_;
    std::ostream* status_;
    std::vector<BoardView> boards_;   // board n is boards_[n - 1]
    std::size_t next_ = 0;              // the step to start once none waits
    std::optional<Pending> pending_;    // the step under way, while it waits
    std::size_t done_ = 0;
    std::vector<vtime> ended_;
    std::map<std::pair<int, int>, std::uint64_t> irq_marks_;
    std::map<std::pair<int, int>, std::string> irq_since_;
    std::map<std::pair<std::uint16_t, std::optional<std::uint32_t>>, std::uint64_t> port_marks_;
    std::map<std::pair<std::uint16_t, std::optional<std::uint32_t>>, std::string> port_since_;
    std::uint64_t irq_start_[IRQ_INPUTS][IRQ_EVENT_KINDS] = {};
    std::map<std::uint16_t, std::uint64_t> port_start_;
    ChecksMark checks_start_, checks_last_;
};

}  // namespace exboard
