// The scenario runner and the session, on a scripted stand-in for the board.
#include <gtest/gtest.h>

#include <sstream>

#include "automation/scenario.h"
#include "automation/session.h"
#include "automation_fake_target.h"

namespace exboard {
namespace {

using testing::FakeTarget;

// A little program in the manner of the interrupt experiments: prints a banner, then every
// 5,000 instructions takes the bytes that arrived, echoes them in capitals through the
// console, toggles the LED once per batch, sends a line back on the UART when CR comes, and
// ends (status 0) after a farewell when 'q' comes.
class EchoProgram {
public:
    explicit EchoProgram(FakeTarget& t) : t_(t) {
        t_.print_at(1000, "\r\n\r\nEcho ----- banner\r\n");
        t_.on_input = [this](std::uint8_t b, vtime) { batch_ += static_cast<char>(b); };
        schedule(5000);
    }

private:
    void schedule(vtime when) {
        t_.at(when, [this, when] { poll(when); });
    }
    void poll(vtime now) {
        if (!batch_.empty()) {
            std::string echo;
            bool quit = false;
            for (char c : batch_) {
                if (c == 'q') { quit = true; break; }
                if (c == '\r') {
                    t_.print_at(now + 500, line_ + "\r\n", Origin::Program);
                    line_.clear();
                    continue;
                }
                line_ += c;
                echo += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
            }
            batch_.clear();
            t_.print_at(now, echo);
            lit_ = !lit_;
            t_.led_at(now, lit_);
            if (quit) {
                t_.print_at(now + 1000, "\r\nbye.");
                t_.exit_at(now + 2000, 0);
                return;
            }
        }
        schedule(now + 5000);
    }

