// The serial line on TCP and on a pty, used as a careless or hostile far side would use it:
// clients that vanish in the middle of a character, clients while one is attached, a
// megabyte typed at once, a client that reads nothing, a pty nobody opens. Against the exboard
// executable, with EXAM.COM or with a program that floods the line. Each time the board must
// keep running (or end as it should) and say what it dropped.
//
// These runs are paced to the wall clock; the board's rates are raised (pauses of 51 ms, a
// faster line) so that each takes a fraction of a second. Every wait is poll() with a
// generous time-out as a safety net only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "exam_fixture.h"
#include "exboard_child.h"
#include "flood_program.h"
#include "frontend_programs.h"
#include "board/board.h"

namespace exboard {
namespace {

using childtest::Exboard;
constexpr auto npos = std::string::npos;

// Pauses of 51 ms and a line ten times the default rate: the sequence at ten times its speed.
const std::vector<std::string> QUICK = {"--tick-hz", "1000", "--uart-clock", "18432000"};
constexpr std::uint32_t FASTEST_UART_CLOCK = 100'000'000;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The port exboard says it listens on ("serial line on tcp 127.0.0.1:PORT, raw bytes").
std::uint16_t tcp_port(Exboard& x) {
    const std::string mark = "serial line on tcp 127.0.0.1:";
    if (!x.wait_for([&] { return x.err().find(", raw bytes") != npos; }, "the line's address")) return 0;
    const std::size_t at = x.err().find(mark);
    return at == npos ? 0 : static_cast<std::uint16_t>(std::stoi(x.err().substr(at + mark.size())));
}

struct TempDir : testdir::ScratchDir {
    TempDir() : ScratchDir("line") {}
};

// A TCP client on loopback, non-blocking; what it receives piles up in got().
class Client {
public:
    explicit Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
        name_ = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    // As exboard names it.
    const std::string& name() const { return name_; }
    const std::string& got() const { return got_; }

