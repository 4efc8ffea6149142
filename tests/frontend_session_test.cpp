// The front end's session: pacing virtual time to the wall clock (on a made-up clock), what the
// status line reads from the board, and piped runs of small programs and of EXAM.COM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "exam_fixture.h"
#include "frontend_programs.h"
#include "frontend/session.h"
#include "board/board.h"

namespace exboard {
namespace {

using namespace std::chrono;
using frontendtest::ECHO_COM;
using frontendtest::FAULT_COM;
using frontendtest::writer_com;
using Clock = Pacer::Clock;

// ---- pacing ---------------------------------------------------------------------------------

constexpr std::uint64_t IPS = 5'000'000;

TEST(Pacer, LetsTheBoardRunAsFarAsTheWallClockHasGone) {
    Pacer p(IPS, 500'000);
    const Clock::time_point t0{};
    p.anchor(1000, t0);
    EXPECT_EQ(p.due(1000, t0), 0u);
    EXPECT_EQ(p.due(1000, t0 + milliseconds(10)), 50'000u);
    EXPECT_EQ(p.due(51'000, t0 + milliseconds(10)), 0u) << "ran ahead of the wall clock";
    EXPECT_EQ(p.due(60'000, t0 + milliseconds(10)), 0u);
    EXPECT_EQ(p.until(61'000, t0 + milliseconds(10)), milliseconds(2));
    EXPECT_EQ(p.until(51'000, t0 + milliseconds(10)), Clock::duration::zero());
}

// A program pausing 51 ticks at 100 Hz waits half a second of wall time, however the loop
// slices it: as the session does, the board runs only what is due, once a step's worth is,
// and the session sleeps until then.
TEST(Pacer, APauseOf51TicksLastsItsHalfSecond) {
    TimeConfig tc;   // 5 MIPS, 100 Hz
    const vtime pause = 51 * tc.tick_period();
    const vtime min_step = tc.from_seconds(0.002);
    for (vtime slice : {vtime{10'000}, vtime{30'000}, vtime{100'000}, vtime{1'000'000}}) {
        Pacer p(tc.cpu_ips, tc.from_seconds(0.1));
        Clock::time_point wall{};
        p.anchor(0, wall);
        vtime v = 0;
        while (v < pause) {
            const vtime due = p.due(v, wall);
            if (due >= min_step) v += std::min(due, slice);   // the board runs
            else wall += p.until(v + min_step, wall);        // the session sleeps
        }
        EXPECT_NEAR(duration<double>(wall - Clock::time_point{}).count(), 0.51, 1e-6) << "slice " << slice;
    }
}

TEST(Pacer, ForgivesADebtBeyondTheLagItAllows) {
    Pacer p(IPS, 500'000);   // 0.1 s
    const Clock::time_point t0{};
    p.anchor(0, t0);
    // Ten seconds later (a stopped process, a slow host): only 0.1 s is made up ...
    EXPECT_EQ(p.due(0, t0 + seconds(10)), 500'000u);
    // ... and from there on the board keeps pace with the clock again.
    EXPECT_EQ(p.due(500'000, t0 + seconds(10)), 0u);
    EXPECT_EQ(p.due(500'000, t0 + seconds(10) + milliseconds(20)), 100'000u);
}

// What the session sleeps, from the board's time, how long it is quiet for and the wall clock.
// Anchored at virtual 0 and wall 0; a step of 2 ms; never more than 50 ms.
TEST(Pacer, SleepsUntilTheNextEventWhileTheBoardWaitsAndAStepWhileItComputes) {
    constexpr vtime STEP = 10'000;
    constexpr auto LONGEST = milliseconds(50);
    struct Case {
        const char* what;
        vtime now, quiet;
        Clock::duration wall, sleep;
    };
    const Case cases[] = {
        {"waiting, the tick 10 ms off", 0, 50'000, {}, milliseconds(10)},
        {"waiting, in step half way to the tick", 25'000, 50'000, milliseconds(5), milliseconds(5)},
        {"waiting, a frame 1.2 ms off", 25'000, 31'000, milliseconds(5), microseconds(1200)},
        {"waiting, the event due already", 0, 20'000, milliseconds(5), Clock::duration::zero()},
        {"waiting, the event due this instant", 0, 25'000, milliseconds(5), Clock::duration::zero()},
        {"waiting, behind but the event not yet due", 10'000, 50'000, milliseconds(5), milliseconds(5)},
        {"waiting, the event further off than the longest sleep", 0, 5'000'000, {}, LONGEST},
        {"waiting, no event at all", 0, VTIME_NEVER, {}, LONGEST},
        {"waiting, no event, late in a long session", 3'600'000'000'000, VTIME_NEVER, hours(200), LONGEST},
        {"computing, in step", 25'000, 25'000, milliseconds(5), milliseconds(2)},
        {"computing, a little behind", 24'000, 24'000, milliseconds(5), microseconds(1800)},
        {"computing, a step behind", 15'000, 15'000, milliseconds(5), Clock::duration::zero()},
        {"computing, far behind", 0, 0, milliseconds(80), Clock::duration::zero()},
    };
    for (const Case& c : cases) {
        Pacer p(IPS, 500'000);
        const Clock::time_point t0{};
        p.anchor(0, t0);
        EXPECT_EQ(p.sleep_for(c.now, c.quiet, STEP, t0 + c.wall, LONGEST), c.sleep) << c.what;
    }
}

// A second of a board that waits for its tick (a 100 Hz square wave: an event every 5 ms)
// with a session that sleeps as told and runs what is due when it wakes: it wakes once an
// event, each time with that event due, and the second takes its second. A board that
// computes throughout wakes once a step.
TEST(Pacer, WakesOnceAnEventWhileTheBoardWaits) {
    TimeConfig tc;   // 5 MIPS
    const vtime step = tc.from_seconds(0.002), edge = tc.tick_period() / 2, second = tc.cpu_ips;
    for (const bool waits : {true, false}) {
        Pacer p(tc.cpu_ips, tc.from_seconds(0.1));
        Clock::time_point wall{};
        p.anchor(0, wall);
        vtime v = 0;
        int wakes = 0;
        while (v < second) {
            const vtime next_edge = (v / edge + 1) * edge;
            wall += p.sleep_for(v, waits ? next_edge : v, step, wall, milliseconds(50));
            ++wakes;
            const vtime due = p.due(v, wall);
            if (waits) ASSERT_GE(v + due, next_edge) << "woken before the event at " << next_edge;
            v += due;
        }
        EXPECT_EQ(wakes, waits ? 200 : 500) << (waits ? "waiting" : "computing");
        EXPECT_NEAR(duration<double>(wall - Clock::time_point{}).count(), 1.0, 1e-6);
    }
}

// On a host too slow for the board's rate (here each instruction takes twice its time), the
// session never sleeps: it runs as fast as it can, and the lag it forgives stays bounded.
TEST(Pacer, ABoardBehindRunsWithoutSleeping) {
    TimeConfig tc;
    tc.cpu_ips = 1'000'000'000;   // --cpu-mips 1000
    const vtime step = tc.from_seconds(0.002), slice = tc.from_seconds(0.020);
    Pacer p(tc.cpu_ips, tc.from_seconds(0.1));
    Clock::time_point wall{};
    p.anchor(0, wall);
    vtime v = 0;
    wall += p.sleep_for(v, v, step, wall, milliseconds(50));   // in step at the start: one step
    for (int i = 0; i < 200; ++i) {
        const vtime ran = std::min(p.due(v, wall), slice);
        ASSERT_GT(ran, 0u) << "the board did not run at " << i;
        v += ran;
        wall += nanoseconds(2 * ran * 1'000'000'000 / tc.cpu_ips);   // the host's time for it
        ASSERT_EQ(p.sleep_for(v, v, step, wall, milliseconds(50)), Clock::duration::zero()) << "slept at " << i;
    }
}

// ---- the status line's view of the board --------------------------------------------------

TEST(BoardStatus, FollowsTheProgramThroughItsExperiments) {
    examtest::ExamBoard exam;
    Board& b = exam.board();
    ASSERT_TRUE(exam.run_until_text(examtest::special_opening()));
    BoardStatus s = read_board_status(b);
    EXPECT_EQ(s.vector_0c, VectorOwner::Nuvek);        // the console's receive handler
    EXPECT_EQ(s.vector_1c, VectorOwner::Program);      // the tick hook
    EXPECT_FALSE(s.irq4_masked);
    EXPECT_EQ(s.ier, 0x01);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_GT(s.ticks, 0u);
    EXPECT_DOUBLE_EQ(s.seconds, b.time().to_seconds(b.now()));

    const std::size_t mark = exam.mark();
    b.type("q");
    ASSERT_TRUE(exam.run_until_text(examtest::exam2_opening(), mark));
    exam.run_ticks(5);
    s = read_board_status(b);
    EXPECT_EQ(s.vector_0c, VectorOwner::Program);      // Exam2's own receive handler
    const bool before = s.led_lit;
    exam.wait_early_in_pause();
    b.type("x");
    exam.run_ticks(examtest::POLL_TICKS + 2);
    EXPECT_NE(read_board_status(b).led_lit, before) << "the LED did not follow the key";
}

// ---- piped runs ---------------------------------------------------------------------------

struct Piped {
    int status = -1;
    std::string out, err;
    std::vector<TerminalByte> terminal;
    RunState state = RunState::NotLoaded;   // the board's, when the run was over
    vtime ended = 0;                        // virtual time then
};

// Reads everything from `fd` until its writer closes it.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

// Runs `image` piped, with standard input fed by `feed` (from another thread) and standard
// output and error collected.
Piped run_piped_com(const std::vector<std::uint8_t>& image, const std::function<void(int)>& feed,
                    FrontendOptions options = {}, const std::function<void(Board&)>& prepare = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    Board board;
    board.load_com(image);
    if (prepare) prepare(board);
    std::thread writer([&] {
        feed(in[1]);
        close(in[1]);
    });
    std::string out_text, err_text;
    std::thread out_reader([&] { out_text = drain(out[0]); });
    std::thread err_reader([&] { err_text = drain(err[0]); });
    Piped r;
    r.status = run_piped(board, options, in[0], out[1], err[1]);
    close(out[1]);
    close(err[1]);
    writer.join();
    out_reader.join();
    err_reader.join();
    close(in[0]);
    close(out[0]);
    close(err[0]);
    r.out = out_text;
    r.err = err_text;
    r.terminal.assign(board.terminal().begin(), board.terminal().end());
    r.state = board.state();
    r.ended = board.now();
    return r;
}

std::function<void(int)> all_at_once(std::string s) {
    return [s](int fd) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); };
}

TEST(Piped, TypesStandardInputAndEndsWithTheProgramsStatus) {
    const Piped r = run_piped_com(ECHO_COM, all_at_once("ab 한글\rq"));
    EXPECT_EQ(r.status, 7);
    // Typed UTF-8 went on the line as EUC-KR, and the echo came back shown as UTF-8.
    EXPECT_EQ(r.out, "ab 한글\rbye가\r\n");
    EXPECT_EQ(r.err, "");
    std::string line;
    for (const TerminalByte& b : r.terminal) line += static_cast<char>(b.byte);
    EXPECT_EQ(line, "ab \xc7\xd1\xb1\xdb\rbye\xb0\xa1\r\n");
}

TEST(Piped, TheSameRunHoweverTheInputArrives) {
    const std::string input = "hello, 보드\rline two\rq";
    const Piped whole = run_piped_com(ECHO_COM, all_at_once(input));
    // One byte per write, from another thread: the session sees the input in pieces of any
    // size and at any moment, and still types it back to back from the start.
    const Piped trickled = run_piped_com(ECHO_COM, [&](int fd) {
        for (char c : input) ASSERT_EQ(write(fd, &c, 1), 1);
    });
    EXPECT_EQ(trickled.status, 7);
    EXPECT_EQ(trickled.out, whole.out);
    ASSERT_EQ(trickled.terminal.size(), whole.terminal.size());
    for (std::size_t i = 0; i < whole.terminal.size(); ++i) {
        EXPECT_EQ(trickled.terminal[i].when, whole.terminal[i].when) << "byte " << i;
        EXPECT_EQ(trickled.terminal[i].byte, whole.terminal[i].byte) << "byte " << i;
    }
}

FrontendOptions with_key_interval(const std::string& interval) {
    FrontendOptions o;
    o.key_interval = interval;
    return o;
}

std::vector<ProbeEvent> frames_typed(const std::string& keys, const FrontendOptions& options, Piped* result) {
    std::vector<ProbeEvent> frames;
    *result = run_piped_com(ECHO_COM, all_at_once(keys), options, [&](Board& b) {
        b.add_probe([&](const ProbeEvent& e) {
            if (e.kind == ProbeKind::LineRx) frames.push_back(e);
        });
    });
    return frames;
}

TEST(Piped, WithNoKeyIntervalKeysAreTypedAtLineRateFromTheStart) {
    Piped r;
    const std::vector<ProbeEvent> frames = frames_typed("abcdefq", with_key_interval("0"), &r);
    EXPECT_EQ(r.status, 7);
    ASSERT_EQ(frames.size(), 7u);
    // The first key starts at once, and each one follows the one before without a gap, one
    // frame long (divisor 13: about 1.13 ms).
    const vtime frame = TimeConfig{}.frame_time(13);
    EXPECT_EQ(frames[0].start, 0u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].value, static_cast<std::uint32_t>("abcdefq"[i]));
        EXPECT_EQ(frames[i].when - frames[i].start, frame) << i;
        if (i > 0) {
            EXPECT_EQ(frames[i].start, frames[i - 1].when) << "gap before key " << i;
        }
    }
}

// The first key too comes an interval after the start, as a person reads the prompt first.
TEST(Piped, KeysAreTypedAKeyIntervalApartByDefault) {
    Piped r;
    const std::vector<ProbeEvent> frames = frames_typed("abcq", FrontendOptions{}, &r);
    EXPECT_EQ(r.status, 7);
    ASSERT_EQ(frames.size(), 4u);
    const vtime interval = TimeConfig{}.from_seconds(2.0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].value, static_cast<std::uint32_t>("abcq"[i]));
        EXPECT_EQ(frames[i].start, (i + 1) * interval) << i;
    }
}

TEST(Piped, AProgramStillWaitingWhenInputHasEndedIsStoppedOnceTheLineIsQuiet) {
    FrontendOptions o;
    o.idle_exit = "3s";
    // 'q' ends ExamSpecial; Exam2 then waits for a 'q' of its own that never comes.
    const Piped r = run_piped_com(Board::read_com_file(EXAM_COM_PATH), all_at_once("ab1\nq"), o);
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.state, RunState::Running);
    EXPECT_NE(r.err.find("standard input has ended"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Exam2 ----- Interrupt 를 사용합니다."), std::string::npos);
    // Stopped 3 s after the last thing on the line (the end of Exam2's opening), not later.
    ASSERT_FALSE(r.terminal.empty());
    const vtime last = r.terminal.back().when;
    EXPECT_GE(r.ended, last + TimeConfig{}.from_seconds(3.0));
    EXPECT_LT(r.ended, last + TimeConfig{}.from_seconds(3.1));
}

TEST(Piped, EverythingSentReachesTheTerminalBeforeTheEnd) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " \xc7\xd1\xb1\xdb\r\n";
    text += "\xb0";   // a lead byte whose trail never comes
    const Piped r = run_piped_com(writer_com(text, 5), all_at_once(""));
    EXPECT_EQ(r.status, 5);
    std::string want;
    for (int i = 0; i < 40; ++i) want += "line " + std::to_string(i) + " 한글\r\n";
    want += REPLACEMENT_CHARACTER;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.terminal.size(), text.size());
}

TEST(Piped, MapsAndRawCharsetApply) {
    FrontendOptions o;
    o.omap = LineMap::parse("crlf");     // Enter typed as CR goes on the line as LF
    o.imap = LineMap::parse("lfcrlf");   // and comes back on the screen as CR LF
    const Piped mapped = run_piped_com(ECHO_COM, all_at_once("a\rq"), o);
    EXPECT_EQ(mapped.out, "a\r\nbye가\r\r\n");

    FrontendOptions raw;
    raw.charset = Charset::Raw;
    const Piped r = run_piped_com(ECHO_COM, all_at_once("\xb0\xa1q"), raw);
    EXPECT_EQ(r.out, "\xb0\xa1" "bye\xb0\xa1\r\n");
}

TEST(Piped, KeysWithoutAnEucKrCodeAreReportedNotTyped) {
    const Piped r = run_piped_com(ECHO_COM, all_at_once("a똠bq"));
    EXPECT_EQ(r.out, "abbye가\r\n");
    EXPECT_NE(r.err.find("not typed: U+B620 '똠' has no EUC-KR code"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 7);
}

TEST(Piped, AGuestFaultIsNamedWithWhereItHappened) {
    const Piped r = run_piped_com(FAULT_COM, all_at_once(""));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("guest fault: "), std::string::npos) << r.err;
    Board b;
    char where[16];
    std::snprintf(where, sizeof where, "%04X:0100", b.psp_segment());
    EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
}

// The real program, piped: what a script gets. Its opening comes out decoded, and a 'q'
// typed at the start ends the console experiment and brings the next one's opening.
TEST(Piped, RunsTheRealProgramFromStandardInput) {
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    examtest::ExamBoard exam;
    // The program never ends on this input, so the test ends the run the way a closed pipe
    // does: once both openings have come, it closes its end of standard output, and the next
    // write (Exam2 echoing the x's) fails.
    const std::string input = "q" + std::string(2000, 'x');
    std::thread writer([&] {
        ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(in[1]);
    });
    const std::string special = "ExamSpecial ----- NUVEK를 사용, 볼랜드-C의 kbhit() 함수 사용.";
    const std::string exam2 = "Exam2 ----- Interrupt 를 사용합니다.";
    std::string seen;
    std::thread reader([&] {
        char buf[4096];
        while (seen.find(exam2) == std::string::npos) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);   // the run's next write fails: that ends it
    });
    signal(SIGPIPE, SIG_IGN);
    const int status = run_piped(exam.board(), FrontendOptions{}, in[0], out[1], err[1]);
    signal(SIGPIPE, SIG_DFL);
    writer.join();
    reader.join();
    close(out[1]);
    close(err[1]);
    const std::string errors = drain(err[0]);
    close(err[0]);
    close(in[0]);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("standard output"), std::string::npos) << errors;
    const std::size_t a = seen.find(special), b = seen.find(exam2);
    ASSERT_NE(a, std::string::npos) << seen;
    ASSERT_NE(b, std::string::npos) << seen;
    EXPECT_LT(a, b);
    EXPECT_NE(seen.find("\r\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\r\n"), std::string::npos);
}

}  // namespace
}  // namespace exboard