    FakeTarget& t_;
    std::string batch_, line_;
    bool lit_ = false;
};

const char* FULL = R"(name: echo
version: 1
steps:
  - wait-serial: 'banner'
  - write-serial: 'ab'
  - wait-serial: 'AB'
  - expect-toggles: 1
  - expect-pin: {part-id: led, value: 1}
  - write-serial: 'cd\r'
  - wait-serial: "cd\r\n"
  - expect-console: 'CD'
  - expect-uart: 'cd\r\n'
  - expect-toggles: 1
  - wait-pin: {part-id: led, value: 0, timeout: 10ms}
  - write-serial: q
  - wait-serial: 'bye.'
  - expect-exit: 0
)";

Outcome run(FakeTarget& t, const std::string& yaml, vtime timeout = 1'000'000, TextWatcher* texts = nullptr,
            std::ostream* status = nullptr) {
    static std::vector<std::unique_ptr<Scenario>> keep;   // outcomes refer to nothing in it, but be safe
    keep.push_back(std::make_unique<Scenario>(parse_scenario(yaml, "t.yaml", t.time())));
    SessionConfig c;
    c.timeout = timeout;
    c.scenario = keep.back().get();
    c.texts = texts;
    return run_session(t, c, status);
}

class RunnerSlices : public ::testing::TestWithParam<vtime> {};

// Whether the board runs in tiny slices or in slices longer than the whole exchange (so that
// several lines arrive between two looks), the same scenario passes with the same bytes.
TEST_P(RunnerSlices, WholeExchangePasses) {
    FakeTarget t(GetParam());
    EchoProgram program(t);
    std::ostringstream status;
    const Outcome o = run(t, FULL, 1'000'000, nullptr, &status);
    EXPECT_EQ(o.verdict, Verdict::Pass) << o.where << ": " << o.reason;
    EXPECT_EQ(t.state(), RunState::Exited);
    EXPECT_NE(t.text().find("ABCD"), std::string::npos);
    std::string typed;
    for (auto& [when, b] : t.typed) typed += static_cast<char>(b);
    EXPECT_EQ(typed, "abcd\rq");
    EXPECT_NE(status.str().find("step 14 of 14 (expect-exit status 0, t.yaml:17): ok"), std::string::npos) << status.str();
    EXPECT_NE(status.str().find("pass: scenario 'echo' completed (14 steps)"), std::string::npos) << status.str();
}

INSTANTIATE_TEST_SUITE_P(Slices, RunnerSlices, ::testing::Values(1, 7, 1000, 4999, 100'000));

TEST(Runner, WrongExpectationNamesTheStepAndWhatWasSeen) {
    FakeTarget t;
    EchoProgram program(t);
    const Outcome o = run(t, "version: 1\nsteps:\n  - wait-serial: 'Echo'\n  - wait-serial: {text: 'XYZ', timeout: 20ms}\n");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_EQ(exit_code(o, 42), 1);
    EXPECT_EQ(o.where, "step 2 of 2 (wait-serial \"XYZ\", t.yaml:4)");
    EXPECT_NE(o.reason.find("\"XYZ\" was not received within 20ms"), std::string::npos) << o.reason;
    EXPECT_NE(o.reason.find("received since the previous match: \" ----- banner\\r\\n\""), std::string::npos) << o.reason;

    std::ostringstream err;
    report_failure(err, o, t);
    const std::string r = err.str();
    EXPECT_NE(r.find("exboard: failed in step 2 of 2 (wait-serial \"XYZ\", t.yaml:4)"), std::string::npos) << r;
    EXPECT_NE(r.find("virtual time: 0.02"), std::string::npos) << r;
    EXPECT_NE(r.find("last lines received:\n  | \n  | \n  | Echo ----- banner\n"), std::string::npos) << r;
}

TEST(Runner, StepTimeoutIsCountedFromTheStepsStart) {
    FakeTarget t(1);
    EchoProgram program(t);
    const Outcome o = run(t, "version: 1\nsteps:\n  - delay: 3ms\n  - wait-serial: {text: 'never', timeout: 2ms}\n");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_EQ(o.when, 5000u);
}

TEST(Runner, GlobalTimeOut) {
    FakeTarget t;
    EchoProgram program(t);
    const Outcome o = run(t, "version: 1\nsteps:\n  - wait-serial: 'never'\n", 50'000);
    EXPECT_EQ(o.verdict, Verdict::Timeout);
    EXPECT_EQ(exit_code(o, 42), 42);
    EXPECT_EQ(exit_code(o, 7), 7);
    EXPECT_EQ(o.when, 50'000u);
    EXPECT_NE(o.reason.find("time-out: 50ms of virtual time passed while waiting for \"never\""), std::string::npos)
        << o.reason;
    EXPECT_NE(o.where.find("step 1 of 1"), std::string::npos);
}

TEST(Runner, GuestFault) {
    FakeTarget t;
    EchoProgram program(t);
    t.fault_at(3000, "invalid opcode");
    const Outcome o = run(t, "version: 1\nsteps:\n  - delay: 1s\n");
    EXPECT_EQ(o.verdict, Verdict::Fault);
    EXPECT_EQ(exit_code(o, 42), 3);
    EXPECT_NE(o.reason.find("guest fault: invalid opcode at 0F00:0123"), std::string::npos) << o.reason;
}

TEST(Runner, ForbiddenTextFailsAtOnce) {
    FakeTarget t;
    EchoProgram program(t);
    t.print_at(3000, "ERR 7");
    TextWatcher texts;
    texts.forbid("ERR", "ERR");
    const Outcome o = run(t, "version: 1\nsteps:\n  - delay: 1s\n", 2'000'000, &texts);
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_EQ(o.when, 3020u);   // when its last byte came, not when the run noticed
    EXPECT_NE(o.reason.find("forbidden text \"ERR\" received"), std::string::npos) << o.reason;
    EXPECT_LT(t.now(), 10'000u);
}

TEST(Runner, ProgramEndingWhileWaitingFails) {
    FakeTarget t;
    t.exit_at(2000, 0);
    const Outcome o = run(t, "version: 1\nsteps:\n  - wait-serial: 'never'\n");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.reason.find("the program ended (exit status 0) before \"never\" was received"), std::string::npos)
        << o.reason;
}

TEST(Runner, DelayEndsWithTheProgramAndExitIsChecked) {
    FakeTarget t;
    t.exit_at(2000, 3);
    EXPECT_EQ(run(t, "version: 1\nsteps:\n  - delay: 1s\n  - expect-exit:\n").verdict, Verdict::Pass);
    FakeTarget t2;
    t2.exit_at(2000, 3);
    const Outcome o = run(t2, "version: 1\nsteps:\n  - delay: 1s\n  - expect-exit: 0\n");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.reason.find("the program ended (exit status 3), expected exit status 0"), std::string::npos) << o.reason;
}

TEST(Runner, ExpectExitWaitsOnlyAsLongAsItsTimeout) {
    FakeTarget t;
    t.exit_at(500'000, 0);
    const Outcome o = run(t, "version: 1\nsteps:\n  - expect-exit: {timeout: 10ms}\n");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.reason.find("still running after 10ms"), std::string::npos) << o.reason;
    FakeTarget t2;
    t2.exit_at(500'000, 0);
    EXPECT_EQ(run(t2, "version: 1\nsteps:\n  - expect-exit: {status: 0, timeout: 1s}\n").verdict, Verdict::Pass);
    EXPECT_EQ(t2.now(), 500'000u);
}

TEST(Runner, TogglesAreCountedSinceThePreviousCheck) {
    FakeTarget t;
    t.led_at(1000, true);
    t.led_at(2000, false);
    t.led_at(12000, true);
    const Outcome o = run(t, R"(version: 1
steps:
  - delay: 10ms
  - expect-toggles: 2
  - delay: 10ms
  - expect-toggles: 2
)");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.where.find("step 4 of 4"), std::string::npos);
    EXPECT_NE(o.reason.find("the LED changed 1 time since step 2 of 4 (expect-toggles 2, t.yaml:4), expected 2"),
              std::string::npos)
        << o.reason;

    FakeTarget t2;
    t2.led_at(1000, true);
    t2.led_at(2000, false);
    t2.led_at(12000, true);
    const Outcome o2 = run(t2, R"(version: 1
steps:
  - delay: 5ms
  - expect-toggles: {min: 0}
  - delay: 10ms
  - expect-toggles: {min: 1, max: 1}
)");
    EXPECT_EQ(o2.verdict, Verdict::Pass) << o2.reason;
}

TEST(Runner, PinChecksAndWaits) {
    FakeTarget t;
    t.led_at(5000, true);
    const Outcome o = run(t, R"(version: 1
steps:
  - expect-pin: {part-id: led, value: 0}
  - wait-pin: {part-id: led, value: 1}
  - expect-pin: {part-id: led, name: A, value: 1}
  - wait-pin: {part-id: led, value: 0, timeout: 1ms}
)");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.where.find("step 4 of 4"), std::string::npos);
    EXPECT_NE(o.reason.find("the LED stayed lit (1) for 1ms, expected dark (0)"), std::string::npos) << o.reason;
}

TEST(Runner, OriginChecksNameThePath) {
    FakeTarget t;
    t.print_at(1000, "ABC", Origin::Console);
    t.print_at(2000, "abc\r\n", Origin::Program);
    const Outcome o = run(t, R"(version: 1
steps:
  - wait-serial: "abc\r\n"
  - expect-uart: 'abc'
  - expect-console: 'ABC'
  - expect-console: 'abc'
)");
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.where.find("step 4 of 4"), std::string::npos);
    EXPECT_NE(o.reason.find("\"abc\" has not arrived through the console service since the previous expect-console"),
              std::string::npos)
        << o.reason;
}

TEST(Runner, WriteSerialAtLineRateOrWithCharDelay) {
    FakeTarget t;
    t.frame = 100;
    ASSERT_EQ(run(t, "version: 1\nsteps:\n  - write-serial: 'ab'\n  - delay: 10ms\n").verdict, Verdict::Pass);
    ASSERT_EQ(t.typed.size(), 2u);
    EXPECT_EQ(t.typed[0].first, 100u);
    EXPECT_EQ(t.typed[1].first, 200u);

    FakeTarget t2;
    t2.frame = 100;
    ASSERT_EQ(run(t2, "version: 1\nsteps:\n  - write-serial: {value: [120, 121, 122], char-delay: 1ms}\n  - delay: 10ms\n")
                  .verdict,
              Verdict::Pass);
    ASSERT_EQ(t2.typed.size(), 3u);
    EXPECT_EQ(t2.typed[0].first, 100u);
    EXPECT_EQ(t2.typed[1].first, 1100u);
    EXPECT_EQ(t2.typed[2].first, 2100u);
    EXPECT_EQ(t2.typed[2].second, 'z');
}

// A device's interrupt, as the board reports it: the request rises, the CPU takes it (into
// the program's handler or NUVEK's) and the handler's EOI ends its service.
void interrupt_at(FakeTarget& t, vtime when, int irq, bool into_program, bool eoi = true) {
    t.irq_at(when, irq, IrqEvent::Raised);
    t.irq_at(when + 10, irq, into_program ? IrqEvent::Handled : IrqEvent::Acknowledged);
    if (eoi) t.irq_at(when + 300, irq, IrqEvent::Eoi);
}

// Each IRQ's events of each kind are counted apart, since the previous step about them: a
// wait takes just the ones it waited for, an expectation all there were.
TEST(Runner, IrqStepsCountSinceThePreviousStepAboutTheSameIrqAndKind) {
    FakeTarget t(100);
    interrupt_at(t, 1000, 4, true);
    interrupt_at(t, 2000, 4, true);
    interrupt_at(t, 2500, 0, false);
    interrupt_at(t, 3000, 4, false, false);   // NUVEK's handler, no EOI
    const Outcome o = run(t, R"(version: 1
steps:
  - wait-irq: {irq: 4, count: 2}
  - expect-eoi: {irq: 4, count: 1}
  - delay: 5000 insns
  - expect-irq: {irq: 4, count: 1}
  - expect-irq: {irq: 4, event: raised, count: 3}
  - expect-irq: {irq: 4, event: handled, count: 2}
  - expect-irq: {irq: 0, count: 1}
  - expect-eoi: 4
  - expect-eoi: {irq: 0, count: 1}
  - expect-irq: {irq: 4, max: 0}
  - wait-irq: {irq: 0, event: raised}
)");
    EXPECT_EQ(o.verdict, Verdict::Pass) << o.where << ": " << o.reason;
}

struct IrqFailure {
    const char* what;
    const char* steps;
    const char* reason;   // part of it
};

class RunnerIrqFailure : public ::testing::TestWithParam<IrqFailure> {};

// What a failed step about interrupts says: the count it found since when, what it expected,
// and the whole chain of the IRQ since the scenario began.
TEST_P(RunnerIrqFailure, SaysWhatWasCountedAndTheChain) {
    FakeTarget t(100);
    interrupt_at(t, 1000, 4, false, false);   // raised, taken by NUVEK, no EOI
    interrupt_at(t, 1500, 4, true);
    t.port_write_at(500, 0x3F8, 'x', Origin::Console);
    t.port_write_at(1200, 0x3F8, 0x41);
    t.port_write_at(1300, 0x3F8, 0x42);
    t.port_write_at(1400, 0x20, 0x20);
    const IrqFailure& c = GetParam();
    const Outcome o = run(t, std::string("version: 1\nsteps:\n  - delay: 2000 insns\n") + c.steps);
    EXPECT_EQ(o.verdict, Verdict::Fail) << c.what;
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << c.what << ": " << o.reason;
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerIrqFailure, ::testing::Values(
    IrqFailure{"not handled often enough", "  - expect-irq: {irq: 4, event: handled, min: 2}\n",
               "IRQ 4 was taken into the program's own handler once since the scenario began, expected at least "
               "2 times (since the scenario began IRQ 4 was raised 2 times, acknowledged by the CPU 2 times (into "
               "the program's own handler once) and ended by an EOI once)"},
    IrqFailure{"one too many", "  - expect-irq: {irq: 4, max: 1}\n",
               "IRQ 4 was acknowledged by the CPU 2 times since the scenario began, expected at most once"},
    IrqFailure{"counted since the step before", "  - expect-irq: 4\n  - expect-irq: 4\n",
               "0 times since step 2 of 3 (expect-irq IRQ 4 acknowledged: at least 1, t.yaml:4)"},
    IrqFailure{"no EOI", "  - expect-eoi: {irq: 4, count: 2}\n",
               "an EOI ended IRQ 4's service once since the scenario began, expected 2 times"},
    IrqFailure{"an IRQ that never came", "  - wait-irq: {irq: 3, timeout: 1ms}\n",
               "no IRQ 3 acknowledged by the CPU within 1ms (0 of 1 since the scenario began; since the "
               "scenario began IRQ 3 was raised 0 times"},
    IrqFailure{"a value never written", "  - expect-port-write: {port: 0x3F8, value: 0x0D}\n",
               "0x0D was written to port 0x03F8 0 times since the scenario began, expected at least once (the "
               "program wrote to it 2 times since the scenario began, last 0x42)"},
    IrqFailure{"the console's writes are not the program's", "  - expect-port-write: {port: 0x3F8, value: 0x78}\n",
               "0x78 was written to port 0x03F8 0 times"},
    IrqFailure{"too many writes", "  - expect-port-write: {port: 0x3F8, max: 1}\n",
               "the program wrote to port 0x03F8 2 times since the scenario began, expected at most once"},
    IrqFailure{"a port never written", "  - wait-port-write: {port: 0x21, timeout: 1ms}\n",
               "no write to port 0x0021 within 1ms (0 of 1 since the scenario began; the program has not "
               "written to it since the scenario began)"},
    IrqFailure{"a wait takes only what it waited for",
               "  - wait-port-write: {port: 0x20, value: 0x20}\n  - wait-port-write: {port: 0x20, value: 0x20, timeout: 1ms}\n",
               "no write of 0x20 to port 0x0020 within 1ms (0 of 1 since step 2 of 3"}),
    [](const auto& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Port writes are waited for as they happen and counted for each port and value apart.
TEST(Runner, PortWritesAreWaitedForAndCountedForEachValue) {
    FakeTarget t(100);
    t.port_write_at(500, 0x3F8, 'x', Origin::Console);
    t.port_write_at(1000, 0x3F8, 0x41);
    t.port_write_at(2000, 0x3F8, 0x42);
    t.port_write_at(3000, 0x3F8, 0x41);
    t.port_write_at(3500, 0x3F9, 0x41);
    const Outcome o = run(t, R"(version: 1
steps:
  - wait-port-write: {port: 0x3F8, value: 0x42}
  - expect-port-write: {port: 0x3F8, value: 0x41, count: 1}
  - wait-port-write: {port: 0x3F9, timeout: 5000 insns}
  - expect-port-write: {port: 0x3F8, count: 3}
  - expect-port-write: {port: 0x3F8, value: 0x41, count: 1}
  - expect-port-write: {port: 0x3F8, value: 0x78, count: 0}
)");
    EXPECT_EQ(o.verdict, Verdict::Pass) << o.where << ": " << o.reason;
    ASSERT_EQ(o.steps_ended.size(), 6u);
    EXPECT_EQ(o.steps_ended[0], 2000u);
    EXPECT_EQ(o.steps_ended[2], 3500u);
}

// A hidden step that fails tells the student only that a hidden check failed; which step
// and why go with the outcome for the teacher. Passing, its progress line names nothing.
TEST(Runner, AHiddenStepTellsTheStudentOnlyThatItFailed) {
    FakeTarget t(100);
    interrupt_at(t, 1000, 4, false);
    std::ostringstream status;
    const Outcome o = run(t, R"(version: 1
steps:
  - hidden: true
    wait-irq: 4
  - name: 'its own handler'
    hidden: true
    expect-irq: {irq: 4, event: handled}
)", 1'000'000, nullptr, &status);
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_EQ(o.where, "step 2 of 2 (a hidden check)");
    EXPECT_EQ(o.reason, "a hidden check failed");
    EXPECT_EQ(o.hidden_where, "step 2 of 2 'its own handler' (expect-irq IRQ 4 handled: at least 1, t.yaml:5)");
    EXPECT_NE(o.hidden_reason.find("IRQ 4 was taken into the program's own handler 0 times"), std::string::npos)
        << o.hidden_reason;
    EXPECT_NE(status.str().find("[exboard] step 1 of 2 (a hidden check): ok at "), std::string::npos) << status.str();
    EXPECT_EQ(status.str().find("wait-irq"), std::string::npos) << status.str();

    // A time-out in a hidden step keeps its verdict but not what it waited for.
    FakeTarget slow(100);
    const Outcome late = run(slow, "version: 1\nsteps:\n  - hidden: true\n    wait-serial: 'secret'\n", 5000);
    EXPECT_EQ(late.verdict, Verdict::Timeout);
    EXPECT_EQ(late.reason, "time-out during a hidden check");
    EXPECT_NE(late.hidden_reason.find("secret"), std::string::npos) << late.hidden_reason;
    EXPECT_EQ(late.where.find("secret"), std::string::npos) << late.where;

    // A forbidden text that comes during a hidden step is the run's own check: said as it is.
    FakeTarget rude(100);
    rude.print_at(1000, "oops");
    TextWatcher texts;
    texts.forbid("oops", "oops");
    const Outcome forbidden = run(rude, "version: 1\nsteps:\n  - hidden: true\n    wait-serial: 'secret'\n", 1'000'000, &texts);
    EXPECT_EQ(forbidden.verdict, Verdict::Fail);
    EXPECT_EQ(forbidden.reason, "forbidden text \"oops\" received");
    EXPECT_EQ(forbidden.where, "step 1 of 1 (a hidden check)");
}

TEST(Session, ExpectedTextsAlone) {
    FakeTarget t;
    EchoProgram program(t);
    TextWatcher texts;
    texts.expect("banner", "banner");
    texts.expect("Echo", "Echo");
    SessionConfig c;
    c.timeout = 1'000'000;
    c.texts = &texts;
    std::ostringstream status;
    const Outcome o = run_session(t, c, &status);
    EXPECT_EQ(o.verdict, Verdict::Pass);
    EXPECT_LT(t.now(), 5000u);   // stops as soon as both are in
    // Listed in the order they arrived.
    EXPECT_LT(status.str().find("\"Echo\""), status.str().find("\"banner\""));
}

TEST(Session, ExpectedTextMissingAtTheEnd) {
    FakeTarget t;
    t.print_at(100, "hello");
    t.exit_at(1000, 0);
    TextWatcher texts;
    texts.expect("hello", "hello");
    texts.expect("world", "world");
    SessionConfig c;
    c.timeout = 1'000'000;
    c.texts = &texts;
    const Outcome o = run_session(t, c, nullptr);
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_EQ(o.where, "the wait for --expect-text");
    EXPECT_NE(o.reason.find("the program ended (exit status 0) before \"world\" arrived"), std::string::npos) << o.reason;
}

TEST(Session, WithNothingToWaitForRunsToTheEnd) {
    struct Case {
        int status;
        Verdict verdict;
    };
    for (const Case c : {Case{0, Verdict::Pass}, Case{5, Verdict::Fail}}) {
        FakeTarget t;
        t.exit_at(7000, c.status);
        SessionConfig config;
        config.timeout = 1'000'000;
        const Outcome o = run_session(t, config, nullptr);
        EXPECT_EQ(o.verdict, c.verdict) << c.status;
        EXPECT_EQ(o.when, 7000u);
    }
    FakeTarget t;
    SessionConfig config;
    config.timeout = 20'000;
    EXPECT_EQ(run_session(t, config, nullptr).verdict, Verdict::Timeout);
}

TEST(Session, QuietPrintsNothingButAFailureIsStillReported) {
    FakeTarget t;
    EchoProgram program(t);
    const Outcome o = run(t, "version: 1\nsteps:\n  - wait-serial: 'banner'\n", 1'000'000, nullptr, nullptr);
    EXPECT_EQ(o.verdict, Verdict::Pass);
    std::ostringstream err;
    FakeTarget t2;
    const Outcome bad = run(t2, "version: 1\nsteps:\n  - wait-serial: {text: x, timeout: 1ms}\n");
    report_failure(err, bad, t2);
    EXPECT_NE(err.str().find("nothing was received"), std::string::npos) << err.str();
}


// ---- The session as a state machine, polled between slices it does not choose -------------

// A run loop as a front end has: slices of its own length (`cap`), never past the session's
// deadline, ended early once the session is ready, and a look after each.
Outcome run_polled(FakeTarget& t, Session& s, vtime cap) {
    while (!s.advance()) {
        const vtime now = t.now();
        EXPECT_GT(s.deadline(), now) << "an undecided session has a deadline still to come";
        if (s.deadline() <= now) break;
        t.run_until([&s] { return s.ready(); }, std::min(cap, s.deadline() - now));
    }
    return s.outcome();
}

// Time-outs, delays and matches fall at the same virtual instants however the run that
// carries the session is sliced, and the verdicts are those of run_session.
TEST(PolledSession, InstantsAndVerdictsDoNotDependOnTheSlices) {
    struct Case {
        const char* name;
        std::string yaml;
        vtime timeout;
        Verdict verdict;
        vtime when;                        // of the verdict
        std::vector<vtime> steps_ended;    // those that do not depend on where a slice ended
    };
    const std::vector<Case> cases = {
        {"delays add up", "version: 1\nsteps:\n  - delay: 1ms\n  - delay: 2500 insns\n  - delay: 3ms\n", 1'000'000,
         Verdict::Pass, 6500, {1000, 3500, 6500}},
        {"step time-out", "version: 1\nsteps:\n  - delay: 2ms\n  - wait-serial: {text: 'XYZ', timeout: 20ms}\n", 1'000'000,
         Verdict::Fail, 22'000, {2000}},
        {"run's time-out", "version: 1\nsteps:\n  - delay: 1ms\n  - wait-serial: 'XYZ'\n", 7'777, Verdict::Timeout, 7'777,
         {1000}},
        {"delay past the time-out", "version: 1\nsteps:\n  - delay: 50ms\n", 12'345, Verdict::Timeout, 12'345, {}},
        {"pin never lit", "version: 1\nsteps:\n  - wait-pin: {part-id: led, value: 1, timeout: 3ms}\n", 1'000'000,
         Verdict::Fail, 3000, {}},
    };
    for (const Case& c : cases) {
        const Scenario scenario = parse_scenario(c.yaml, "t.yaml", FakeTarget().time());
        SessionConfig config;
        config.timeout = c.timeout;
        config.scenario = &scenario;
        FakeTarget alone;
        EchoProgram a(alone);
        const Outcome expected = run_session(alone, config, nullptr);
        EXPECT_EQ(expected.verdict, c.verdict) << c.name << ": " << expected.reason;
        EXPECT_EQ(expected.when, c.when) << c.name;
        for (const vtime cap : {vtime{1}, vtime{13}, vtime{2'500}, VTIME_NEVER}) {
            FakeTarget t;
            EchoProgram program(t);
            Session session(t, config, nullptr);
            const Outcome o = run_polled(t, session, cap);
            const std::string what = std::string(c.name) + ", slices of " + std::to_string(cap);
            EXPECT_EQ(o.verdict, expected.verdict) << what;
            EXPECT_EQ(o.where, expected.where) << what;
            EXPECT_EQ(o.reason, expected.reason) << what;
            EXPECT_EQ(o.when, c.when) << what;
            EXPECT_EQ(o.steps_ended, c.steps_ended) << what;
        }
    }
}

// advance() only looks: no virtual time passes in it, and what it then waits for says when
// it must look again (the step's own limit, the run's time-out, whichever comes first) and
// whether the slice under way may end early.
TEST(PolledSession, SaysWhenItMustLookAgainAndNeverRunsTheBoard) {
    const Scenario scenario = parse_scenario(
        "version: 1\nsteps:\n  - delay: 5ms\n  - wait-serial: {text: 'banner', timeout: 2ms}\n"
        "  - write-serial: 'q'\n  - wait-serial: 'bye.'\n  - wait-serial: 'never'\n",
        "t.yaml", FakeTarget().time());
    FakeTarget t;
    t.print_at(5500, "banner");
    t.print_at(6500, "bye.");
    SessionConfig config;
    config.timeout = 40'000;
    config.scenario = &scenario;
    Session s(t, config, nullptr);

    EXPECT_FALSE(s.advance());
    EXPECT_EQ(t.now(), 0u);
    EXPECT_EQ(s.deadline(), 5000u);   // the delay's end
    EXPECT_FALSE(s.ready());
    t.run_until([] { return false; }, 4999);
    EXPECT_FALSE(s.advance());
    EXPECT_EQ(s.deadline(), 5000u);
    t.run_until([] { return false; }, 1);

    EXPECT_FALSE(s.advance());        // the delay is over; wait-serial, 2 ms from now
    EXPECT_EQ(t.now(), 5000u);
    EXPECT_EQ(s.deadline(), 7000u);
    EXPECT_FALSE(s.ready());
    t.run_until([] { return false; }, 1000);   // the banner has come, not yet looked at
    EXPECT_TRUE(s.ready());

    EXPECT_FALSE(s.advance());        // matched; 'q' queued; now waits for 'bye.' under the run's time-out
    EXPECT_EQ(t.now(), 6000u);
    EXPECT_EQ(s.deadline(), 40'000u);
    EXPECT_EQ(t.typed.size(), 0u);    // queued on the line, not yet arrived
    t.run_until([] { return false; }, 1000);
    EXPECT_TRUE(s.ready());
    EXPECT_FALSE(s.advance());        // the last wait
    EXPECT_EQ(s.deadline(), 40'000u);
    t.run_until([] { return false; }, 40'000 - t.now());
    EXPECT_TRUE(s.advance());
    EXPECT_EQ(s.outcome().verdict, Verdict::Timeout);
    EXPECT_EQ(s.outcome().when, 40'000u);
    EXPECT_EQ(s.outcome().where, "step 5 of 5 (wait-serial \"never\", t.yaml:7)");
    EXPECT_TRUE(s.ready());           // decided: nothing more to run for

    // With neither a limit of the step's nor a time-out, a wait has no deadline.
    const Scenario open = parse_scenario("version: 1\nsteps:\n  - wait-serial: 'never'\n", "t.yaml", t.time());
    FakeTarget u;
    SessionConfig unbounded;
    unbounded.scenario = &open;
    Session forever(u, unbounded, nullptr);
    EXPECT_FALSE(forever.advance());
    EXPECT_EQ(forever.deadline(), VTIME_NEVER);
}

// A target that no checks watch: the steps about them fail and say why, rather than pass on
// checks that never looked.
TEST(Runner, StepsAboutTheChecksOnATargetWithoutThemSaySo) {
    for (const char* step : {"expect-no-checks:", "expect-check: eoi-missing"}) {
        FakeTarget t;
        const Outcome o = run(t, std::string("version: 1\nsteps:\n  - delay: 1ms\n  - ") + step + "\n");
        EXPECT_EQ(o.verdict, Verdict::Fail) << step;
        EXPECT_EQ(o.where.rfind("step 2 of 2 (expect-", 0), 0u) << o.where;
        EXPECT_NE(o.reason.find("no checks watch this run"), std::string::npos) << o.reason;
    }
}

}  // namespace
}  // namespace exboard
