// Two boards on a cable in a session on a terminal: the user's quit ends the run with the
// session's own status, and the second board is said to have been stopped.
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

}  // namespace
