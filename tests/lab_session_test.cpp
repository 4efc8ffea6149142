// Two boards on a cable in a session on a terminal: the second board's ports are on the screen
// in turn with the first board's, the user's quit ends the run with the session's own status,
// and a second board left running is said to have been stopped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "exboard_child.h"

namespace {

TEST(LabSession, TheQuitKeyEndsBothBoardsWithTheSessionsStatus) {
    char dir[] = "/tmp/exboard-lab-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sleeps = std::string(dir) + "/SLEEPS.COM";
    {
        std::FILE* f = std::fopen(sleeps.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("\xFB\xF4\xEB\xFD", 1, 4, f);   // sti / hlt / jmp to the hlt
        std::fclose(f);
    }
    childtest::Exboard::Setup s;
    s.args = {sleeps, "--board2", sleeps, "--cable", "SIO0"};
    s.input = childtest::Exboard::Input::Terminal;
    childtest::Exboard x(s);
    // The status line shows the session under way: the first board's ticks counting.
    const auto ticks = [&x] {
        const std::string line = x.bottom();
        const auto at = line.find("tick ");
        return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 5);
    };
    ASSERT_TRUE(x.wait_for([&] { return ticks() >= 20; }, "20 ticks on the status line")) << x.bottom();
    x.type("\x01x");
    const int status = x.wait_end();
    std::remove(sleeps.c_str());
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    EXPECT_NE(x.err().find("(" + sleeps + ") was stopped, still running when board 1's run ended (the CPU at "),
              std::string::npos)
        << x.err();
}

// Board 1 echoes on SIO1 (tests/programs/sio1_echo.asm); board 2 relays its console's keys
// to SIO1 and prints what comes back (cable_relay.asm). With board 1's SIO1 on the terminal
// too, the escape key and p go round board 1 SIO0, board 1 SIO1, board 2 SIO0; what each sent
// while not shown is there when it comes round; keys go to the board on the screen.
TEST(LabSession, TheSwitchKeyGoesRoundBothBoardsPortsAndTypesToTheOneShown) {
    childtest::Exboard::Setup s;
    s.args = {SIO1_ECHO_COM_PATH, "--serial", "stdio", "--serial", "stdio", "--board2", CABLE_RELAY_COM_PATH,
              "--checks", "off"};
    s.input = childtest::Exboard::Input::Terminal;
    s.cols = 200;
    childtest::Exboard x(s);
    const auto shows = [&x](const std::string& text) {
        return x.wait_for([&] { return x.screen().text().find(text) != std::string::npos; }, text);
    };
    ASSERT_TRUE(shows("ready\n"));
    // "relay ready" and its CR LF wait for board 2's turn.
    ASSERT_TRUE(x.wait_for_bottom("b1.SIO0 on screen; b1.SIO1 here; b2.SIO0 here, 13 bytes waiting; cable "
                                  "b1.SIO1-b2.SIO1"))
        << x.bottom();
    x.type("\x01p");
    ASSERT_TRUE(shows("ready\n*** board 1 SIO1 on the screen\n"));
    x.type("\x01p");
    ASSERT_TRUE(shows("*** board 1 SIO1 on the screen\n*** board 2 SIO0 on the screen\nrelay ready\n"));
    ASSERT_TRUE(x.wait_for_bottom("b1.SIO0 here; b1.SIO1 here; b2.SIO0 on screen")) << x.bottom();
    // Typed to board 2, over the cable to board 1's echo, and back on board 2's console.
    x.type("hi");
    ASSERT_TRUE(shows("relay ready\nhi"));
    // Board 1's SIO1 sent the echo meanwhile: it waits for its turn.
    ASSERT_TRUE(x.wait_for_bottom("b1.SIO1 here, 2 bytes waiting")) << x.bottom();
    x.type("\x01p\x01p");
    ASSERT_TRUE(shows("relay ready\nhi\n*** board 1 SIO0 on the screen\n*** board 1 SIO1 on the screen\nhi"));
    x.type("\x01p");
    ASSERT_TRUE(shows("*** board 1 SIO1 on the screen\nhi\n*** board 2 SIO0 on the screen\n"));
    // Board 2's 'q' ends board 1's echo, whose 'q' back ends board 2's relay.
    x.type("q");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    const std::string text = x.screen().text();
    EXPECT_NE(text.find("*** board 2 SIO0 on the screen\nq\nrelay done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("*** board 1 SIO0 on the screen\nbye\n"), std::string::npos) << text;
    EXPECT_NE(x.err().find(std::string("board 2 (") + CABLE_RELAY_COM_PATH + ") exited with status 0"),
              std::string::npos)
        << x.err();
    // Shown on the screen as it came, it is not said again at the end.
    EXPECT_EQ(x.err().find("sent on SIO0"), std::string::npos) << x.err();
}

// Board 1's program ends at once; the session goes on with board 2 alone, on the screen, until
// the user quits: the run keeps the session's status, and board 2 is said to have been stopped.
TEST(LabSession, OnceBoardOnesProgramEndsTheSessionGoesOnWithBoardTwo) {
    char dir[] = "/tmp/exboard-lab-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ends = std::string(dir) + "/ENDS.COM";
    {
        std::FILE* f = std::fopen(ends.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("\xB8\x00\x4C\xCD\x21", 1, 5, f);   // mov ax, 4C00h / int 21h
        std::fclose(f);
    }
    childtest::Exboard::Setup s;
    s.args = {ends, "--board2", CABLE_RELAY_COM_PATH, "--checks", "off"};
    s.input = childtest::Exboard::Input::Terminal;
    s.cols = 200;
    childtest::Exboard x(s);
    const auto shows = [&x](const std::string& text) {
        return x.wait_for([&] { return x.screen().text().find(text) != std::string::npos; }, text);
    };
    ASSERT_TRUE(shows("*** board 2 SIO0 on the screen\nrelay ready\n"));
    ASSERT_TRUE(x.wait_for_bottom("b2.SIO0 on screen; cable b1.SIO1-b2.SIO1; b1 exited 0")) << x.bottom();
    // Board 2's clock goes on on the status line.
    const auto ticks = [&x] {
        const std::string line = x.bottom();
        const auto at = line.find("tick ");
        return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 5);
    };
    ASSERT_TRUE(x.wait_for([&] { return ticks() >= 50; }, "50 ticks of board 2 on the status line")) << x.bottom();
    x.type("\x01x");
    const int status = x.wait_end();
    std::remove(ends.c_str());
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    EXPECT_NE(x.err().find(") was stopped, still running when the run was ended, "), std::string::npos) << x.err();
}

}  // namespace
