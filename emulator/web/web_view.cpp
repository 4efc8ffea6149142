#include "web/web_view.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cxxabi.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "board/board.h"
#include "board/history.h"
#include "board/symbols.h"
#include "checks/checks.h"
#include "machine/cpu.h"
#include "machine/hex.h"
#include "cli/option_runs.h"

namespace exboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto PUBLISH_EVERY = std::chrono::milliseconds(50);   // 20 updates a second
constexpr auto FLUSH_AT_END = std::chrono::milliseconds(1500);
constexpr double LED_WINDOW_S = 0.050;          // the LED's brightness: its duty over this much
constexpr std::size_t TYPING_AHEAD = 64;         // bytes handed to the line at a time
constexpr std::size_t TYPING_BACKLOG = 4096;     // typed bytes waiting for the line, at most
constexpr std::size_t INBOX_BYTES = 64 * 1024;   // typed bytes not yet taken by the board
constexpr std::size_t EVENTS_PER_UPDATE = 200'000;
constexpr std::size_t MAX_SHOWN_BYTES = 256;     // of an array variable
constexpr std::size_t MAX_GLOBALS = 32;          // the program's other globals shown, by address
constexpr std::size_t MAX_GLOBAL_BYTES = 64;     // of each of those
// IRQ0 and IRQ4, the analyzer's first rows of requests (the page asks "why" about all sixteen).
constexpr int PAGE_IRQS[] = {0, 4};
constexpr unsigned SIO1 = 1;                     // the second serial port, with a pane of its own
constexpr int SIO1_IRQ = 3;
constexpr int TMROUT_IRQ[] = {10, 11};           // counters 1 and 2 on the slave's IR2 and IR3
constexpr int CASCADE_IRQ = 2;                   // the slave's request, on the master's IR2

// The program's state the page shows, by symbol.
const char* const VARIABLES[] = {"rx_buf",       "rx_count",           "rx_dropped",       "line_buf",
                                 "tick_counter", "delay_counter",      "port3_latch_shadow", "port1_dir_shadow",
                                 "saved_sio_vector", "saved_tick_vector", "sio_vector_unsaved"};

// Finds the page's files beside the program, wherever it was started from: /opt/x/exboard gives
// /opt/x/web. If the link can't be read, "web" under the current directory is used.
std::string default_root() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "web";
    // readlink adds no terminator, so the length it returned marks the end.
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/web";
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// A symbol's name as its source writes it: a C++ name demangled ("(anonymous
// namespace)::TEXT_BANNER"), any other as it is.
std::string source_name(const std::string& symbol) {
    if (symbol.compare(0, 2, "_Z") != 0) return symbol;
    int status = 0;
    char* d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : symbol;
    std::free(d);
    return out;
}

// "run_exam2a" -> "Exam2_A", "run_exam_special" -> "ExamSpecial".
std::string experiment_name(const std::string& function) {
    const std::string prefix = "run_exam";
    // An empty name tells follow_experiment() that this function is not an experiment.
    if (function.compare(0, prefix.size(), prefix) != 0 || function == "run_experiments") return {};
    std::string rest = function.substr(prefix.size());
    // As the program's banners name them: "Exam2_A" for run_exam2a.
    if (rest == "_special") rest = "Special";
    else if (!rest.empty() && rest.back() == 'a') rest = rest.substr(0, rest.size() - 1) + "_A";
    return "Exam" + rest;
}

std::string report_json(const CheckReport& r) {
    return "{\"name\":\"" + json_escape(r.name) + "\",\"sentence\":\"" + json_escape(r.sentence) + "\",\"cs\":" +
           num(r.place.cs) + ",\"ip\":" + num(r.place.ip) + ",\"symbol\":\"" + json_escape(r.symbol) +
           "\",\"source\":\"" + json_escape(r.source) + "\",\"when\":" + num(r.when) + ",\"text\":\"" +
           json_escape(r.text()) + "\"}";
}

// Adds one start bit, 5 to 8 data bits, an optional parity bit and one or two stop bits: 0x03
// gives 1+5+3+0+1 = 10, and 0x0B, with parity, 11.
std::uint8_t frame_bits(std::uint8_t lcr) {
    return static_cast<std::uint8_t>(1 + 5 + (lcr & 3) + ((lcr & 0x08) ? 1 : 0) + ((lcr & 0x04) ? 2 : 1));
}

// ---- parts of a board's status, for the second board and SIO1 ----

std::string uart_json(const SerialSnapshot::Uart& u) {
    return "{\"ier\":" + num(u.ier) + ",\"iir\":" + num(u.iir) + ",\"lcr\":" + num(u.lcr) + ",\"mcr\":" + num(u.mcr) +
           ",\"lsr\":" + num(u.lsr) + ",\"msr\":" + num(u.msr) + ",\"scr\":" + num(u.scr) + ",\"div\":" + num(u.divisor) + "}";
}

std::string pic_json(const BoardSnapshot::Pic& p) {
    return "{\"imr\":" + num(p.imr) + ",\"irr\":" + num(p.irr) + ",\"isr\":" + num(p.isr) + "}";
}

std::string timer_json(const BoardSnapshot::Timer& t) {
    std::string s = "{\"hz\":" + num(t.clock_hz) + ",\"c\":[";
    for (int k = 0; k < 3; ++k) {
        const BoardSnapshot::Counter& c = t.counters[k];
        s += std::string(k ? "," : "") + "{\"mode\":" + num(static_cast<std::uint64_t>(c.mode)) + ",\"bcd\":" + (c.bcd ? "1" : "0") +
             ",\"count\":" + num(c.count) + ",\"value\":" + num(c.value) + ",\"out\":" + (c.out ? "1" : "0") +
             ",\"counting\":" + (c.counting ? "1" : "0") + ",\"irq\":" + std::to_string(c.irq) + "}";
    }
    return s + "]}";
}

