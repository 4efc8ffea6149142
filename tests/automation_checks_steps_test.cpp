// The scenario steps about what the checks found, on the board: the receive-interrupt program
// of tests/programs/interrupt_mistakes.asm, correct or making one mistake, is sent two bytes
// and then asked whether the checks reported, from the scenario's start or afresh.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "automation/options.h"
#include "machine/exit_status.h"
#include "board/board.h"
#include "scratch_dir.h"

namespace exboard {
namespace {

constexpr std::uint32_t MISTAKE_BYTE = 0x0800 * 16 + 0x102;

// Two bytes far enough apart for the handler to have taken the first.
const std::string TWO_BYTES = "version: 1\n"
                              "steps:\n"
                              "  - write-serial: 'a'\n"
                              "  - delay: 50ms\n"
                              "  - write-serial: 'b'\n"
                              "  - delay: 50ms\n";

struct ChecksStepCase {
    const char* name;
    std::uint8_t mistake;                    // the program's byte at 102h: 0 is the correct one
    std::string steps;                       // after TWO_BYTES
    std::vector<std::string> options;        // "off" for --checks off, else names switched off
    int status;
    std::vector<std::string> says;           // in the failure report
};

void PrintTo(const ChecksStepCase& c, std::ostream* os) { *os << c.name; }

class ChecksSteps : public ::testing::TestWithParam<ChecksStepCase> {};

TEST_P(ChecksSteps, PassOrFailQuotingTheReports) {
    const ChecksStepCase& c = GetParam();
    testdir::ScratchDir dir("checksteps");
    Board board;
    board.load_program(Board::read_program_file(INTERRUPT_MISTAKES_COM_PATH));
    board.write_memory(MISTAKE_BYTE, {c.mistake});
    AutomationOptions o;
    o.scenario = dir.write("s.yaml", TWO_BYTES + c.steps);
    o.timeout = "5s";
    o.quiet = true;
    for (const std::string& opt : c.options) {
        if (opt == "off") o.checks_mode = "off";
        else o.checks_off.push_back(opt);
    }
    std::ostringstream out, err;
    EXPECT_EQ(run_automation(board, o, out, err), c.status) << err.str();
    for (const std::string& w : c.says) EXPECT_NE(err.str().find(w), std::string::npos) << "no \"" << w << "\" in:\n" << err.str();
    if (c.status == EXIT_PASS) EXPECT_EQ(err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChecksSteps,
    ::testing::Values(
        ChecksStepCase{"NoEoiFailsExpectNoChecks", 1, "  - expect-no-checks:\n", {}, EXIT_FAIL,
                       {"failed in step 5 of 5 (expect-no-checks, ", "the checks made 1 report since the scenario began: "
                        "check eoi-missing at 0800:", "IRQ4 still in service"}},
        ChecksStepCase{"NoEoiPassesExpectCheck", 1, "  - expect-check: eoi-missing\n", {}, EXIT_PASS, {}},
        ChecksStepCase{"CorrectPassesExpectNoChecks", 0, "  - expect-no-checks: {since: start}\n", {}, EXIT_PASS, {}},
        ChecksStepCase{"CorrectFailsExpectCheck", 0, "  - expect-check: eoi-missing\n", {}, EXIT_FAIL,
                       {"(expect-check eoi-missing, ", "check eoi-missing (a hardware interrupt's handler returns while "
                        "its request is still in service, with no EOI) made no report since the scenario began; "
                        "no check did"}},
        ChecksStepCase{"ClobberedRegisterIsQuoted", 2, "  - expect-no-checks:\n", {}, EXIT_FAIL,
                       {"check handler-clobbers at 0800:", "EBX changed"}},
        // Each step starts afresh: nothing came after the report expected ...
        ChecksStepCase{"AfreshAfterTheCheckExpected", 1, "  - expect-check: eoi-missing\n  - expect-no-checks:\n", {},
                       EXIT_PASS, {}},
        // ... unless told to look from the start, or the same report is asked for twice.
        ChecksStepCase{"SinceTheStartSeesItAgain", 1,
                       "  - expect-check: eoi-missing\n  - expect-no-checks: {since: start}\n", {}, EXIT_FAIL,
                       {"step 6 of 6", "the checks made 1 report since the scenario began: check eoi-missing"}},
        ChecksStepCase{"ASecondExpectCheckNeedsASecondReport", 1,
                       "  - expect-check: eoi-missing\n  - expect-check: eoi-missing\n", {}, EXIT_FAIL,
                       {"step 6 of 6", "made no report since step 5 of 6 (expect-check eoi-missing, ", "no check did"}},
        ChecksStepCase{"ACheckSwitchedOff", 1, "  - expect-check: eoi-missing\n", {"eoi-missing"}, EXIT_FAIL,
                       {"check eoi-missing is switched off in this run"}},
        ChecksStepCase{"TheChecksOff", 1, "  - expect-no-checks:\n", {"off"}, EXIT_FAIL,
                       {"the checks are off in this run (--checks off), so none could report"}}),
    [](const ::testing::TestParamInfo<ChecksStepCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace exboard
