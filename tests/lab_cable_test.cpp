// Two boards on one null-modem cable, in one virtual time: the nasm-built cable_talk program on
// both ends (on SIO0, whose line the console shares: see cable_talk_sio0.asm).
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lab/lab.h"
#include "board/board.h"

namespace exboard {
namespace {

// The cable's port on both boards: SIO0 is the one serial unit every board has.
constexpr CablePorts CABLE{SIO0, SIO0};

// mov ax, 4C00h / int 21h: a program that ends at once with status 0.
const std::vector<std::uint8_t> ENDS_AT_ONCE = {0xB8, 0x00, 0x4C, 0xCD, 0x21};

// sti / hlt / jmp back to the hlt: a program asleep but for the tick, that never reads its line.
const std::vector<std::uint8_t> SLEEPS = {0xFB, 0xF4, 0xEB, 0xFD};

std::unique_ptr<Board> board_with(const std::vector<std::uint8_t>& image) {
    auto b = std::make_unique<Board>();
    b->load_com(image);
    return b;
}

std::vector<std::uint8_t> cable_talk() { return Board::read_com_file(CABLE_TALK_SIO0_COM_PATH); }

// What crossed one port's line, in order: each frame's kind, byte, start and end.
struct Frame {
    bool sent;
    std::uint8_t byte;
    vtime start, end;
    bool operator==(const Frame& o) const {
        return std::tie(sent, byte, start, end) == std::tie(o.sent, o.byte, o.start, o.end);
    }
};
std::shared_ptr<std::vector<Frame>> record_line(Board& board) {
    auto frames = std::make_shared<std::vector<Frame>>();
    board.add_probe([frames](const ProbeEvent& e) {
        if (e.kind == ProbeKind::LineTx || e.kind == ProbeKind::LineRx)
            frames->push_back({e.kind == ProbeKind::LineTx, static_cast<std::uint8_t>(e.value), e.start, e.when});
    });
    return frames;
}

struct TwoRuns {
    std::unique_ptr<Board> a, b;
    std::unique_ptr<Lab> lab;
    std::shared_ptr<std::vector<Frame>> a_line, b_line;
};

TwoRuns run_two(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, double seconds) {
    TwoRuns r{board_with(a), board_with(b), nullptr, nullptr, nullptr};
    r.a_line = record_line(*r.a);
    r.b_line = record_line(*r.b);
    r.lab = std::make_unique<Lab>(*r.a, *r.b, CABLE);
    r.lab->run_for(r.a->time().from_seconds(seconds));
    r.lab->run_second_on(r.b->time().from_seconds(1));
    return r;
}

TwoRuns talk(double seconds) { return run_two(cable_talk(), cable_talk(), seconds); }

// The board's side of the lockstep: a board asleep in HLT, which would skip straight to its
// next tick, stops at the horizon for its run hooks each time, and is not quiet meanwhile.
TEST(LabCable, ABoardStopsAtItsHorizonForItsRunHooks) {
    auto b = board_with(SLEEPS);
    b->run_for(1000);
    const vtime tick = b->quiet_until();
    ASSERT_GT(tick, b->now() + 1000) << "asleep until the next tick";
    constexpr vtime STEP = 100;
    vtime mark = b->now(), longest = 0;
    int looks = 0;
    b->set_horizon([&] { return mark + STEP; });
    b->on_run([&] {
        longest = std::max(longest, b->now() - mark);
        mark = b->now();
        ++looks;
    });
    EXPECT_EQ(b->quiet_until(), b->now()) << "not to be left alone: the other board may send";
    b->run_for(10'000);
    EXPECT_EQ(longest, STEP);
    EXPECT_GE(looks, 100);
    b->set_horizon({});
    EXPECT_EQ(b->quiet_until(), tick);
}

// The lab as a course sets it: each board's SIO1 on the cable (the console keeps SIO0), both
// ends the same nasm program polling SIO1 at 9600 bit/s.
TEST(LabCable, TwoBoardsExchangeALineOnTheirSio1AndBothEndWithStatusZero) {
    auto a = board_with(Board::read_com_file(CABLE_TALK_COM_PATH));
    auto b = board_with(Board::read_com_file(CABLE_TALK_COM_PATH));
    ASSERT_EQ(a->serial_ports(), 2u);
    Lab lab(*a, *b, CablePorts{1, 1});
    lab.run_for(a->time().from_seconds(5));
    lab.run_second_on(b->time().from_seconds(1));
    for (Board* x : {a.get(), b.get()}) {
        ASSERT_EQ(x->state(), RunState::Exited) << lab.second_verdict();
        EXPECT_EQ(x->exit_status(), 0);
        EXPECT_NE(x->terminal_text().find("got: hello over the cable\r\n"), std::string::npos) << x->terminal_text();
    }
    EXPECT_TRUE(lab.notes().empty());
}

TEST(LabCable, TwoBoardsExchangeALineAndBothEndWithStatusZero) {
    TwoRuns r = talk(5);
    for (Board* b : {r.a.get(), r.b.get()}) {
        ASSERT_EQ(b->state(), RunState::Exited) << r.lab->second_verdict();
        EXPECT_EQ(b->exit_status(), 0);
        EXPECT_NE(b->terminal_text().find("got: hello over the cable\r\n"), std::string::npos) << b->terminal_text();
    }
    EXPECT_EQ(r.lab->second_verdict(), "exited with status 0");
    EXPECT_TRUE(r.lab->notes().empty());
}

// Each byte one board sends arrives at the other as its stop bit goes out: the same frame, the
// same start and end, on both boards' clocks, whether the receiver polls or sleeps in HLT
// between ticks (which a board run on its own would skip straight over).
TEST(LabCable, EachFrameArrivesWhenItsStopBitIsIn) {
    const std::string greeting = "hello over the cable\r";
    const struct { const char* name; std::vector<std::uint8_t> a, b; bool a_talks, b_talks; } cases[] = {
        {"both talk", cable_talk(), cable_talk(), true, true},
        {"the first sleeps", SLEEPS, cable_talk(), false, true},
        {"the second sleeps", cable_talk(), SLEEPS, true, false},
    };
    for (const auto& c : cases) {
        TwoRuns r = run_two(c.a, c.b, 1);
        const auto check = [&](const std::vector<Frame>& from, const std::vector<Frame>& to) {
            std::vector<Frame> sent, heard;
            for (const Frame& f : from)
                if (f.sent && sent.size() < greeting.size()) sent.push_back(f);
            for (const Frame& f : to)
                if (!f.sent && heard.size() < greeting.size()) heard.push_back({true, f.byte, f.start, f.end});
            ASSERT_EQ(sent.size(), greeting.size()) << c.name;
            EXPECT_EQ(sent.front().byte, static_cast<std::uint8_t>(greeting[0])) << c.name;
            EXPECT_EQ(sent, heard) << c.name;
        };
        if (c.a_talks) check(*r.a_line, *r.b_line);
        if (c.b_talks) check(*r.b_line, *r.a_line);
    }
}

TEST(LabCable, TwoRunsAreTheSameRun) {
    TwoRuns one = talk(5), two = talk(5);
    EXPECT_EQ(*one.a_line, *two.a_line);
    EXPECT_EQ(*one.b_line, *two.b_line);
    EXPECT_EQ(one.a->now(), two.a->now());
    EXPECT_EQ(one.b->now(), two.b->now());
    const auto bytes = [](const Board& b) {
        std::vector<std::pair<vtime, std::uint8_t>> v;
        for (const TerminalByte& t : b.terminal()) v.push_back({t.when, t.byte});
        return v;
    };
    EXPECT_EQ(bytes(*one.a), bytes(*two.a));
    EXPECT_EQ(bytes(*one.b), bytes(*two.b));
}

// One end gone, the other waits in vain and ends by its own time-out: nothing hangs.
TEST(LabCable, ABoardEndingEarlyLeavesTheOtherToEndByItself) {
    {
        auto a = board_with(cable_talk()), b = board_with(ENDS_AT_ONCE);
        Lab lab(*a, *b, CABLE);
        lab.run_for(a->time().from_seconds(30));
        ASSERT_EQ(a->state(), RunState::Exited);
        EXPECT_EQ(a->exit_status(), 1);
        EXPECT_NE(a->terminal_text().find("nothing came"), std::string::npos);
        EXPECT_EQ(lab.second_verdict(), "exited with status 0");
    }
    {
        auto a = board_with(ENDS_AT_ONCE), b = board_with(cable_talk());
        Lab lab(*a, *b, CABLE);
        lab.run_for(a->time().from_seconds(30));
        ASSERT_EQ(a->state(), RunState::Exited);
        EXPECT_FALSE(lab.run_second_on(a->time().from_seconds(1)));
        EXPECT_EQ(lab.second_verdict().rfind("was still running, the CPU at ", 0), 0u) << lab.second_verdict();
        EXPECT_TRUE(lab.run_second_on(a->time().from_seconds(30)));
        EXPECT_EQ(lab.second_verdict(), "exited with status 1");
        EXPECT_NE(b->terminal_text().find("nothing came"), std::string::npos);
    }
}

// Ends set to different rates: the bytes still pass, and the cable says, once each way, that a
// real receiver would have read garbage.
TEST(LabCable, EndsAtDifferentRatesAreSaidOnceEachWay) {
    auto a = board_with(cable_talk()), b = board_with(Board::read_com_file(CABLE_TALK_SIO0_19200_COM_PATH));
    Lab lab(*a, *b, CABLE);
    lab.run_for(a->time().from_seconds(5));
    lab.run_second_on(a->time().from_seconds(1));
    ASSERT_EQ(lab.notes().size(), 2u);
    EXPECT_EQ(lab.notes()[0].find("cable: board "), 0u);
    const std::string slow = "SIO0 sent at 9600 bit/s (divisor 12) while board 2's SIO0 received at 19200 bit/s (divisor 6)";
    const std::string fast = "SIO0 sent at 19200 bit/s (divisor 6) while board 1's SIO0 received at 9600 bit/s (divisor 12)";
    const std::string both = lab.notes()[0] + "\n" + lab.notes()[1];
    EXPECT_NE(both.find("board 1's " + slow), std::string::npos) << both;
    EXPECT_NE(both.find("board 2's " + fast), std::string::npos) << both;
    EXPECT_NE(both.find("a real receiver would have read garbage"), std::string::npos) << both;
}

// A cable on the console's port shares the line with what is typed there: while typed bytes
// hold the line, what a flooding partner sends is lost (and said), not queued without end.
TEST(LabCable, ALineHeldByTypingLosesTheCablesBytesInBoundedMemory) {
    auto a = board_with(SLEEPS), b = board_with(Board::read_com_file(PRINT_FOREVER_COM_PATH));
    auto a_line = record_line(*a);
    Lab lab(*a, *b, CABLE);
    a->type(SIO0, std::string(200, 'x'));
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        lab.run_for(a->time().from_seconds(0.05));
        most = std::max(most, a->typing_queued(SIO0));
    }
    EXPECT_LE(most, 200u);
    ASSERT_EQ(lab.notes().size(), 1u);
    EXPECT_NE(lab.notes()[0].find("board 1's SIO0 had 64 bytes waiting on its line"), std::string::npos) << lab.notes()[0];
    // Once the typing is through, the partner's bytes come again.
    std::size_t heard = 0;
    for (const Frame& f : *a_line) heard += !f.sent;
    EXPECT_GT(heard, 400u);
}

TEST(LabCable, CablePortsAreReadOrRefusedByName) {
    const struct { const char* text; unsigned first, second; } good[] = {
        {"SIO1", 1, 1}, {"sio0", 0, 0}, {"SIO0:SIO1", 0, 1}, {"1:0", 1, 0}};
    for (const auto& c : good) {
        const CablePorts p = parse_cable_ports(c.text);
        EXPECT_EQ(p.first, c.first) << c.text;
        EXPECT_EQ(p.second, c.second) << c.text;
    }
    const struct { const char* text; const char* says; } bad[] = {
        {"", "'' is not a serial port"},
        {"COM1", "'COM1' is not a serial port"},
        {"SIO", "'SIO' is not a serial port"},
        {"SIO0:", "'' is not a serial port"},
        {"SIO0:SIO1:SIO0", "a cable has two ends"},
        {"SIO-1", "'SIO-1' is not a serial port"},
    };
    for (const auto& c : bad) {
        try {
            parse_cable_ports(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const CableError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    auto a = board_with(ENDS_AT_ONCE), b = board_with(ENDS_AT_ONCE);
    try {
        Lab lab(*a, *b, CablePorts{SIO0, 7});
        ADD_FAILURE() << "a cable to SIO7 was made";
    } catch (const CableError& e) {
        EXPECT_NE(std::string(e.what()).find("board 2 has no serial port SIO7 for the cable (it has SIO0"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(Lab(*a, *a, CABLE), CableError);
}

}  // namespace
}  // namespace exboard