// What drives each IRQ line 0-15 of the board, by its name ("" for a line nothing drives):
// the serial ports and the counters where the board wires them, and the slave on the cascade.
std::string irq_wires_json(const BoardSnapshot& b) {
    std::string wires[MAX_IRQ + 1];
    wires[CASCADE_IRQ] = "the slave controller";
    for (int k = 0; k < 3; ++k) {
        const int irq = b.timer.counters[k].irq;
        if (irq >= 0 && irq <= MAX_IRQ) wires[irq] = "TMROUT" + std::to_string(k) + (k == 0 ? ", the tick" : "");
    }
    for (const SerialSnapshot& p : b.serial)
        if (p.irq >= 0 && p.irq <= MAX_IRQ) wires[p.irq] = p.name;
    std::string s = "[";
    for (int k = 0; k <= MAX_IRQ; ++k) s += std::string(k ? "," : "") + "\"" + json_escape(wires[k]) + "\"";
    return s + "]";
}

// The LED's duty over the last LED_WINDOW_S of virtual time; dark before its first change.
// A program that toggles it faster than the board's history of changes keeps: the duty
// over the part of the window the history still covers.
double led_duty_of(const Board& board) {
    const auto& h = board.led_history();
    const vtime now = board.now();
    const vtime window = std::max<vtime>(1, board.time().from_seconds(LED_WINDOW_S));
    const vtime from = now > window ? now - window : 0;
    if (now == from) return board.led() ? 1.0 : 0.0;
    vtime lit = 0, until = now;
    for (auto it = h.rbegin(); it != h.rend() && until > from; ++it) {
        if (it->when > now) continue;   // the board is at an instant of its history
        const vtime at = std::max(it->when, from);
        if (it->lit && until > at) lit += until - at;
        until = at;
    }
    if (until > from && h.dropped() > 0)
        return until < now ? static_cast<double>(lit) / static_cast<double>(now - until) : (board.led() ? 1.0 : 0.0);
    return static_cast<double>(lit) / static_cast<double>(now - from);
}

}  // namespace

void parse_listen(const std::string& spec, std::string& host, std::uint16_t& port) {
    if (spec.empty()) throw std::invalid_argument("give a PORT or HOST:PORT");
    std::string h, p;
    if (spec[0] == '[') {
        // The bracket must be followed by a colon, so "[::1]" without a port is refused.
        const auto close = spec.find(']');
        if (close == std::string::npos || close + 1 >= spec.size() || spec[close + 1] != ':')
            throw std::invalid_argument("\"" + spec + "\": an IPv6 host is written [ADDRESS]:PORT");
        h = spec.substr(1, close - 1);
        p = spec.substr(close + 2);
    } else {
        // Splits at the last colon. Another one before it means a bare IPv6 address, where
        // "::1:80" could be read in two ways, so brackets are demanded.
        const auto colon = spec.rfind(':');
        if (colon == std::string::npos) {
            p = spec;
        } else {
            h = spec.substr(0, colon);
            p = spec.substr(colon + 1);
            if (h.find(':') != std::string::npos)
                throw std::invalid_argument("\"" + spec + "\": put an IPv6 host in brackets, [ADDRESS]:PORT");
        }
    }
    // Length and digits are checked before stoul, so it can't throw or overflow; "99999" passes
    // those and fails the range.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoul(p) > 65535)
        throw std::invalid_argument("\"" + p + "\" is no port number (0 to 65535)");
    port = static_cast<std::uint16_t>(std::stoul(p));
    // The server takes numeric addresses only, so localhost is turned into one here; ":8080" means
    // loopback too.
    if (h.empty() || h == "localhost") h = "127.0.0.1";
    host = h;
}

void add_web_options(CLI::App& app, WebOptions& o, OptionRuns& runs) {
    CLI::Option* web = runs.declare(
        app.add_option("--web", o.listen,
                       "Serve a live page of the board, on loopback unless HOST is given (PORT 0 picks a "
                       "free one); its address, with the access token, goes to stderr")
            ->type_name("[HOST:]PORT")
            ->check(CLI::Validator(
                [](std::string& v) -> std::string {
                    try {
                        std::string h;
                        std::uint16_t p;
                        parse_listen(v, h, p);
                    } catch (const std::exception& e) {
                        return e.what();
                    }
                    return {};
                },
                ""))
            ->group("Web page"),
        RUN_SINGLE);
    runs.goes_with(app.add_option("--web-root", o.root, "The page's files")
                       ->type_name("DIR")
                       ->default_str("web/ beside exboard")
                       ->group("Web page"),
                   {web});
}

// ---- the view ------------------------------------------------------------------------------

struct WebView::Impl {
    // Non-blocking, so that neither writing nor reading the descriptor can hold up a thread. If it
    // can't be made, it stays -1 and is left out.
    Impl(Board& b, bool p) : board(b), paced_by_front_end(p), wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Impl() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    Board& board;
    const bool paced_by_front_end;
    std::unique_ptr<WebServer> server;
    Checks* checks = nullptr;
    BoardHistory* history = nullptr;

    // Board thread only.
    // What reached the terminal and when, its last TERMINAL_SO_FAR bytes: what the terminal
    // showed at an instant of the history.
    std::deque<std::pair<vtime, char>> terminal_log;
    bool terminal_log_cut = false;   // older bytes than these went
    bool page_in_past = false;       // a page put the board in its past
    bool page_held = false;          // ... and the board was running then (let go at the present)
    std::vector<PageEvent> events;
    std::uint64_t events_dropped = 0;
    std::vector<std::string> new_checks;   // reports made since the last update
    std::string terminal;
    std::string terminal1;          // what SIO1 sent since the last update
    // What SIO1 sent and when, kept as terminal_log is: its pane at an instant of the history.
    std::deque<std::pair<vtime, char>> terminal1_log;
    // The program's globals beyond VARIABLES (data symbols of its ELF twin), by address.
    std::vector<SymbolTable::Symbol> globals;
    std::vector<std::string> backlog;   // per port: typed by pages, waiting for room on the line
    bool sio1_used = false;         // SIO1 set up by the program or had traffic: the page shows it
    SerialSnapshot::Uart sio1_at_start{};
    std::uint64_t typed_dropped = 0;
    bool paused = false, fast = false, ended = false;
    Clock::time_point last_publish{};
    vtime anchor_v = 0;             // real-time pacing of a loop that does not pace itself
    Clock::time_point anchor_w{};
    std::string experiment;
    std::uint64_t restarts = 0;
    vtime restart_at = 0;           // when the last restart was
    std::uint8_t lcr = 0x03;        // the UART's line control as last seen: a frame's bits
    std::uint8_t lcr1 = 0x03;       // and SIO1's

