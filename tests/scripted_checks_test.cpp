// A scripted run's checks as the front end's run hook, on the real board running EXAM.COM:
// whoever runs the board, in whatever slices, the checks see and decide the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "automation/options.h"
#include "automation/scripted_checks.h"
#include "board/board.h"
#include "board/run_hook.h"
#include "checks/checks.h"

namespace exboard {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Board> exam_board() {
    auto board = std::make_unique<Board>();
    board->load_com(Board::read_com_file(EXAM_COM_PATH));
    return board;
}

// What the line carried and when: every byte of the terminal's stream with its time.
std::vector<std::pair<vtime, std::uint8_t>> line_of(const Board& board) {
    std::vector<std::pair<vtime, std::uint8_t>> bytes;
    for (const TerminalByte& b : board.terminal()) bytes.emplace_back(b.when, b.byte);
    return bytes;
}

// The front end's part: slices no longer than `cap`, cut to the hook's allowance and ended
// early once it is ready, a poll after each, until it has decided or the program is over.
// Checks that never decide are a failure at 10 minutes of virtual time, past every time-out
// here.
void ride(Board& board, RunHook& hook, vtime cap) {
    const vtime bound = board.time().from_seconds(600);
    while (!hook.decided() && board.state() == RunState::Running) {
        if (board.now() >= bound) {
            ADD_FAILURE() << "the checks did not decide within 600 s of virtual time";
            return;
        }
        const vtime span = std::min({cap, bound - board.now(), hook_allowance(hook, board.now())});
        if (span > 0) board.run_until([&hook] { return hook.ready(); }, span);
        hook.poll();
    }
}

std::vector<std::string> scenario_files() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(TESTS_DIR) / "scenarios"))
        if (e.path().extension() == ".yaml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class RiddenScenario : public ::testing::TestWithParam<std::string> {};

// The checks riding a front end's slices type at the same instants, see the same bytes at the
// same times and pass at the same instant as when they run the board themselves.
TEST_P(RiddenScenario, IsTheRunOfTheChecksAlone) {
    AutomationOptions o;
    o.scenario = GetParam();
    o.timeout = "60s";
    o.quiet = true;

    auto alone = exam_board();
    std::ostringstream out, err;
    ASSERT_EQ(run_automation(*alone, o, out, err), 0) << err.str();

    const vtime ms = alone->time().from_seconds(0.001);
    for (const vtime cap : {ms, 37 * ms, VTIME_NEVER}) {
        auto board = exam_board();
        // The checks of the run, as exboard hands them to a scripted run.
        Checks watching(*board);
        ScriptedChecks checks(*board, o, nullptr, &watching);
        ride(*board, checks, cap);
        ASSERT_TRUE(checks.decided()) << "slices of " << cap;
        std::ostringstream said;
        EXPECT_EQ(checks.finish(said, false), 0) << said.str();
        EXPECT_EQ(board->now(), alone->now()) << "slices of " << cap;
        EXPECT_EQ(line_of(*board), line_of(*alone)) << "slices of " << cap;
    }
}

INSTANTIATE_TEST_SUITE_P(Exam, RiddenScenario, ::testing::ValuesIn(scenario_files()),
                         [](const auto& info) {
                             std::string n = fs::path(info.param).stem().string();
                             std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return n;
                         });

// A time-out falls at its virtual instant, not where a slice of the front end happened to end.
TEST(ScriptedChecks, TheTimeOutFallsAtItsInstant) {
    AutomationOptions o;
    o.timeout = "1234567insns";
    o.expect_text = {"never printed"};
    for (const vtime cap : {vtime{1000}, vtime{999'999}, VTIME_NEVER}) {
        auto board = exam_board();
        ScriptedChecks checks(*board, o, nullptr);
        ride(*board, checks, cap);
        EXPECT_EQ(board->now(), 1'234'567u) << "slices of " << cap;
        std::ostringstream said;
        EXPECT_EQ(checks.finish(said, false), 42);
        EXPECT_NE(said.str().find("exboard: time-out in the wait for --expect-text"), std::string::npos) << said.str();
    }
}

// The user quits (or a signal comes) while a step waits: the verdict names the step and why.
TEST(ScriptedChecks, AnEndFromTheFrontEndIsTheVerdict) {
    const fs::path dir = fs::path(::testing::TempDir()) / "exboard_scripted_checks";
    fs::create_directories(dir);
    const fs::path yaml = dir / "never.yaml";
    std::ofstream(yaml) << "version: 1\nsteps:\n  - wait-serial: 'Exam2'\n  - wait-serial: 'never printed'\n";
    AutomationOptions o;
    o.scenario = yaml.string();
    auto board = exam_board();
    ScriptedChecks checks(*board, o, nullptr);
    const vtime second = board->time().from_seconds(1);
    // ExamSpecial never says Exam2 by itself: a while, then the user quits.
    for (int i = 0; i < 3; ++i) {
        board->run_until([&checks] { return checks.ready(); }, std::min(second, hook_allowance(checks, board->now())));
        checks.poll();
    }
    ASSERT_FALSE(checks.decided());
    ASSERT_EQ(board->state(), RunState::Running);
    checks.ended("the quit key ended the session");
    EXPECT_TRUE(checks.decided());
    EXPECT_TRUE(checks.ran());
    std::ostringstream said;
    EXPECT_EQ(checks.finish(said, false), 1);
    const std::string s = said.str();
    EXPECT_NE(s.find("exboard: interrupted in step 1 of 2 (wait-serial \"Exam2\", " + yaml.string() + ":3)"),
              std::string::npos) << s;
    EXPECT_NE(s.find("the run was ended before its checks were done: the quit key ended the session"), std::string::npos)
        << s;
    fs::remove_all(dir);
}

// Options the checks cannot take are refused, by name, before anything runs.
TEST(ScriptedChecks, BadOptionsAreRefusedBeforeAnythingRuns) {
    struct Case {
        const char* what;
        AutomationOptions options;
        std::string said;
    };
    AutomationOptions junit;
    junit.timeout = "1s";
    junit.junit_file = "/nonexistent-exboard-dir/report.xml";
    AutomationOptions scenario;
    scenario.scenario = "/nonexistent-exboard-dir/s.yaml";
    AutomationOptions timeout;
    timeout.timeout = "soon";
    for (const Case& c : {Case{"junit", junit, "cannot write /nonexistent-exboard-dir/report.xml: No such file or directory"},
                          Case{"scenario", scenario, "/nonexistent-exboard-dir/s.yaml"},
                          Case{"timeout", timeout, "soon"}}) {
        auto board = exam_board();
        try {
            ScriptedChecks checks(*board, c.options, nullptr);
            ADD_FAILURE() << c.what << ": taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_EQ(board->now(), 0u) << c.what;
    }
}

}  // namespace
}  // namespace exboard
