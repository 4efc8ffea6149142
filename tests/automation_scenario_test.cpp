#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "automation/scenario.h"
#include "automation/text.h"

namespace exboard {
namespace {

const char* GOOD = R"(name: 'every step'
version: 1
author: 'the team'
steps:
  - wait-serial: 'ExamSpecial'
  - name: 'the prompt'
    wait-serial: {text: 'q\r\n', timeout: 2s}
  - wait-serial: {text: 'Exam[0-9]', regex: true}
  - write-serial: 'ab\r\x41'
  - write-serial: [97, 0x0D, 255]
  - write-serial: {value: 'q', char-delay: 100ms}
  - delay: 51 ticks
  - expect-pin: {part-id: led, name: A, value: 1}
  - wait-pin: {part-id: led, pin: P3.6, value: 0, timeout: 500ms}
  - expect-toggles: 2
  - expect-toggles: {min: 1, max: 3}
  - expect-toggles: {min: 0}
  - expect-console: '감사'
  - expect-uart: {text: 'abc\r\n'}
  - expect-exit:
  - expect-exit: 0
  - expect-exit: {status: 0, timeout: 1s}
)";

// Texts over several lines, with quotes inside quotes, are still fine.
TEST(ScenarioLoad, QuotedTextsOverSeveralLines) {
    const Scenario sc = parse_scenario("version: 1\nsteps:\n  - wait-serial: 'it''s\n     here'\n"
                                       "  - wait-serial: \"a \\\" b\n     c\"\n  - write-serial: [1,\n 2]\n"
                                       "  - expect-console: '감사'\n",
                                       "ok.yaml", TimeConfig{});
    ASSERT_EQ(sc.steps.size(), 4u);
    EXPECT_EQ(sc.steps[0].text->bytes, "it's here");
    EXPECT_EQ(sc.steps[1].text->bytes, "a \" b c");
    EXPECT_EQ(sc.steps[2].bytes, "\x01\x02");
}

// The serial steps name their port; unnamed, it is SIO0, the terminal's.
TEST(ScenarioLoad, SerialStepsNameTheirPort) {
    const Scenario sc = parse_scenario("version: 1\nsteps:\n  - write-serial: {port: 1, text: 'ab'}\n"
                                       "  - wait-serial: {port: 1, text: 'ab', timeout: 1s}\n"
                                       "  - write-serial: 'c'\n  - wait-serial: {text: 'c', port: 0}\n",
                                       "ports.yaml", TimeConfig{});
    ASSERT_EQ(sc.steps.size(), 4u);
    EXPECT_EQ(sc.steps[0].serial_port, 1u);
    EXPECT_EQ(sc.steps[0].bytes, "ab");
    EXPECT_EQ(sc.steps[1].serial_port, 1u);
    EXPECT_EQ(sc.steps[2].serial_port, 0u);
    EXPECT_EQ(sc.steps[3].serial_port, 0u);
    EXPECT_EQ(describe_step(sc, 1), "step 2 of 4 (wait-serial \"ab\" on SIO1, ports.yaml:4)");
    EXPECT_EQ(describe_step(sc, 3), "step 4 of 4 (wait-serial \"c\", ports.yaml:6)");
}

TEST(ScenarioLoad, ReadsEveryKindOfStep) {
    const TimeConfig tc;
    const Scenario sc = parse_scenario(GOOD, "good.yaml", tc);
    EXPECT_EQ(sc.name, "every step");
    EXPECT_EQ(sc.author, "the team");
    ASSERT_EQ(sc.steps.size(), 17u);
    const auto& s = sc.steps;

    EXPECT_EQ(s[0].kind, StepKind::WaitSerial);
    EXPECT_EQ(s[0].text->bytes, "ExamSpecial");
    EXPECT_EQ(s[0].timeout, VTIME_NEVER);
    EXPECT_EQ(s[0].line, 5);

    EXPECT_EQ(s[1].name, "the prompt");
    EXPECT_EQ(s[1].text->bytes, "q\r\n");
    EXPECT_EQ(s[1].timeout, 10'000'000u);
    EXPECT_EQ(s[1].line, 6);

    EXPECT_TRUE(s[2].text->is_regex);
    EXPECT_EQ(s[3].kind, StepKind::WriteSerial);
    EXPECT_EQ(s[3].bytes, "ab\rA");
    EXPECT_EQ(s[4].bytes, "a\r\xFF");
    EXPECT_EQ(s[5].bytes, "q");
    EXPECT_EQ(s[5].char_delay, 500'000u);
    EXPECT_EQ(s[6].kind, StepKind::Delay);
    EXPECT_EQ(s[6].duration, 51 * tc.tick_period());
    EXPECT_EQ(s[7].kind, StepKind::ExpectPin);
    EXPECT_TRUE(s[7].value);
    EXPECT_EQ(s[8].kind, StepKind::WaitPin);
    EXPECT_FALSE(s[8].value);
    EXPECT_EQ(s[8].timeout, 2'500'000u);
    EXPECT_EQ(s[9].min_toggles, 2u);
    EXPECT_EQ(s[9].max_toggles, 2u);
    EXPECT_EQ(s[10].min_toggles, 1u);
    EXPECT_EQ(s[10].max_toggles, 3u);
    EXPECT_EQ(s[11].min_toggles, 0u);
    EXPECT_EQ(s[11].max_toggles, ~0u);
    EXPECT_EQ(s[12].kind, StepKind::ExpectConsole);
    EXPECT_EQ(s[12].text->bytes, utf8_to_euckr("감사"));
    EXPECT_EQ(s[13].kind, StepKind::ExpectUart);
    EXPECT_FALSE(s[14].exit_status.has_value());
    EXPECT_EQ(s[15].exit_status, 0);
    EXPECT_EQ(s[16].timeout, 5'000'000u);

    EXPECT_EQ(describe_step(sc, 1), "step 2 of 17 'the prompt' (wait-serial \"q\\r\\n\", good.yaml:6)");
    EXPECT_EQ(describe_step(sc, 6), "step 7 of 17 (delay 51 ticks, good.yaml:12)");
}

// The steps about what happened inside, in their short and long forms, and the grading keys.
TEST(ScenarioLoad, ReadsTheStepsAboutWhatHappenedInside) {
    const TimeConfig tc;
    const Scenario sc = parse_scenario("version: 1\nsteps:\n"
                                       "  - wait-irq: 4\n"
                                       "  - wait-irq: {irq: 0, event: raised, count: 3, timeout: 2ms}\n"
                                       "  - expect-irq: 4\n"
                                       "  - expect-irq: {irq: 4, event: handled, count: 0}\n"
                                       "  - expect-eoi: {irq: 4, min: 2, max: 5}\n"
                                       "  - wait-port-write: {port: 0x3F8, value: 0x41, timeout: 1s}\n"
                                       "  - expect-port-write: 0xF862\n"
                                       "  - name: 'by interrupt'\n"
                                       "    points: 7\n"
                                       "    hidden: true\n"
                                       "    expect-port-write: {port: 32, value: 0x1234, max: 1}\n",
                                       "in.yaml", tc);
    ASSERT_EQ(sc.steps.size(), 8u);
    const auto& s = sc.steps;
    EXPECT_EQ(s[0].kind, StepKind::WaitIrq);
    EXPECT_EQ(s[0].irq, 4);
    EXPECT_EQ(s[0].irq_event, IrqEvent::Acknowledged);
    EXPECT_EQ(s[0].min_count, 1u);
    EXPECT_EQ(s[0].timeout, VTIME_NEVER);
    EXPECT_EQ(s[1].irq, 0);
    EXPECT_EQ(s[1].irq_event, IrqEvent::Raised);
    EXPECT_EQ(s[1].min_count, 3u);
    EXPECT_EQ(s[1].timeout, 10'000u);
    EXPECT_EQ(s[2].kind, StepKind::ExpectIrq);
    EXPECT_EQ(s[2].min_count, 1u);
    EXPECT_EQ(s[2].max_count, ~std::uint64_t{0});
    EXPECT_EQ(s[3].irq_event, IrqEvent::Handled);
    EXPECT_EQ(s[3].max_count, 0u);
    EXPECT_EQ(s[4].kind, StepKind::ExpectEoi);
    EXPECT_EQ(s[4].irq_event, IrqEvent::Eoi);
    EXPECT_EQ(s[4].min_count, 2u);
    EXPECT_EQ(s[4].max_count, 5u);
    EXPECT_EQ(s[5].kind, StepKind::WaitPortWrite);
    EXPECT_EQ(s[5].port, 0x3F8);
    EXPECT_EQ(s[5].port_value, 0x41u);
    EXPECT_EQ(s[5].timeout, tc.cpu_ips);
    EXPECT_EQ(s[6].kind, StepKind::ExpectPortWrite);
    EXPECT_EQ(s[6].port, 0xF862);
    EXPECT_FALSE(s[6].port_value);
    EXPECT_EQ(s[7].port, 32);
    EXPECT_EQ(s[7].points, 7u);
    EXPECT_TRUE(s[7].hidden);
    EXPECT_FALSE(s[6].hidden);

    EXPECT_EQ(describe_step(sc, 1), "step 2 of 8 (wait-irq IRQ 0 raised 3 times, in.yaml:4)");
    EXPECT_EQ(describe_step(sc, 3), "step 4 of 8 (expect-irq IRQ 4 handled: 0, in.yaml:6)");
    EXPECT_EQ(describe_step(sc, 4), "step 5 of 8 (expect-eoi IRQ 4: 2 to 5, in.yaml:7)");
    EXPECT_EQ(describe_step(sc, 5), "step 6 of 8 (wait-port-write port 0x03F8 = 0x41, in.yaml:8)");
    EXPECT_EQ(describe_step(sc, 7), "step 8 of 8 'by interrupt' (expect-port-write port 0x0020 = 0x1234: at most 1, in.yaml:10)");
    EXPECT_EQ(describe_step_publicly(sc, 7), "step 8 of 8 (a hidden check)");
    EXPECT_EQ(describe_step_publicly(sc, 5), describe_step(sc, 5));
}

TEST(ScenarioLoad, ReadsTheStepsAboutWhatTheChecksFound) {
    const Scenario sc = parse_scenario("version: 1\nsteps:\n"
                                       "  - expect-no-checks:\n"
                                       "  - expect-no-checks: {since: start}\n"
                                       "  - expect-no-checks: {since: previous-step}\n"
                                       "  - expect-check: eoi-missing\n"
                                       "  - name: 'no overrun'\n"
                                       "    points: 2\n"
                                       "    expect-check: {check: overrun, since: start}\n",
                                       "in.yaml", TimeConfig{});
    ASSERT_EQ(sc.steps.size(), 5u);
    const auto& s = sc.steps;
    EXPECT_EQ(s[0].kind, StepKind::ExpectNoChecks);
    EXPECT_FALSE(s[0].since_start);
    EXPECT_TRUE(s[1].since_start);
    EXPECT_FALSE(s[2].since_start);
    EXPECT_EQ(s[3].kind, StepKind::ExpectCheck);
    EXPECT_EQ(s[3].check, "eoi-missing");
    EXPECT_FALSE(s[3].since_start);
    EXPECT_EQ(s[4].check, "overrun");
    EXPECT_TRUE(s[4].since_start);
    EXPECT_EQ(s[4].points, 2u);
    EXPECT_EQ(describe_step(sc, 0), "step 1 of 5 (expect-no-checks, in.yaml:3)");
    EXPECT_EQ(describe_step(sc, 1), "step 2 of 5 (expect-no-checks since the start, in.yaml:4)");
    EXPECT_EQ(describe_step(sc, 3), "step 4 of 5 (expect-check eoi-missing, in.yaml:6)");
    EXPECT_EQ(describe_step(sc, 4), "step 5 of 5 'no overrun' (expect-check overrun since the start, in.yaml:7)");
}

struct BadScenario {
    const char* what;
    const char* yaml;
    int line;
    const char* message;   // part of it
};

#define HEAD "version: 1\nsteps:\n"
const BadScenario BAD[] = {
    {"empty file", "", 1, "empty"},
    {"not a mapping", "- delay: 1s\n", 1, "mapping"},
    {"no version", "steps:\n  - delay: 1s\n", 1, "version: 1"},
    {"version 2", "version: 2\nsteps:\n  - delay: 1s\n", 1, "unsupported version '2'"},
    {"no steps", "version: 1\nname: x\n", 1, "needs 'steps'"},
    {"steps empty", "version: 1\nsteps: []\n", 2, "empty"},
    {"steps not a list", "version: 1\nsteps: 3\n", 2, "list"},
    {"unknown top-level key", "version: 1\ntimeout: 3s\nsteps:\n  - delay: 1s\n", 2, "unknown key 'timeout'"},
    {"duplicate key", "version: 1\nversion: 1\nsteps:\n  - delay: 1s\n", 2, "duplicate key 'version'"},
    {"yaml syntax", HEAD "  - delay: a: b\n", 3, "illegal map value"},
    {"yaml indentation", HEAD "  - delay: 1s\n - delay: 2s\n", 4, "end of map not found"},
    {"unknown step", HEAD "  - delay: 1s\n  - set-control: {part-id: btn1}\n", 4, "unknown step 'set-control'"},
    {"two actions", HEAD "  - delay: 1s\n    wait-serial: x\n", 4, "found both 'delay' and 'wait-serial'"},
    {"no action", HEAD "  - name: lonely\n", 3, "needs an action"},
    {"step is a scalar", HEAD "  - delay\n", 3, "mapping"},
    {"delay without unit", HEAD "  - delay: 500\n", 3, "a unit is needed"},
    {"delay bad unit", HEAD "  - delay: 5 parsecs\n", 3, "unknown unit \"parsecs\""},
    {"delay empty", HEAD "  - delay:\n", 3, "delay"},
    {"wait-serial unknown key", HEAD "  - wait-serial: {text: a, within: 2s}\n", 3, "unknown key 'within'"},
    {"wait-serial no text", HEAD "  - wait-serial: {timeout: 2s}\n", 3, "needs 'text'"},
    {"wait-serial empty text", HEAD "  - wait-serial: ''\n", 3, "empty"},
    {"wait-serial bad timeout", HEAD "  - wait-serial: {text: a, timeout: soon}\n", 3, "bad duration \"soon\""},
    {"wait-serial bad regex", HEAD "  - wait-serial: {text: 'a(', regex: true}\n", 3, "regular expression"},
    {"wait-serial regex not bool", HEAD "  - wait-serial: {text: a, regex: maybe}\n", 3, "true or false"},
    {"bad escape", HEAD "  - delay: 1s\n  - write-serial: 'a\\q'\n", 4, "unknown escape \\q"},
    {"byte too large", HEAD "  - write-serial: [65, 256]\n", 3, "between 0 and 255"},
    {"byte not a number", HEAD "  - write-serial: [65, x]\n", 3, "whole number"},
    {"byte with a tail", HEAD "  - write-serial: [65, 12abc]\n", 3, "whole number, not '12abc'"},
    {"byte 0x alone", HEAD "  - write-serial: [0x]\n", 3, "whole number"},
    {"byte bad hex", HEAD "  - write-serial: [0xZZ]\n", 3, "whole number"},
    {"byte hex too large", HEAD "  - write-serial: [0x100]\n", 3, "between 0 and 255, not 0x100"},
    {"byte past 64 bits", HEAD "  - write-serial: [99999999999999999999999]\n", 3, "between 0 and 255"},
    {"write-serial both", HEAD "  - write-serial: {value: a, text: b}\n", 3, "not both"},
    {"write-serial bad char-delay", HEAD "  - write-serial: {value: a, char-delay: 5}\n", 3, "a unit is needed"},
    {"write-serial port 2", HEAD "  - write-serial: {port: 2, text: a}\n", 3,
     "write-serial port must be 0 (SIO0) or 1 (SIO1), not '2'"},
    {"wait-serial port by name", HEAD "  - wait-serial: {port: SIO1, text: a}\n", 3,
     "wait-serial port must be 0 (SIO0) or 1 (SIO1), not 'SIO1'"},
    {"expect-console with a port", HEAD "  - expect-console: {port: 1, text: a}\n", 3, "port"},
    {"no EUC-KR form", HEAD "  - write-serial: \"\xF0\x9F\x98\x80\"\n", 3, "has no EUC-KR code"},
    {"pin without part", HEAD "  - expect-pin: {value: 1}\n", 3, "part-id: led"},
    {"unknown part", HEAD "  - expect-pin: {part-id: btn1, value: 1}\n", 3, "unknown part 'btn1'"},
    {"unknown pin", HEAD "  - expect-pin: {part-id: led, pin: C, value: 1}\n", 3, "no pin 'C'"},
    {"pin value 2", HEAD "  - wait-pin: {part-id: led, value: 2}\n", 3, "0 or 1"},
    {"pin without value", HEAD "  - wait-pin: {part-id: led}\n", 3, "needs 'value'"},
    {"expect-pin timeout", HEAD "  - expect-pin: {part-id: led, value: 1, timeout: 1s}\n", 3, "unknown key 'timeout'"},
    {"toggles negative", HEAD "  - expect-toggles: -1\n", 3, "between 0"},
    {"toggles min > max", HEAD "  - expect-toggles: {min: 3, max: 1}\n", 3, "min is larger than max"},
    {"toggles count and min", HEAD "  - expect-toggles: {count: 1, min: 1}\n", 3, "not both"},
    {"exit status text", HEAD "  - expect-exit: zero\n", 3, "whole number"},
    {"exit unknown key", HEAD "  - expect-exit: {code: 0}\n", 3, "unknown key 'code'"},
    {"quote never closed", HEAD "  - wait-serial: 'abc\n  - write-serial: q\n", 3, "closing ' missing"},
    {"quote never closed, no indent", "version: 1\nsteps:\n- wait-serial: 'abc\n- write-serial: q\n", 3,
     "closing ' missing"},
    {"quote open at the end", HEAD "  - delay: 1s\n  - wait-serial: 'abc\n\n", 4, "no closing '"},
    {"double quote never closed", HEAD "  - delay: 1s\n  - wait-serial: \"abc\n", 4, "no closing \""},
    {"quote runs on into the next step", HEAD "  - wait-serial: 'abc\n  - write-serial: q'\n", 3,
     "runs on into line 4"},
    {"error on a later line", HEAD "  - delay: 1s\n  - delay: 2s\n  - delay: 3s\n  - wait-serial: {txt: a}\n", 6,
     "unknown key 'txt'"},
    {"irq missing", HEAD "  - wait-irq: {timeout: 1s}\n", 3, "wait-irq needs 'irq', 0 to 15"},
    {"irq empty", HEAD "  - expect-irq:\n", 3, "expect-irq needs an IRQ, 0 to 15"},
    {"irq past 15", HEAD "  - expect-irq: 16\n", 3, "expect-irq irq must be between 0 and 15, not 16"},
    {"irq negative", HEAD "  - wait-irq: {irq: -1}\n", 3, "between 0 and 15"},
    {"irq by name", HEAD "  - wait-irq: uart\n", 3, "whole number, not 'uart'"},
    {"irq event unknown", HEAD "  - expect-irq: {irq: 4, event: fired}\n", 3,
     "event must be raised, acknowledged or handled, not 'fired'"},
    {"eoi takes no event", HEAD "  - expect-eoi: {irq: 4, event: raised}\n", 3, "unknown key 'event' in expect-eoi"},
    {"expect-irq waits not", HEAD "  - expect-irq: {irq: 4, timeout: 1s}\n", 3, "unknown key 'timeout'"},
    {"wait-irq has no range", HEAD "  - wait-irq: {irq: 4, min: 2}\n", 3, "unknown key 'min' in wait-irq"},
    {"wait-irq for none", HEAD "  - wait-irq: {irq: 4, count: 0}\n", 3, "wait-irq count must be between 1 and"},
    {"irq count and min", HEAD "  - expect-irq: {irq: 4, count: 1, min: 1}\n", 3, "'count' or 'min'/'max', not both"},
    {"eoi min over max", HEAD "  - expect-eoi: {irq: 4, min: 3, max: 1}\n", 3, "expect-eoi: min is larger than max"},
    {"irq bad timeout", HEAD "  - wait-irq: {irq: 4, timeout: 5}\n", 3, "wait-irq timeout: bad duration \"5\": a unit is needed"},
    {"port missing", HEAD "  - wait-port-write: {value: 0x41}\n", 3, "wait-port-write needs 'port'"},
    {"port empty", HEAD "  - expect-port-write:\n", 3, "expect-port-write needs a port"},
    {"port past 16 bits", HEAD "  - expect-port-write: {port: 0x10000}\n", 3, "port must be between 0 and 65535"},
    {"port value past 32 bits", HEAD "  - wait-port-write: {port: 0x3F8, value: 0x100000000}\n", 3,
     "value must be between 0 and 4294967295"},
    {"port value text", HEAD "  - wait-port-write: {port: 0x3F8, value: A}\n", 3, "value must be a whole number"},
    {"port count negative", HEAD "  - expect-port-write: {port: 0x3F8, count: -2}\n", 3, "count must be between 0"},
    {"port unknown key", HEAD "  - expect-port-write: {port: 0x3F8, size: 2}\n", 3, "unknown key 'size'"},
    {"points negative", HEAD "  - points: -1\n    delay: 1s\n", 3, "a step's points must be between 0 and 1000000"},
    {"points a word", HEAD "  - delay: 1s\n    points: many\n", 4, "a step's points must be a whole number"},
    {"hidden not a truth", HEAD "  - hidden: yes\n    delay: 1s\n", 3, "a step's hidden must be true or false"},
    {"points and no action", HEAD "  - points: 3\n", 3, "needs an action"},
    {"check unknown", HEAD "  - expect-check: eoi-late\n", 3, "expect-check: no check is named 'eoi-late' (the checks: eoi-missing,"},
    {"check in a map unknown", HEAD "  - expect-check: {check: EOI-MISSING}\n", 3, "no check is named 'EOI-MISSING'"},
    {"check empty", HEAD "  - expect-check:\n", 3, "expect-check needs a check's name (eoi-missing,"},
    {"check map without name", HEAD "  - expect-check: {since: start}\n", 3, "expect-check needs 'check'"},
    {"check a list", HEAD "  - expect-check: [eoi-missing]\n", 3, "expect-check must be a single value"},
    {"check unknown key", HEAD "  - expect-check: {check: overrun, count: 2}\n", 3,
     "unknown key 'count' in expect-check (expected check, since)"},
    {"no-checks with a value", HEAD "  - expect-no-checks: 0\n", 3,
     "expect-no-checks takes nothing, or {since: start} or {since: previous-step}"},
    {"no-checks unknown key", HEAD "  - expect-no-checks: {check: overrun}\n", 3, "unknown key 'check' in expect-no-checks"},
    {"no-checks since when", HEAD "  - expect-no-checks: {since: yesterday}\n", 3,
     "expect-no-checks since must be start or previous-step, not 'yesterday'"},
    {"check since a list", HEAD "  - expect-check: {check: overrun, since: [start]}\n", 3, "expect-check since must be a single value"},
};
#undef HEAD

class ScenarioBad : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioBad, IsRefusedWithFileAndLine) {
    const BadScenario& c = GetParam();
    try {
        parse_scenario(c.yaml, "bad.yaml", TimeConfig{});
        FAIL() << c.what << ": accepted";
    } catch (const ScenarioError& e) {
        const std::string msg = e.what();
        const std::string where = "bad.yaml:" + std::to_string(c.line) + ": ";
        EXPECT_EQ(msg.rfind(where, 0), 0u) << c.what << ": " << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScenarioBad, ::testing::ValuesIn(BAD), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Files made to hurt the loader: each is refused, at its line, with what was wrong, and
// without being expanded or walked first (a cycle would never end, a bomb would take minutes
// and gigabytes).
struct HostileScenario {
    const char* what;
    std::string (*yaml)();
    int line;
    const char* message;
};

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Nine levels of nine aliases each to the one before: 9^9 steps if expanded.
std::string alias_bomb() {
    std::string s = "version: 1\nsteps:\n  - &a0 {delay: 1ms}\n";
    for (int i = 1; i <= 9; ++i) {
        s += "  - &a" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) s += (j ? ", *a" : "*a") + std::to_string(i - 1);
        s += "]\n";
    }
    return s;
}

const HostileScenario HOSTILE[] = {
    {"cyclic alias", [] { return std::string("version: 1\nsteps: &s [ *s ]\n"); }, 2, "aliases (*name) are not allowed"},
    {"cycle through a mapping", [] { return std::string("version: 1\nsteps:\n  - &m {delay: *m}\n"); }, 3,
     "aliases (*name) are not allowed"},
    {"alias bomb", alias_bomb, 4, "aliases (*name) are not allowed"},
    {"alias of a step", [] { return std::string("version: 1\nsteps:\n  - &d {delay: 1ms}\n  - *d\n"); }, 4,
     "aliases (*name) are not allowed"},
    {"merge key", [] { return std::string("version: 1\nsteps:\n  - &d {delay: 1ms}\n  - {<<: *d}\n"); }, 4,
     "aliases (*name) are not allowed"},
    {"a million steps", [] { return "version: 1\nsteps:\n" + repeat("  - delay: 1ms\n", 1'000'000); }, 1,
     "a scenario has at most 4194304"},
    {"too many steps", [] { return "version: 1\nsteps:\n" + repeat("  - delay: 1ms\n", SCENARIO_MAX_STEPS + 1); },
     static_cast<int>(SCENARIO_MAX_STEPS) + 3, "too many steps: a scenario has at most 10000"},
    {"too many values", [] { return "version: 1\nsteps:\n  - write-serial: [" + repeat("0,", 150'000) + "0]\n"; }, 3,
     "too many values: a scenario holds at most 150000"},
    {"deep flow nesting", [] { return "version: 1\nsteps:\n  - write-serial: " + repeat("[", 5000) + repeat("]", 5000) + "\n"; },
     3, "nested too deeply: a scenario has at most 16 levels"},
    {"deep block nesting",
     [] {
         std::string s = "version: 1\nsteps:\n";
         for (int i = 0; i < 40; ++i) s += std::string(static_cast<std::size_t>(2 * i + 2), ' ') + "- x:\n";
         return s;
     },
     10, "nested too deeply"},
    {"text too long", [] { return "version: 1\nsteps:\n  - wait-serial: '" + repeat("a", SCENARIO_MAX_TEXT + 1) + "'\n"; }, 3,
     "wait-serial: the text is 1048577 bytes long; a text has at most 1048576"},
    {"write too long", [] { return "version: 1\nsteps:\n  - write-serial: '" + repeat("a", SCENARIO_MAX_TEXT + 1) + "'\n"; }, 3,
     "write-serial: the text is 1048577 bytes long"},
};

class ScenarioHostile : public ::testing::TestWithParam<HostileScenario> {};

TEST_P(ScenarioHostile, IsRefusedAtItsLine) {
    const HostileScenario& c = GetParam();
    try {
        parse_scenario(c.yaml(), "hostile.yaml", TimeConfig{});
        FAIL() << c.what << ": accepted";
    } catch (const ScenarioError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("hostile.yaml:" + std::to_string(c.line) + ": ", 0), 0u) << c.what << ": " << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScenarioHostile, ::testing::ValuesIn(HOSTILE), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// An anchor that nothing refers to changes nothing; the limits leave room for a long scenario.
TEST(ScenarioLoad, AnchorsAloneAndLongScenariosAreFine) {
    const Scenario a = parse_scenario("version: 1\nsteps:\n  - &first {delay: 1ms}\n", "a.yaml", TimeConfig{});
    ASSERT_EQ(a.steps.size(), 1u);
    const Scenario b = parse_scenario("version: 1\nsteps:\n" + repeat("  - delay: 1ms\n", SCENARIO_MAX_STEPS), "b.yaml",
                                      TimeConfig{});
    EXPECT_EQ(b.steps.size(), SCENARIO_MAX_STEPS);
    const Scenario c = parse_scenario("version: 1\nsteps:\n  - wait-serial: '" + repeat("a", SCENARIO_MAX_TEXT) + "'\n",
                                      "c.yaml", TimeConfig{});
    EXPECT_EQ(c.steps[0].text->bytes.size(), SCENARIO_MAX_TEXT);
}

// A file larger than a scenario may be is refused by its size, before it is read: here one
// of 6 GB that holds no blocks on the disk.
TEST(ScenarioLoad, AHugeFileIsRefusedByItsSize) {
    const std::string path = ::testing::TempDir() + "automation_scenario_huge.yaml";
    {
        std::ofstream f(path);
        f << "version: 1\nsteps:\n";
    }
    std::error_code ec;
    std::filesystem::resize_file(path, 6ull << 30, ec);
    ASSERT_FALSE(ec) << ec.message();
    try {
        load_scenario(path, TimeConfig{});
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": the scenario is 6442450944 bytes long; a scenario has at most 4194304");
    }
    std::remove(path.c_str());
}

TEST(ScenarioLoad, FromAFile) {
    const std::string path = ::testing::TempDir() + "automation_scenario_test.yaml";
    {
        std::ofstream f(path);
        f << "version: 1\nsteps:\n  - wait-serial: hello\n  - delay: 1s\n";
    }
    const Scenario sc = load_scenario(path, TimeConfig{});
    EXPECT_EQ(sc.file, path);
    ASSERT_EQ(sc.steps.size(), 2u);
    std::remove(path.c_str());
}

TEST(ScenarioLoad, MissingFileAndDirectoryAreNamed) {
    try {
        load_scenario("/nonexistent/run.yaml", TimeConfig{});
        FAIL();
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/run.yaml: cannot open"), std::string::npos) << e.what();
    }
    try {
        load_scenario(::testing::TempDir(), TimeConfig{});
        FAIL();
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("directory"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace exboard