    // The second board of a lab, run between this board's slices on this thread.
    Board* board2 = nullptr;
    std::string board2_program;
    std::string terminal_b2;               // what its SIO0 sent since the last update
    // What its SIO0 sent and when, its last TERMINAL_SO_FAR bytes: what its pane showed at an
    // instant the board was put back to.
    std::deque<std::pair<vtime, char>> terminal_b2_log;
    std::vector<std::string> backlog_b2;   // per port: typed for it by pages

    // Shared with the server's thread.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<PageCommand> inbox;
    std::size_t inbox_bytes = 0;
    std::uint64_t inbox_dropped = 0;
    const int wake_fd;              // readable once the inbox has something (-1: none to be had)

    // Touches nothing but the shared members. Typing that doesn't fit is dropped whole: with
    // 65,000 bytes waiting, another 1,000 would pass 65,536. Other commands carry no bytes and are
    // not held to this limit.
    void take(const PageCommand& c) {   // the server's thread
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (c.kind == PageCommand::Kind::Type) {
                if (inbox_bytes + c.bytes.size() > INBOX_BYTES) {
                    inbox_dropped += c.bytes.size();
                    return;
                }
                inbox_bytes += c.bytes.size();
            }
            inbox.push_back(c);
        }
        // Two ways to wake the board: the condition for a paused one waiting in between_slices(),
        // the descriptor for a front end that waits on it. Both come after the lock is released,
        // so the woken thread doesn't run into it.
        wake.notify_all();
        if (wake_fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);   // full only after 2^64 - 1
        }
    }

    // Called after each change that breaks the tie between the clocks, so that the gap isn't made
    // up or waited out.
    void anchor() {
        anchor_v = board.now();
        anchor_w = Clock::now();
    }

    void apply_commands() {
        std::deque<PageCommand> got;
        {
            std::lock_guard<std::mutex> lock(mutex);
            got.swap(inbox);
            inbox_bytes = 0;
            typed_dropped += inbox_dropped;
            inbox_dropped = 0;
        }
        for (const PageCommand& c : got) {
            switch (c.kind) {
                case PageCommand::Kind::Type: {
                    if (c.board == 2) {
                        type_on_board2(c);
                        break;
                    }
                    if (c.port >= backlog.size()) break;   // the server takes only the board's ports
                    std::string& waiting = backlog[c.port];
                    if (c.port == SIO1) sio1_used = true;
                    const std::size_t room = TYPING_BACKLOG > waiting.size() ? TYPING_BACKLOG - waiting.size() : 0;
                    waiting += c.bytes.substr(0, room);
                    if (c.bytes.size() > room) typed_dropped += c.bytes.size() - room;
                    break;
                }
                case PageCommand::Kind::Pause: paused = true; break;
                case PageCommand::Kind::Resume:
                    paused = false;
                    anchor();
                    break;
                case PageCommand::Kind::Speed:
                    fast = c.fast;
                    board.set_unpaced(fast);
                    anchor();
                    break;
                case PageCommand::Kind::Why: answer_why(c); break;
                case PageCommand::Kind::GoTo:
                case PageCommand::Kind::Now: {
                    // Only the last of a run of moves is made: each costs a replay.
                    const auto next = std::next(std::find_if(got.begin(), got.end(), [&](const PageCommand& x) { return &x == &c; }));
                    if (next != got.end() && (next->kind == PageCommand::Kind::GoTo || next->kind == PageCommand::Kind::Now))
                        break;
                    move(c);
                    break;
                }
                case PageCommand::Kind::Restart:
                    if (board.state() == RunState::Running) {
                        // What the run said so far goes out in an update of its own, so a
                        // page can tell the old run's output from the new one's.
                        publish();
                        board.restart();
                        ++restarts;
                        restart_at = board.now();
                        experiment.clear();
                        for (std::string& waiting : backlog) waiting.clear();
                        paused = false;
                        anchor();
                    }
                    break;
            }
        }
        // Typing goes to the line as it has room, as a terminal at the line's rate would.
        for (unsigned port = 0; port < backlog.size(); ++port) {
            std::string& waiting = backlog[port];
            while (!waiting.empty() && board.typing_queued(port) < TYPING_AHEAD) {
                const std::size_t n = std::min(waiting.size(), TYPING_AHEAD - board.typing_queued(port));
                board.type(port, waiting.substr(0, n));
                waiting.erase(0, n);
            }
        }
        feed_board2();
    }

    // ---- the second board ----

    void on_board2_terminal(const TerminalByte& b) {
        // Once the page has ended, the second board may run on alone: nobody to show it to.
        if (ended) return;
        terminal_b2 += static_cast<char>(b.byte);
        terminal_b2_log.emplace_back(b.when, static_cast<char>(b.byte));
        if (terminal_b2_log.size() > WebServer::TERMINAL_SO_FAR) terminal_b2_log.pop_front();
    }

    // The first board was moved in its history: board 2's pane shows what it had sent by its
    // own instant, which is the first board's when the history puts both back together, and
    // its present when it stayed there.
    void show_board2_terminal() {
        if (!board2) return;
        PageUpdate u;
        const vtime t = board2->now();
        for (const auto& [when, byte] : terminal_b2_log)
            if (when <= t) u.terminal_b2 += byte;
        u.terminal_b2_replaces = true;
        terminal_b2.clear();
        u.status = status_json();
        server->publish(std::move(u));
    }

    // A new future from the instant the boards were put back to: what board 2 sent after its
    // instant is of a run that is no more.
    void board2_left_past() {
        if (!board2) return;
        const vtime t = board2->now();
        while (!terminal_b2_log.empty() && terminal_b2_log.back().first > t) terminal_b2_log.pop_back();
    }

    void type_on_board2(const PageCommand& c) {
        if (!board2 || c.port >= backlog_b2.size()) return;   // the server takes only its ports
        std::string& waiting = backlog_b2[c.port];
        const std::size_t room = TYPING_BACKLOG > waiting.size() ? TYPING_BACKLOG - waiting.size() : 0;
        waiting += c.bytes.substr(0, room);
        if (c.bytes.size() > room) typed_dropped += c.bytes.size() - room;
    }

    // Between this board's slices the second has been brought up to it: what is typed for it
    // starts at the same instant of the one virtual time.
    void feed_board2() {
        if (!board2) return;
        if (board2->state() != RunState::Running) {
            // Its program has ended: nobody there to read it (the status bar counts it).
            for (std::string& waiting : backlog_b2) {
                typed_dropped += waiting.size();
                waiting.clear();
            }
            return;
        }
        for (unsigned port = 0; port < backlog_b2.size(); ++port) {
            std::string& waiting = backlog_b2[port];
            while (!waiting.empty() && board2->typing_queued(port) < TYPING_AHEAD) {
                const std::size_t n = std::min(waiting.size(), TYPING_AHEAD - board2->typing_queued(port));
                board2->type(port, waiting.substr(0, n));
                waiting.erase(0, n);
            }
        }
    }

    std::string board2_vector_json(const VectorSnapshot& v) const {
        const char* owner = v.owner == VectorOwner::Nuvek ? "nuvek" : v.owner == VectorOwner::Program ? "program" : "other";
        const SymbolTable* t = board2->symbols();
        const std::string sym = v.owner == VectorOwner::Program && t ? t->describe(v.handler.offset) : std::string();
        return "{\"seg\":" + num(v.handler.segment) + ",\"off\":" + num(v.handler.offset) + ",\"owner\":\"" + owner +
               "\",\"sym\":\"" + json_escape(sym) + "\"}";
    }

    // The second board as the page's board panel draws a board: the same parts as this
    // board's status, with its program and its own instant.
    std::string board2_json() const {
        const Board& b2 = *board2;
        const BoardSnapshot b = b2.snapshot();
        const char* state = b.state == RunState::Running ? (paused ? "paused" : "running")
                            : b.state == RunState::Exited ? "exited"
                            : b.state == RunState::Faulted ? "faulted"
                            : b.state == RunState::Killed ? "ended"
                                                           : "not loaded";
        std::string s = "{\"program\":\"" + json_escape(board2_program) + "\",\"now\":" + num(b.now) + ",\"state\":\"" + state + "\"";
        if (b.state == RunState::Exited) s += ",\"exit\":" + std::to_string(b.exit_status);
        if (b.state == RunState::Faulted) {
            const Fault& f = b2.fault();
            s += ",\"fault\":\"" +
                 json_escape(f.named ? f.what : f.what + " at " + hex_far(f.cs, f.ip) + (f.symbol.empty() ? "" : " (" + f.symbol + ")")) + "\"";
        }
        char duty[32];
        std::snprintf(duty, sizeof duty, "%.3f", led_duty_of(b2));
        s += ",\"ticks\":" + num(b.ticks) + ",\"led\":" + (b.led_lit ? "1" : "0") + ",\"duty\":" + duty +
             ",\"if\":" + (b.cpu.interrupts_enabled ? "1" : "0");
        s += ",\"pic\":" + pic_json(b.pic) + ",\"slave\":" + pic_json(b.slave_pic) + ",\"timer\":" + timer_json(b.timer);
        s += ",\"uart\":" + uart_json(b.serial[SIO0].uart) + ",\"overruns\":" + num(b.serial[SIO0].uart.overruns);
        if (b.serial.size() > SIO1) s += ",\"sio1\":{\"uart\":" + uart_json(b.serial[SIO1].uart) + "}";
        s += ",\"vec\":{\"0c\":" + board2_vector_json(b.vector_0c) + ",\"1c\":" + board2_vector_json(b.vector_1c) + "}";
        s += ",\"typing\":" + num(backlog_b2[SIO0].size() + b.serial[SIO0].typing_queued);
        return s + "}";
    }

    void refuse_move(const PageCommand& c, const std::string& why) {
        server->reply(c.page, "{\"t\":\"past\",\"error\":\"" + json_escape(why) + "\"}");
    }

    // A page's "go to this instant" or "now", between slices: the history puts the board
    // there, and every page is shown the board and its terminal as they were then.
    void move(const PageCommand& c) {
        const bool to_now = c.kind == PageCommand::Kind::Now;
        if (!history) {
            refuse_move(c, "this run keeps no history (exboard --history off), so the page cannot go back in time");
            return;
        }
        if (board.state() != RunState::Running) {
            refuse_move(c, "the run has ended; the board can no longer go back in time");
            return;
        }
        if (to_now && !history->in_past()) {
            refuse_move(c, "the board is at the present already");
            return;
        }
        publish();   // what came before the move goes out first, as it was
        try {
            if (to_now) {
                history->to_present();
            } else {
                const bool was_past = history->in_past();
                if (!was_past) page_held = !board.held();
                history->go_to({c.at, false});
                page_in_past = true;
            }
        } catch (const std::out_of_range& e) {
            refuse_move(c, std::string("no instant ") + std::to_string(c.at) + " in the history: " + e.what());
            return;
        }
        if (!history->in_past()) left_past();
        show_terminal_at(board.now());
        show_board2_terminal();
    }

    // The board left the past: by "now", or by an input given there, which started a new
    // future (the terminal's bytes after this instant are of a run that is no more).
    void left_past() {
        const vtime t = board.now();
        while (!terminal_log.empty() && terminal_log.back().first > t) terminal_log.pop_back();
        while (!terminal1_log.empty() && terminal1_log.back().first > t) terminal1_log.pop_back();
        if (page_held && board.held()) board.resume();
        board2_left_past();
        page_held = page_in_past = false;
        anchor();
    }

    void show_terminal_at(vtime t) {
        PageUpdate u;
        for (const auto& [when, byte] : terminal_log)
            if (when <= t) u.terminal += byte;
        u.terminal_replaces = true;
        terminal.clear();
        sio1_at(t, u);
        u.events.swap(events);
        u.checks.swap(new_checks);
        u.status = status_json();
        last_publish = Clock::now();
        server->publish(std::move(u));
    }

    // SIO1's pane at instant `t`: what it had sent by then, in place of what the pane shows.
    void sio1_at(vtime t, PageUpdate& u) {
        for (const auto& [when, byte] : terminal1_log)
            if (when <= t) u.terminal1 += byte;
        u.terminal1_replaces = true;
        terminal1.clear();
    }

    void on_sio1(const TerminalByte& b) {
        sio1_used = true;
        terminal1 += static_cast<char>(b.byte);
        terminal1_log.emplace_back(b.when, static_cast<char>(b.byte));
        if (terminal1_log.size() > WebServer::TERMINAL_SO_FAR) terminal1_log.pop_front();
    }

    void on_terminal(const TerminalByte& b) {
        terminal += static_cast<char>(b.byte);
        terminal_log.emplace_back(b.when, static_cast<char>(b.byte));
        if (terminal_log.size() > WebServer::TERMINAL_SO_FAR) {
            terminal_log.pop_front();
            terminal_log_cut = true;
        }
    }

    // The chain of the IRQ asked about, at this instant, and its last request: for the page
    // that asked.
    void answer_why(const PageCommand& c) {
        std::string now, last;
        if (checks) {
            now = checks->why_irq(c.irq);
            last = checks->why_irq_last(c.irq);
        } else {
            now = "why irq: the checks are not watching this run\n";
        }
        server->reply(c.page, "{\"t\":\"why\",\"irq\":" + std::to_string(c.irq) + ",\"when\":" + num(board.now()) +
                                  ",\"now\":\"" + json_escape(now) + "\",\"last\":\"" + json_escape(last) + "\"}");
    }

    void on_check(const CheckReport& r) {
        // A program can make many: the page is given as many as a page keeps, and the count.
        if (new_checks.size() >= WebServer::CHECKS_SO_FAR) new_checks.erase(new_checks.begin());
        new_checks.push_back(report_json(r));
    }

    // Called between two slices, on the board's thread.
    void between_slices() {
        apply_commands();
        // A key typed in the past (here or on the terminal) started a new future.
        if (page_in_past && history && !history->in_past()) {
            left_past();
            show_terminal_at(board.now());
            show_board2_terminal();
        }
        if (Clock::now() - last_publish >= PUBLISH_EVERY) publish();
        while (paused && board.state() == RunState::Running) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, PUBLISH_EVERY, [this] { return !inbox.empty(); });
            lock.unlock();
            apply_commands();
            publish();
        }
        if (!fast && !paced_by_front_end) pace();
    }

    // Keeps a piped or scripted run in step with the wall clock when the page asks for real
    // time; a little at a time, so that the page's commands are still taken.
    void pace() {
        const std::uint64_t ips = board.time().cpu_ips;
        const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - anchor_w).count();
        // Where virtual time should be by now: at 2,000,000 a second, half a second of wall time
        // puts it 1,000,000 past the anchor. The product needs 128 bits, as at that rate 64 would
        // overflow after about two and a half hours.
        const vtime due = anchor_v + static_cast<vtime>(static_cast<unsigned __int128>(std::max<long long>(0, wall_ns)) * ips / 1'000'000'000u);
        const vtime now = board.now();
        if (now <= due) {
            // A lag below 0.1 s is caught up by not sleeping; beyond that, a new anchor keeps the
            // board from racing to make up a long stop.
            if (due - now > board.time().from_seconds(0.1)) anchor();   // far behind: not made up
            return;
        }
        const auto ahead_ns = static_cast<long long>(static_cast<unsigned __int128>(now - due) * 1'000'000'000u / ips);
        // Sleeps 20 ms at most: a board 25 ms ahead waits for the rest after its next slice.
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<long long>(ahead_ns, 20'000'000)));
    }

    void on_probe(const ProbeEvent& e) {
        PageEvent p{PageEvent::Rx, e.when, 0, 0, 10};
        switch (e.kind) {
            case ProbeKind::LineRx:
            case ProbeKind::LineTx:
                if (e.serial == SIO1) sio1_used = true;
                if (e.serial == SIO0)
                    p.kind = e.kind == ProbeKind::LineRx ? PageEvent::Rx : PageEvent::Tx;
                else if (e.serial == SIO1)
                    p.kind = e.kind == ProbeKind::LineRx ? PageEvent::Rx1 : PageEvent::Tx1;
                else
                    return;
                p.value = e.value & 0xFF;
                p.start = e.start;
                p.bits = frame_bits(e.serial == SIO0 ? lcr : lcr1);
                break;
            case ProbeKind::IrqLevel:
                if (e.irq == PAGE_IRQS[0]) p.kind = PageEvent::Irq0;
                else if (e.irq == PAGE_IRQS[1]) p.kind = PageEvent::Irq4;
                else if (e.irq == SIO1_IRQ) p.kind = PageEvent::Irq3;
                else if (e.irq == TMROUT_IRQ[0]) p.kind = PageEvent::Tmrout1;
                else if (e.irq == TMROUT_IRQ[1]) p.kind = PageEvent::Tmrout2;
                else return;
                p.value = e.level;
                break;
            case ProbeKind::InterruptFlag:
                p.kind = PageEvent::If;
                p.value = e.level;
                break;
            case ProbeKind::Led:
                p.kind = PageEvent::Led;
                p.value = e.level;
                break;
            default:
                return;
        }
        if (events.size() >= EVENTS_PER_UPDATE) {
            ++events_dropped;
            return;
        }
        events.push_back(p);
    }

    double led_duty() const { return led_duty_of(board); }

    std::string where_in_program(std::uint16_t offset) const {
        const SymbolTable* s = board.symbols();
        return s ? s->describe(offset) : std::string();
    }

    void follow_experiment() {
        const SymbolTable* s = board.symbols();
        if (!s) return;
        Cpu& cpu = board.cpu();
        if (cpu.cs() != board.psp_segment()) return;
        auto function_at = [&](std::uint16_t off) {
            std::string d = s->describe(off);
            return d.substr(0, d.find('+'));
        };
        std::string name = experiment_name(function_at(cpu.ip()));
        if (name.empty() && cpu.reg16(Reg::SS) == board.psp_segment()) {
            // Return addresses on the live stack: the innermost experiment called down to here.
            const std::uint16_t sp = cpu.reg16(Reg::SP);
            const std::uint32_t base = segment_base(board.psp_segment());
            const std::size_t span = std::min<std::size_t>(512, 0x10000u - sp);
            const std::vector<std::uint8_t> stack = board.read_memory(base + sp, span);
            for (std::size_t k = 0; k + 1 < stack.size() && name.empty(); k += 2)
                name = experiment_name(function_at(static_cast<std::uint16_t>(stack[k] | stack[k + 1] << 8)));
        }
        if (!name.empty()) experiment = name;
        if (function_at(cpu.ip()) == "run_experiments") experiment.clear();
    }

    std::string vector_json(const VectorSnapshot& v) const {
        const char* owner = v.owner == VectorOwner::Nuvek ? "nuvek" : v.owner == VectorOwner::Program ? "program" : "other";
        // The symbol table describes the program, so an address in another owner's code is not
        // looked up.
        const std::string sym = v.owner == VectorOwner::Program ? where_in_program(v.handler.offset) : std::string();
        return "{\"seg\":" + num(v.handler.segment) + ",\"off\":" + num(v.handler.offset) + ",\"owner\":\"" + owner +
               "\",\"sym\":\"" + json_escape(sym) + "\"}";
    }

    std::string variables_json() const {
        const SymbolTable* s = board.symbols();
        std::string out = "{";
        if (!s) return out + "}";
        bool first = true;
        for (const char* name : VARIABLES) {
            const auto sym = s->find(name);
            if (!sym || sym->function) continue;
            out += first ? "" : ",";
            first = false;
            out += "\"" + std::string(name) + "\":";
            if (sym->size == 1 || sym->size == 2 || sym->size == 4) {
                out += num(board.read_global(name, sym->size));
            } else {
                const std::uint32_t linear = segment_base(board.psp_segment()) + sym->address;
                const auto bytes = board.read_memory(linear, std::min<std::size_t>(sym->size, MAX_SHOWN_BYTES));
                out += "\"" + base64(std::string(bytes.begin(), bytes.end())) + "\"";
            }
        }
        return out + "}";
    }

    // The CPU's registers at the instant the board is at, with CS:IP in the program's own
    // terms (its symbol and source line) when it is in the program's code.
    std::string cpu_json(const BoardSnapshot::Cpu& c) const {
        const Cpu& cpu = board.cpu();
        std::string s = "{";
        const std::pair<const char*, Reg> regs[] = {{"ax", Reg::AX}, {"bx", Reg::BX}, {"cx", Reg::CX}, {"dx", Reg::DX},
                                                   {"si", Reg::SI}, {"di", Reg::DI}, {"bp", Reg::BP}, {"sp", Reg::SP},
                                                   {"ds", Reg::DS}, {"es", Reg::ES}, {"ss", Reg::SS}};
        for (const auto& [name, r] : regs) s += "\"" + std::string(name) + "\":" + num(cpu.reg16(r)) + ",";
        s += "\"cs\":" + num(cpu.cs()) + ",\"ip\":" + num(cpu.ip()) + ",\"flags\":" + num(cpu.flags());
        const bool in_program = cpu.cs() == board.program_segment();
        const SymbolTable* syms = board.symbols();
        s += std::string(",\"in_program\":") + (in_program ? "true" : "false");
        if (in_program && syms) {
            s += ",\"sym\":\"" + json_escape(syms->describe(cpu.ip())) + "\",\"src\":\"" +
                 json_escape(syms->source_line(cpu.ip())) + "\"";
        }
        if (c.halted) s += ",\"halted\":true";
        if (c.waiting_in_service) s += ",\"waiting\":true";
        return s + "}";
    }

    // The program's globals that VARIABLES does not name, as gdb's `print` would find them:
    // a number for one of 1, 2 or 4 bytes, its first bytes (base64) for anything longer.
    std::string globals_json() const {
        std::string out = "[";
        bool first = true;
        for (const SymbolTable::Symbol& g : globals) {
            out += std::string(first ? "" : ",") + "{\"name\":\"" + json_escape(g.name) + "\",\"addr\":" + num(g.address) +
                   ",\"size\":" + num(g.size) + ",";
            first = false;
            const std::uint32_t linear = segment_base(board.program_segment()) + g.address;
            if (g.size == 1 || g.size == 2 || g.size == 4) {
                const auto b = board.read_memory(linear, g.size);
                std::uint32_t v = 0;
                for (std::size_t k = b.size(); k-- > 0;) v = v << 8 | b[k];
                out += "\"v\":" + num(v) + "}";
            } else {
                const auto b = board.read_memory(linear, std::min<std::size_t>(g.size, MAX_GLOBAL_BYTES));
                out += "\"bytes\":\"" + base64(std::string(b.begin(), b.end())) + "\"}";
            }
        }
        return out + "]";
    }

    void find_globals() {
        const SymbolTable* s = board.symbols();
        if (!s) return;
        for (const SymbolTable::Symbol& sym : s->around(0, 0, s->size())) {
            if (sym.function || sym.size == 0 || globals.size() >= MAX_GLOBALS) continue;
            if (std::find_if(std::begin(VARIABLES), std::end(VARIABLES), [&](const char* v) { return sym.name == v; }) !=
                std::end(VARIABLES))
                continue;
            globals.push_back(sym);
            globals.back().name = source_name(sym.name);   // read by address from here on
        }
    }

    std::string status_json() {
        const BoardSnapshot b = board.snapshot();
        if (b.state == RunState::Running) follow_experiment();
        lcr = b.serial[SIO0].uart.lcr;
        if (b.serial.size() > SIO1) lcr1 = b.serial[SIO1].uart.lcr;
        const char* state = b.state == RunState::Running ? (paused ? "paused" : "running")
                            : b.state == RunState::Exited ? "exited"
                            : b.state == RunState::Faulted ? "faulted"
                                                           : "not loaded";
        std::string s = "{\"now\":" + num(b.now) + ",\"state\":\"" + state + "\"";
        if (b.state == RunState::Exited) s += ",\"exit\":" + std::to_string(b.exit_status);
        if (b.state == RunState::Faulted) {
            const Fault& f = board.fault();
            s += ",\"fault\":\"" +
                 json_escape(f.named ? f.what : f.what + " at " + hex_far(f.cs, f.ip) + (f.symbol.empty() ? "" : " (" + f.symbol + ")")) + "\"";
        }
        s += ",\"ticks\":" + num(b.ticks) + ",\"overruns\":" + num(b.serial[SIO0].uart.overruns) +
             ",\"exp\":\"" + json_escape(experiment) + "\",\"fast\":" + (fast ? "true" : "false") +
             ",\"restarts\":" + num(restarts) + ",\"restart_at\":" + num(restart_at) + ",\"led\":" + (b.led_lit ? "1" : "0");
        char duty[32];
        std::snprintf(duty, sizeof duty, "%.3f", led_duty());
        s += std::string(",\"duty\":") + duty;
        s += ",\"if\":" + std::string(b.cpu.interrupts_enabled ? "1" : "0");
        s += ",\"pic\":{\"imr\":" + num(b.pic.imr) + ",\"irr\":" + num(b.pic.irr) + ",\"isr\":" + num(b.pic.isr) + "}";
        s += ",\"slave\":{\"imr\":" + num(b.slave_pic.imr) + ",\"irr\":" + num(b.slave_pic.irr) + ",\"isr\":" +
             num(b.slave_pic.isr) + "}";
        s += ",\"timer\":{\"hz\":" + num(b.timer.clock_hz) + ",\"c\":[";
        for (int k = 0; k < 3; ++k) {
            const BoardSnapshot::Counter& c = b.timer.counters[k];
            s += std::string(k ? "," : "") + "{\"mode\":" + num(static_cast<std::uint64_t>(c.mode)) + ",\"bcd\":" + (c.bcd ? "1" : "0") +
                 ",\"count\":" + num(c.count) + ",\"value\":" + num(c.value) + ",\"out\":" + (c.out ? "1" : "0") +
                 ",\"counting\":" + (c.counting ? "1" : "0") + ",\"irq\":" + std::to_string(c.irq) + "}";
        }
        s += "]}";
        s += ",\"uart\":{\"ier\":" + num(b.serial[SIO0].uart.ier) + ",\"iir\":" + num(b.serial[SIO0].uart.iir) + ",\"lcr\":" + num(b.serial[SIO0].uart.lcr) +
             ",\"mcr\":" + num(b.serial[SIO0].uart.mcr) + ",\"lsr\":" + num(b.serial[SIO0].uart.lsr) + ",\"msr\":" + num(b.serial[SIO0].uart.msr) +
             ",\"scr\":" + num(b.serial[SIO0].uart.scr) + ",\"div\":" + num(b.serial[SIO0].uart.divisor) + "}";
        s += ",\"vec\":{\"0c\":" + vector_json(b.vector_0c) + ",\"1c\":" + vector_json(b.vector_1c) + "}";
        s += ",\"vars\":" + variables_json();
        s += ",\"cpu\":" + cpu_json(b.cpu) + ",\"globals\":" + globals_json();
        if (b.serial.size() > SIO1) {
            const SerialSnapshot::Uart& u = b.serial[SIO1].uart;
            const SerialSnapshot::Uart& was = sio1_at_start;
            sio1_used = sio1_used || u.ier != was.ier || u.lcr != was.lcr || u.mcr != was.mcr || u.divisor != was.divisor ||
                        (u.lsr & 0x01) || b.serial[SIO1].typing_queued;
            s += ",\"sio1\":{\"used\":" + std::string(sio1_used ? "true" : "false") +
                 ",\"typing\":" + num(backlog[SIO1].size() + b.serial[SIO1].typing_queued) +
                 ",\"overruns\":" + num(u.overruns) + ",\"uart\":" + uart_json(u) + "}";
        }
        s += ",\"typing\":" + num(backlog[SIO0].size() + b.serial[SIO0].typing_queued) + ",\"typed_dropped\":" + num(typed_dropped);
        s += ",\"events_dropped\":" + num(events_dropped);
        if (checks) s += ",\"checks\":" + num(checks->count());
        if (board2) s += ",\"b2\":" + board2_json();
        if (history) {
            s += ",\"history\":{\"start\":" + num(history->start()) + ",\"present\":" + num(history->present()) +
                 ",\"past\":" + (history->in_past() ? "true" : "false") + ",\"cut\":" + (terminal_log_cut ? "true" : "false") + "}";
        }
        return s + "}";
    }

    void publish() {
        last_publish = Clock::now();
        PageUpdate u;
        u.terminal.swap(terminal);
        u.terminal1.swap(terminal1);
        u.terminal_b2.swap(terminal_b2);
        u.events.swap(events);
        u.checks.swap(new_checks);
        u.status = status_json();
        server->publish(std::move(u));
    }

    // `elf` is the file name of the program's ELF twin, or empty when it has none.
    std::string hello(const std::string& program, const std::string& elf) const {
        std::string s = "{\"t\":\"hello\",\"program\":\"" + json_escape(program) + "\",\"elf\":" +
                        (elf.empty() ? std::string("null") : "\"" + json_escape(elf) + "\"") + ",\"ips\":" +
                        num(board.time().cpu_ips) + ",\"tick_hz\":" + num(board.time().tick_hz) +
                        ",\"now\":" + num(board.now()) + ",\"paced\":" + (paced_by_front_end ? "true" : "false") +
                        ",\"symbols\":" + (board.symbols() ? "true" : "false") +
                        ",\"lines\":" + (board.symbols() && board.symbols()->has_lines() ? "true" : "false") + ",\"irqs\":[";
        // "why" is answered for every line of both controllers.
        for (int k = 0; k <= MAX_IRQ; ++k) s += (k ? "," : "") + std::to_string(k);
        s += "],\"wires\":" + irq_wires_json(board.snapshot());
        s += ",\"uart_hz\":" + num(board.time().uart_clock_hz);
        s += ",\"board2\":" + (board2 ? "{\"program\":\"" + json_escape(board2_program) + "\",\"ports\":" +
                                              num(board2->serial_ports()) + "}"
                                        : std::string("null"));
        s += ",\"vars\":[";
        bool first = true;
        if (const SymbolTable* t = board.symbols())
            for (const char* name : VARIABLES)
                if (auto sym = t->find(name); sym && !sym->function) {
                    s += std::string(first ? "" : ",") + "{\"name\":\"" + name + "\",\"addr\":" + num(sym->address) +
                         ",\"size\":" + num(sym->size) + "}";
                    first = false;
                }
        const BoardSnapshot b = board.snapshot();
        s += "],\"lv\":[0," + std::string(b.serial[SIO0].uart.irq ? "1" : "0") + "," + (b.cpu.interrupts_enabled ? "1" : "0") + "," +
             (b.led_lit ? "1" : "0") + "," + (b.serial.size() > SIO1 && b.serial[SIO1].uart.irq ? "1" : "0") + "," +
             (b.timer.counters[1].out ? "1" : "0") + "," + (b.timer.counters[2].out ? "1" : "0") + "]}";
        return s;
    }
};