    // Takes what has come; false once the peer has closed (or reset) the connection.
    bool read_now() {
        char buf[65536];
        while (open_) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            else open_ = false;
        }
        return open_;
    }
    void send_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                ASSERT_EQ(poll(&p, 1, childtest::SAFETY_MS), 1) << "the client could not send";
            }
        }
    }
    // As much as the kernel takes now.
    std::size_t send_some(const char* data, std::size_t size) {
        const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // An orderly end: says it will send no more (FIN), and takes what still comes until the
    // far end closes too. (A plain close() with bytes unread would send a reset instead.)
    void leave() { shutdown(fd_, SHUT_WR); }
    // Gone at once: SO_LINGER 0 makes close() send a reset.
    void reset() {
        const linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool open_ = true;
    std::string name_, got_;
};

// Waits for `text` in what `c` received after `from`; moves `from` past it.
bool expect_from(Exboard& x, Client& c, std::size_t& from, const std::string& text) {
    std::size_t at = npos;
    const bool ok = x.wait_for(
        [&] {
            c.read_now();
            at = c.got().find(text, from);
            return at != npos;
        },
        "\"" + examtest::visible(text) + "\" at the client (it has \"" + examtest::visible(c.got().substr(from)) + "\")",
        {c.fd()});
    if (ok) from = at + text.size();
    return ok;
}

// What exboard reports at the end about the line's losses: "dropped D of the T bytes".
struct DropReport {
    bool found = false;
    std::uint64_t dropped = 0, sent = 0;
    std::string line;
};

DropReport drop_report(const std::string& err) {
    DropReport r;
    const std::size_t at = err.find("exboard: the line on ");
    if (at == npos) return r;
    r.line = err.substr(at, err.find('\n', at) - at);
    unsigned long long d = 0, t = 0;
    const std::size_t verb = r.line.find(" dropped ");
    if (verb == npos || std::sscanf(r.line.c_str() + verb, " dropped %llu of the %llu bytes", &d, &t) != 2) return r;
    r.found = true;
    r.dropped = d;
    r.sent = t;
    return r;
}

std::string flood_block(std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<char>((k * 7 + 3) & 0xFF);
    return b;
}

std::string repeated(const std::string& block, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += block;
    return s;
}

// ---- clients that vanish, clients that crowd in ------------------------------------------

struct Vanishing {
    const char* what;
    std::string typed;    // what it types before it goes
    bool reset;           // gone with a reset (SO_LINGER 0), not an orderly close
    const char* why;      // exboard's word for it
};

// One after another, clients type part of a character and go, each in its own way. The next
// finds the line free and the board where they left it: ExamSpecial's line holds every byte
// they typed, a character split between two clients included, and the sequence runs to its end.
TEST(LineAbuse, ClientsThatVanishMidCharacterLeaveTheBoardRunningForTheNext) {
    const std::string RESET = "was lost (Connection reset by peer)";
    const Vanishing table[] = {
        {"the lead byte of 가 in EUC-KR, then a close", "\xb0", false, "left"},
        {"its trail byte and two of the three bytes of 한 in UTF-8, then a reset", "\xa1\xed\x95", true, RESET.c_str()},
        {"one plain byte, then a reset", "k", true, RESET.c_str()},
        {"nothing, then a close", "", false, "left"},
        {"nothing, then a reset", "", true, RESET.c_str()},
    };
    Exboard x({with({"--serial", "tcp:127.0.0.1:0"}, with(QUICK, {EXAM_COM_PATH}))});
    const std::uint16_t port = tcp_port(x);
    ASSERT_NE(port, 0) << x.err();

    std::string typed;
    for (const Vanishing& v : table) {
        SCOPED_TRACE(v.what);
        Client c(port);
        ASSERT_TRUE(x.wait_for_err("client " + c.name() + " attached"));
        c.send_all(v.typed);
        typed += v.typed;
        if (v.reset) {
            c.reset();
        } else {
            c.leave();
            ASSERT_TRUE(x.wait_for([&] { return !c.read_now(); }, "exboard to close its end", {c.fd()}));
        }
        ASSERT_TRUE(x.wait_for_err("client " + c.name() + " " + v.why));
    }

    Client last(port);
    ASSERT_TRUE(x.wait_for_err("client " + last.name() + " attached"));
    std::size_t at = 0;
    last.send_all("\n");   // ExamSpecial ends its line on LF and shows it again
    ASSERT_TRUE(expect_from(x, last, at, typed + "\r\n"));
    last.send_all("q");
    ASSERT_TRUE(expect_from(x, last, at, examtest::exam2_opening()));
    last.send_all("q");
    ASSERT_TRUE(expect_from(x, last, at, examtest::exam2a_opening()));
    last.send_all("q");
    ASSERT_TRUE(expect_from(x, last, at, examtest::farewell()));
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    EXPECT_NE(x.err().find("the program ended with exit status 0"), npos) << x.err();
    // What the board sent to clients already gone, if anything, is said with why.
    const DropReport r = drop_report(x.err());
    if (!r.line.empty()) {
        EXPECT_TRUE(r.found) << r.line;
        EXPECT_TRUE(r.line.find("with no client attached") != npos || r.line.find("went away") != npos) << r.line;
    }
}

// Others who connect while a client has the line are told so in one line and closed, and
// what they typed goes nowhere: their 'q' would have ended ExamSpecial.
TEST(LineAbuse, ClientsWhileOneIsAttachedAreTurnedAwayAndTypeNothing) {
    Exboard x({with({"--serial", "tcp:127.0.0.1:0"}, with(QUICK, {EXAM_COM_PATH}))});
    const std::uint16_t port = tcp_port(x);
    ASSERT_NE(port, 0) << x.err();
    Client first(port);
    std::size_t at = 0;
    ASSERT_TRUE(expect_from(x, first, at, examtest::special_opening()));

    for (int i = 0; i < 3; ++i) {
        Client other(port);
        other.send_all("q");
        ASSERT_TRUE(x.wait_for([&] { return !other.read_now(); }, "the second client to be closed", {other.fd()}));
        EXPECT_NE(other.got().find("already has a client (" + first.name() + ")"), npos) << other.got();
        EXPECT_EQ(other.got().find('\n'), other.got().size() - 1) << "not one line: " << other.got();
        ASSERT_TRUE(x.wait_for_err("turned away " + other.name()));
    }
    first.send_all("z\n");
    ASSERT_TRUE(expect_from(x, first, at, "zz\r\n"));   // the echo, then the line again
    EXPECT_EQ(first.got().find("Exam2"), npos) << "a turned-away client's key reached the board";

    first.leave();
    ASSERT_TRUE(x.wait_for_err("client " + first.name() + " left"));
    ASSERT_EQ(kill(x.pid(), SIGTERM), 0);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A client sends a megabyte at once (at the line's default rate, twenty minutes of typing) to
// a program that echoes every byte and ends on 'q'. The board goes on echoing meanwhile,
// taking the bytes at the line's rate; the rest is held back in the client, not queued in
// exboard, so once the client is gone the next one's 'q' is typed at once, not after the
// megabyte. (EXAM.COM's experiments would lose that 'q' themselves, in a full buffer.)
TEST(LineAbuse, AMegabyteAtOnceIsTakenAtTheLinesRateAndGoesWithItsClient) {
    TempDir dir;
    const std::string echo = dir.write("ECHO.COM", frontendtest::ECHO_COM);
    Exboard x({{"--serial", "tcp:127.0.0.1:0", echo}});
    const std::uint16_t port = tcp_port(x);
    ASSERT_NE(port, 0) << x.err();
    {
        Client flooder(port);
        ASSERT_TRUE(x.wait_for_err("client " + flooder.name() + " attached"));
        const std::string megabyte(1 << 20, 'x');
        std::size_t sent = 0;
        ASSERT_TRUE(x.wait_for(
            [&] {
                sent += flooder.send_some(megabyte.data() + sent, megabyte.size() - sent);
                flooder.read_now();
                return flooder.got().size() >= 100;
            },
            "the board to echo while it is flooded", {flooder.fd()}));
        EXPECT_EQ(flooder.got().find_first_not_of('x'), npos) << examtest::visible(flooder.got().substr(0, 200));
        flooder.reset();
        ASSERT_TRUE(x.wait_for_err("client " + flooder.name() + " was lost (Connection reset by peer)"));
    }
    Client next(port);
    ASSERT_TRUE(x.wait_for_err("client " + next.name() + " attached"));
    next.send_all("q");
    std::size_t at = 0;
    ASSERT_TRUE(expect_from(x, next, at, "bye\xb0\xa1\r\n"));
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // Before the 'q', only what was left of the flood on the line: a few slices' worth.
    EXPECT_LE(next.got().size(), 200u) << examtest::visible(next.got());
}

// With wait=off the board starts with nobody there: its opening is dropped, counted on the
// status line and said, and the client that comes later is told how much it missed.
TEST(LineAbuse, WithNoClientYetTheOpeningIsDroppedCountedAndSaid) {
    Exboard::Setup setup;
    setup.args = with({"--serial", "tcp:127.0.0.1:0,wait=off"}, with(QUICK, {EXAM_COM_PATH}));
    setup.input = Exboard::Input::Terminal;
    setup.cols = 400;
    Exboard x(setup);
    const std::uint16_t port = tcp_port(x);
    ASSERT_NE(port, 0) << x.err();
    const std::size_t opening = examtest::special_opening().size();
    const std::string counted = "no client, " + std::to_string(opening) + " bytes dropped";
    ASSERT_TRUE(x.wait_for_bottom(counted));
    EXPECT_NE(x.out().find("no client on 127.0.0.1:" + std::to_string(port) +
                           ": what the board sends is dropped until one comes"),
              npos);
    Client c(port);
    ASSERT_TRUE(x.wait_for_bottom("client " + c.name() + " attached to the line on 127.0.0.1:" + std::to_string(port) +
                                  "; " + std::to_string(opening) +
                                  " bytes sent while no client was attached were dropped"));
    x.type("\x01x");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const DropReport r = drop_report(x.err());
    ASSERT_TRUE(r.found) << x.err();
    EXPECT_EQ(r.line, "exboard: the line on 127.0.0.1:" + std::to_string(port) + " dropped " + std::to_string(opening) +
                          " of the " + std::to_string(opening) + " bytes the board sent: " + std::to_string(opening) +
                          " with no client attached");
    c.read_now();
    EXPECT_EQ(c.got(), "");
}

// ---- readers that do not read ----------------------------------------------------------

// The virtual time (in instructions) of the line's `count`th transmitted byte, the program run
// in this process with the same rates.
std::uint64_t tx_time_of(const std::vector<std::uint8_t>& program, std::uint32_t uart_clock, std::uint32_t tick_hz,
                         std::size_t count) {
    BoardConfig config;
    config.time.uart_clock_hz = uart_clock;
    config.time.tick_hz = tick_hz;
    Board board(config);
    std::size_t sent = 0;
    vtime last = 0;
    board.on_terminal_byte([&](const TerminalByte& b) {
        if (++sent <= count) last = b.when;
    });
    board.load_com(program);
    board.run_until([&] { return sent >= count; }, board.time().from_seconds(60));
    return sent >= count ? last : 0;
}

// The time of the last transmitted byte in a trace file (its lines "WHEN SECONDS uart tx ...").
std::uint64_t last_tx_in_trace(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t last = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::uint64_t when = 0;
        std::string seconds, kind, dir;
        if (words >> when >> seconds >> kind >> dir && kind == "uart" && dir == "tx") last = when;
    }
    return last;
}

// A client with a small receive buffer reads nothing while a program floods the line with
// 256 KiB. What the board sends waits in a 64 KiB buffer, the rest is dropped and counted
// (and said as it starts); every byte is either delivered, in order, or counted; and the
// board's time is not held back by the reader: the flood's last byte goes at exactly the
// virtual time it does with nobody on the line. The program then waits for the client's key,
// so the board is still there, whatever the host's delays, when the client starts to read.
TEST(LineAbuse, AClientThatReadsNothingLosesWhatDoesNotFitAndTheBoardKeepsItsTime) {
    constexpr std::size_t BLOCK = 4096, BLOCKS = 64, BUFFER = 64 * 1024;
    const std::string block = flood_block(BLOCK);
    const std::vector<std::uint8_t> program = floodtest::flood_com(BLOCKS, block, true, 5);
    TempDir dir;
    const std::string file = dir.write("FLOOD.COM", program), trace = dir.path + "/run.trace";
    Exboard::Setup setup;
    setup.args = {"--serial", "tcp:127.0.0.1:0", "--uart-clock", std::to_string(FASTEST_UART_CLOCK),
                  "--trace-file", trace, "--trace-filter", "uart", file};
    setup.input = Exboard::Input::Terminal;   // for the count of drops on the status line
    setup.rows = 24;
    setup.cols = 400;
    Exboard x(setup);
    const std::uint16_t port = tcp_port(x);
    ASSERT_NE(port, 0) << x.err();
    const auto dropped_shown = [&]() -> long long {
        const std::string b = x.bottom();
        const std::size_t w = b.find(" bytes dropped");
        if (w == npos || w == 0) return -1;
        std::size_t s = w;
        while (s > 0 && std::isdigit(static_cast<unsigned char>(b[s - 1]))) --s;
        return s == w ? -1 : std::stoll(b.substr(s, w - s));
    };

    Client c(port, 4096);
    // Said on the terminal, the session's.
    const std::string said = "client " + c.name() + " is not keeping up: what does not fit in the 64 KiB buffer is dropped";
    ASSERT_TRUE(x.wait_for([&] { return x.screen().text().find(said) != npos || x.err().find(said) != npos; }, said))
        << x.screen().text();
    ASSERT_TRUE(c.got().empty());
    // Only now does it read, until every byte of the flood is read or counted; then its key
    // ends the program, and the line closes.
    ASSERT_TRUE(x.wait_for(
        [&] {
            c.read_now();
            return c.got().size() + static_cast<std::size_t>(std::max(0LL, dropped_shown())) == BLOCK * BLOCKS;
        },
        "every byte read or counted", {c.fd()}));
    c.send_all("k");
    ASSERT_TRUE(x.wait_for([&] { return !c.read_now(); }, "the end of the line", {c.fd()}));
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WEXITSTATUS(status), 5);

    const DropReport r = drop_report(x.err());
    ASSERT_TRUE(r.found) << x.err();
    EXPECT_EQ(r.sent, BLOCK * BLOCKS) << r.line;
    EXPECT_GT(r.dropped, 0u) << r.line;
    EXPECT_EQ(c.got().size() + r.dropped, r.sent) << r.line;
    EXPECT_NE(r.line.find(std::to_string(r.dropped) + " beyond the 64 KiB buffer while the reader did not keep up"), npos)
        << r.line;
    // The buffer's worth and what the kernel held came whole and in order before any loss.
    ASSERT_GE(c.got().size(), BUFFER);
    EXPECT_TRUE(c.got().compare(0, BUFFER, repeated(block, BUFFER / BLOCK)) == 0) << "the first 64 KiB are not as sent";
    const std::uint64_t alone = tx_time_of(program, FASTEST_UART_CLOCK, 100, BLOCK * BLOCKS);
    ASSERT_GT(alone, 0u);
    EXPECT_EQ(last_tx_in_trace(trace), alone) << "the flood did not end when the program's does";
}

// Nobody opens the pty: the board keeps running (the status line's tick goes on), keeps what
// fits, drops and counts the rest, and shows the count. A reader that comes at last gets
// what was kept, in order, and the key it types ends the program.
TEST(LineAbuse, APtyNobodyReadsDropsWhatDoesNotFitAndTheBoardRunsOn) {
    constexpr std::size_t BLOCK = 4096, BLOCKS = 80, BUFFER = 64 * 1024;
    const std::string block = flood_block(BLOCK);
    TempDir dir;
    const std::string file = dir.write("FLOOD.COM", floodtest::flood_com(BLOCKS, block, true, 6));
    const std::string link = dir.path + "/board";
    Exboard::Setup setup;
    setup.args = {"--serial", "pty,link=" + link, "--uart-clock", std::to_string(FASTEST_UART_CLOCK), "--tick-hz",
                  "1000", file};
    setup.input = Exboard::Input::Terminal;
    setup.rows = 24;
    setup.cols = 400;
    Exboard x(setup);

    // "N bytes dropped" on the status line, and the tick count beside it.
    const auto number_before = [&](const std::string& word) -> long long {
        const std::string b = x.bottom();
        const std::size_t w = b.find(word);
        if (w == npos || w == 0) return -1;
        std::size_t s = w;
        while (s > 0 && std::isdigit(static_cast<unsigned char>(b[s - 1]))) --s;
        return s == w ? -1 : std::stoll(b.substr(s, w - s));
    };
    const auto tick = [&]() -> long long {
        const std::string b = x.bottom();
        const std::size_t t = b.find("tick ");
        return t == npos ? -1 : std::stoll(b.substr(t + 5));
    };
    ASSERT_TRUE(x.wait_for([&] { return number_before(" bytes dropped") > 0; }, "drops on the status line"));
    const long long first_tick = tick();
    ASSERT_GE(first_tick, 0) << x.bottom();
    ASSERT_TRUE(x.wait_for(
        [&] { return number_before(" bytes dropped") >= static_cast<long long>(BLOCK * BLOCKS / 2) && tick() >= first_tick + 100; },
        "the board to run on, dropping, with nobody reading"));

    // A reader comes at last. Once the flood is over, every byte is either read or counted on
    // the status line; then its key ends the program.
    const int far = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0) << link;
    std::string got;
    const auto read_far = [&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(far, buf, sizeof buf);
            if (n <= 0) return n == 0 || errno != EAGAIN;   // EIO: exboard has closed the pty
            got.append(buf, static_cast<std::size_t>(n));
        }
    };
    ASSERT_TRUE(x.wait_for(
        [&] {
            read_far();
            return got.size() + static_cast<std::size_t>(std::max(0LL, number_before(" bytes dropped"))) == BLOCK * BLOCKS;
        },
        "every byte read or counted", {far}));
    ASSERT_EQ(write(far, "k", 1), 1);
    ASSERT_TRUE(x.wait_for(read_far, "the pty to close", {far}));
    close(far);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WEXITSTATUS(status), 6) << x.err();

    const DropReport r = drop_report(x.err());
    ASSERT_TRUE(r.found) << x.err();
    EXPECT_EQ(r.sent, BLOCK * BLOCKS) << r.line;
    EXPECT_EQ(got.size() + r.dropped, r.sent) << r.line;
    ASSERT_GE(got.size(), BUFFER);
    EXPECT_TRUE(got.compare(0, BUFFER, repeated(block, BUFFER / BLOCK)) == 0) << "the first 64 KiB are not as sent";
    EXPECT_EQ(x.bottom(), "") << "status line left on the screen";
}

}  // namespace
}  // namespace exboard
