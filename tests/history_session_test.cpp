// The board's history in a terminal session, where it is on by default: the monitor after the
// escape key takes the board back and forward, the status line says where it is, a continue
// from the past runs on to the present and past it, and a key typed in the past starts a new
// future there, said on stderr. Every wait is a bound on an event.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "exboard_child.h"

namespace {

using childtest::Exboard;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The virtual time the status line shows ("| 1.25 s |"), -1 when it shows none.
double seconds_shown(const Exboard& x) {
    const std::string b = x.bottom();
    const auto s = b.find(" s | ");
    if (s == std::string::npos) return -1;
    const auto bar = b.rfind("| ", s);
    return bar == std::string::npos ? -1 : std::atof(b.c_str() + bar + 2);
}

Exboard::Setup session(std::vector<std::string> args) {
    Exboard::Setup s;
    s.args = std::move(args);
    s.args.push_back(EXAM_COM_PATH);
    s.input = Exboard::Input::Terminal;
    s.rows = 40;
    s.cols = 160;
    return s;
}

TEST(HistorySession, TheMonitorTakesTheBoardBackAndForwardAndAKeyInThePastStartsANewFuture) {
    Exboard x(session({}));
    ASSERT_TRUE(x.wait_for([&] { return seconds_shown(x) >= 1.5; }, "a second and a half of the run"));
    x.type("\x01mback 0.5s\r");
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "*** back at "); }, "the monitor's answer"));
    ASSERT_TRUE(x.wait_for_bottom("held in the board's history at "));
    x.type("\x01mforward\r");
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "*** back at the present: "); }, "forward's answer"));
    // Held at the present, then let go: the board runs on.
    x.type("\x01mcontinue\r");
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "*** the board runs on"); }, "continue's answer"));
    // Back again, and a key there: ExamSpecial takes it as it would have then.
    x.type("\x01mback 0.2s\r");
    ASSERT_TRUE(x.wait_for_bottom("held in the board's history at "));
    x.type("q");
    ASSERT_TRUE(x.wait_for_err("history: an input in the past starts a new future at ")) << x.err();
    x.type("\x01mcontinue\r");
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "Exam2"); }, "Exam2's opening after the key"));
    x.type("\x01x");
    const int status = x.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childtest::describe_status(status) << x.err();
}

TEST(HistorySession, WithHistoryOffTheMonitorSaysSo) {
    Exboard x(session({"--history", "off"}));
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "ExamSpecial"); }, "ExamSpecial's opening"));
    x.type("\x01mback 1s\r");
    ASSERT_TRUE(x.wait_for([&] { return has(x.screen().text(), "back needs the board's history (exboard --history 60s, say)"); },
                           "the monitor's refusal"));
    x.type("\x01x");
    x.wait_end();
}

TEST(HistorySession, ABadSpanIsOneLineAndStatus2) {
    for (const char* bad : {"forever", "0s", "0", "2d", "90000s"}) {
        Exboard::Setup s;
        s.args = {"--history", bad, EXAM_COM_PATH};
        Exboard x(s);
        const int status = x.wait_end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << ": " << childtest::describe_status(status);
        EXPECT_TRUE(has(x.err(), std::string("exboard: --history ") + bad + ": ")) << x.err();
        EXPECT_EQ(std::count(x.err().begin(), x.err().end(), '\n'), 1) << x.err();
    }
}

}  // namespace