WebView::WebView(Board& board, const WebOptions& o, const std::string& program, const std::string& elf, bool paced,
                 const WebSecondBoard& second)
    : impl_(std::make_shared<Impl>(board, paced)) {
    WebServerConfig c;
    try {
        parse_listen(o.listen, c.host, c.port);
    } catch (const std::invalid_argument& e) {
        throw WebError(std::string("--web: ") + e.what());
    }
    c.root = o.root.empty() ? default_root() : o.root;
    c.serial_ports = static_cast<unsigned>(board.serial_ports());
    impl_->backlog.resize(board.serial_ports());
    if (board.serial_ports() > SIO1) impl_->sio1_at_start = board.snapshot().serial[SIO1].uart;
    std::weak_ptr<Impl> weak = impl_;
    const auto base = [](const std::string& path) {
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    if (second.board) {
        impl_->board2 = second.board;
        impl_->board2_program = base(second.program);
        impl_->backlog_b2.resize(second.board->serial_ports());
        c.board2_ports = static_cast<unsigned>(second.board->serial_ports());
        second.board->on_terminal_byte([weak](const TerminalByte& b) {
            if (auto p = weak.lock()) p->on_board2_terminal(b);
        });
    }
    impl_->fast = !paced;
    impl_->find_globals();
    impl_->server = std::make_unique<WebServer>(c, impl_->hello(base(program), base(elf)),
                                                [weak](const PageCommand& cmd) {
                                                    if (auto p = weak.lock()) p->take(cmd);
                                                });
    impl_->anchor();
    board.add_probe([weak](const ProbeEvent& e) {
        if (auto p = weak.lock()) p->on_probe(e);
    });
    board.on_terminal_byte([weak](const TerminalByte& b) {
        if (auto p = weak.lock()) p->on_terminal(b);
    });
    board.on_transmit([weak](unsigned port, const TerminalByte& b, vtime) {
        if (port != SIO1) return;
        if (auto p = weak.lock()) p->on_sio1(b);
    });
    board.on_run([weak] {
        if (auto p = weak.lock()) p->between_slices();
    });
}

// Joins the server's thread before impl_ is let go. Otherwise a take() still running could hold
// the last reference and destroy the server from the server's own thread.
WebView::~WebView() {
    if (impl_->server) impl_->server->finish(std::chrono::milliseconds(0));
}

void WebView::show_checks(Checks& checks) {
    impl_->checks = &checks;
    std::weak_ptr<Impl> weak = impl_;
    checks.on_report([weak](const CheckReport& r) {
        if (auto p = weak.lock()) p->on_check(r);
    });
}

void WebView::use_history(BoardHistory* history) { impl_->history = history; }

std::string WebView::url() const { return impl_->server->url(); }
std::uint16_t WebView::port() const { return impl_->server->port(); }
// Nothing here reads it, so whoever waits on it must read it to make it quiet again. It may be -1.
int WebView::wake_fd() const { return impl_->wake_fd; }
WebStats WebView::stats() const { return impl_->server->stats(); }

// Works once; later calls return an empty string. The last publish ignores the 50 ms interval, so
// the pages get the final state and output.
std::string WebView::finish() {
    Impl& m = *impl_;
    if (m.ended) return {};
    m.ended = true;
    m.publish();
    m.server->finish(FLUSH_AT_END);
    // Taken after the server has stopped, when its counters no longer change.
    const WebStats s = m.server->stats();
    std::string out;
    // With nothing merged or dropped, the result stays empty.
    if (s.coalesced || s.events_dropped || s.terminal_dropped || m.typed_dropped || m.events_dropped)
        out = "exboard: the web page: " + num(s.coalesced) + " updates merged for pages that were slow, " +
              num(s.events_dropped + m.events_dropped) + " analyzer events and " + num(s.terminal_dropped) +
              " line bytes dropped for them, " + num(m.typed_dropped) + " typed bytes dropped";
    return out;
}

}  // namespace exboard
