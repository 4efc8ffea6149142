// The interactive session: the board paced to the wall clock, this terminal (or a pty or TCP
// line) as its user's. See session.h.
#include "frontend/session.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/run_hook.h"
#include "frontend/cable.h"
#include "frontend/port_line.h"
#include "frontend/run_common.h"
#include "frontend/terminal.h"
#include "machine/exit_status.h"
#include "machine/process_signals.h"

namespace exboard {

using namespace frontend_detail;

namespace {

using Clock = Pacer::Clock;

// Steps of the interactive loop, in virtual seconds (a slice is at most MAX_SLICE_S).
constexpr double MIN_STEP_S = 0.002;    // computing, it runs when this much more is due
constexpr double MAX_LAG_S = 0.100;     // forgive falling further behind than this
constexpr auto STATUS_EVERY = std::chrono::milliseconds(100);   // the clock fields, at most
constexpr auto NOTE_FOR = std::chrono::seconds(4);               // a passing note stays this long
constexpr auto IDLE_WAKE = std::chrono::milliseconds(250);
// Waiting for an event, the longest sleep: what looks between slices (the status line's clock,
// a web page, gdb's interrupt) sees the board move at least this often.
constexpr auto LONGEST_SLEEP = std::chrono::milliseconds(50);
constexpr auto DRAIN_FOR = std::chrono::seconds(2);   // a link's last output gets this long to go,
constexpr auto DRAIN_STALL = std::chrono::milliseconds(250);   // and less when nobody takes any of it
// Interactive, from a pty or TCP: typing is taken from the link only as far as the line will
// carry it in the next two slices (and never fewer than this many bytes), so the line stays
// busy while the rest of a fast typist's bytes waits in the link, and exboard's memory stays
// bounded whatever a client sends.
constexpr std::size_t MIN_LINK_AHEAD = 64;
// What a port on this terminal sends while the other port is on the screen waits for it, up
// to this much; the oldest beyond it is dropped and counted.
constexpr std::size_t HELD_OUTPUT = 64 * 1024;

// A key as the user knows it: "Ctrl-Q", "DEL", "'z'", "'가'".
std::string printable_key(const std::string& key) {
    const auto k = static_cast<std::uint8_t>(key.empty() ? 0 : key[0]);
    if (k < 0x20) return key_name(k);
    if (k == 0x7F) return "DEL";
    return "'" + key + "'";
}

// ---- interactive --------------------------------------------------------------------------

class InteractiveSession {
public:
    InteractiveSession(Board& board, const FrontendOptions& o, int in_fd, int out_fd, int err_fd)
        : board_(board),
          o_(o),
          in_(in_fd),
          out_(out_fd),
          err_(err_fd),
          keys_(o.escape_key),
          collected_(collect(board)),
          pacer_(board.time().cpu_ips, board.time().from_seconds(MAX_LAG_S)),
          echo_(o.local_echo),
          board2_(o.board2.board) {
        const bool two = board2_ != nullptr;
        lines_.push_back(std::make_unique<PortLine>(board, 1, 0, o.line(0), two));
        if (o.sio1.serial.kind != SerialSpec::Kind::None)
            lines_.push_back(std::make_unique<PortLine>(board, 1, 1, o.line(1), two));
        if (board2_) {
            collected2_ = collect(*board2_);
            for (unsigned p = 0; p < FRONTEND_PORTS && p < board2_->serial_ports(); ++p)
                if (o.board2.lines[p].serial.kind == SerialSpec::Kind::Stdio)
                    lines_.push_back(std::make_unique<PortLine>(*board2_, 2, p, o.board2.lines[p], true));
        }
        for (const auto& l : lines_)
            if (l->here()) {
                shown_ = l.get();
                break;
            }
    }

    int run();

private:
    bool open_links();
    bool open_link(PortLine& line);
    void start_terminal();
    void loop();
    void run_slice(vtime span);
    void drain_wake(int fd);
    void finish_link(PortLine& line);
    std::size_t link_input_room(const PortLine& line) const;
    void report_drops(const PortLine& line);
    void switch_port();
    void switch_to(PortLine& line);
    // The board the session runs: the first, or the second once the first board's program has
    // ended and the second goes on alone for a while.
    Board& lead() { return board_.state() == RunState::Running || !board2_ ? board_ : *board2_; }
    bool running();
    std::string& sent_by(const PortLine& line) const;
    void show_output(PortLine& line, const std::string& bytes);
    void flush_decoders();
    void flush_decoder(PortLine& line);
    bool two_ports() const { return lines_.size() > 1; }
    // "SIO1's line" when there are several, "the line" with one.
    std::string line_words(const PortLine& line) const { return two_ports() ? line.long_name() + "'s line" : "the line"; }
    bool any_waiting() const;
    void read_keys();
    void handle(const KeyEvent& e);
    void pass_line_output();
    void after_signals();
    void update_status(bool force);
    std::string status_note(Clock::time_point now) const;
    void write_screen(const std::string& text);
    void write_screen_and_sequences(const std::string& text);
    void say(const std::string& text);
    void note(const std::string& text);
    bool line_is_here() const { return shown_ != nullptr; }

    Board& board_;
    const FrontendOptions& o_;
    int in_, out_, err_;
    std::vector<std::unique_ptr<PortLine>> lines_;   // SIO0's, then SIO1's when it is in use
    PortLine* shown_ = nullptr;                       // the port on this terminal's screen
    std::optional<RawTerminal> term_;
    std::optional<StatusLine> status_;
    EscapeKeys keys_;
    std::shared_ptr<Collected> collected_;
    Pacer pacer_;
    bool echo_;
    bool quit_ = false, hung_up_ = false;
    bool screen_ok_ = true, at_line_start_ = true;
    std::string passing_note_;
    Clock::time_point passing_until_{};
    Clock::time_point last_draw_{};
    BoardStatus drawn_{};
    bool drawn_once_ = false;
    Board* board2_;                                   // the second board on a cable, or null
    std::shared_ptr<Collected> collected2_;
    vtime run_on_until_ = 0;                          // set once the first board's program has ended
    bool running_on_ = false;
    bool show_board2_ = false;
};

// Whether the session goes on: the first board runs, or its program has ended and the second
// goes on alone, up to the time it is given.
bool InteractiveSession::running() {
    if (board_.state() == RunState::Running) return true;
    if (!board2_ || o_.board2.run_on == 0 || board2_->state() != RunState::Running) return false;
    if (board_.state() != RunState::Exited && board_.state() != RunState::Faulted) return false;
    if (!running_on_) {
        if (o_.board2.catch_up) o_.board2.catch_up();
        running_on_ = true;
        run_on_until_ = board_.now() + o_.board2.run_on;
        note("board 1's program " +
             (board_.state() == RunState::Exited ? "exited with status " + std::to_string(board_.exit_status())
                                                 : std::string("stopped by a guest fault")) +
             "; board 2 goes on alone");
        show_board2_ = true;   // once the first board's last bytes are on the screen
    }
    return board2_->state() == RunState::Running && board2_->now() < run_on_until_;
}

std::string& InteractiveSession::sent_by(const PortLine& line) const {
    Collected& c = &line.board == &board_ ? *collected_ : *collected2_;
    return line.port == 0 ? c.line_output : c.sio1_output;
}

bool InteractiveSession::open_links() {
    for (const auto& l : lines_)
        if (!open_link(*l)) return false;
    if (o_.serial.kind == SerialSpec::Kind::Cable) join_with_cable(board_, 0, board_, 1);
    return true;
}

bool InteractiveSession::open_link(PortLine& line) {
    const SerialSpec& spec = line.settings.serial;
    // With one port the messages read as they always have; with two, each says whose line.
    const std::string whose = two_ports() ? line.long_name() + "'s serial line" : "serial line";
    try {
        std::string said;
        line.link = open_serial_link(spec, whose, &said);
        if (!said.empty()) write_fd(err_, said + "\n");
    } catch (const std::exception& e) {
        write_fd(err_, std::string("exboard: --serial ") + spec.to_string() + (two_ports() ? " (" + line.long_name() + ")" : "") +
                           ": " + e.what() + "\n");
        return false;
    }
    if (line.link) {
        PortLine* l = &line;
        line.link->on_notice([this, l](const std::string& n) { note(two_ports() ? l->name() + ": " + n : n); });
    }
    return true;
}

bool InteractiveSession::any_waiting() const {
    for (const auto& l : lines_)
        if (l->waiting) return true;
    return false;
}

void InteractiveSession::start_terminal() {
    if (!isatty(in_)) return;
    term_.emplace(in_, out_);
    const char* term_type = std::getenv("TERM");
    const bool dumb = term_type && std::strcmp(term_type, "dumb") == 0;
    if (!o_.status_line || dumb || !isatty(out_)) return;
    const auto size = term_->size();
    if (!size) return;
    status_.emplace(*size, colour_wanted(), key_name(o_.escape_key) + " h: help");
    if (!status_->shown()) return;
    BoardStatus s = read_board_status(shown_ ? shown_->board : board_, shown_ ? shown_->port : 0);
    if (o_.check_count) s.checks = o_.check_count();
    s.note = status_note(Clock::now());
    const std::string setup = status_->setup(s);
    write_screen_and_sequences(setup);
    drawn_ = s;
    drawn_once_ = true;
    last_draw_ = Clock::now();
}

// Status line changes that a signal's tear-down must know of: written together with the new
// sequences, so that no signal comes between.
void InteractiveSession::write_screen_and_sequences(const std::string& text) {
    if (!screen_ok_) return;
    if (!term_->write_with_sequences(text, status_->teardown(), status_->reserve())) {
        screen_ok_ = false;
        hung_up_ = true;   // the terminal is gone: nothing left to show the run on
    }
}

void InteractiveSession::write_screen(const std::string& text) {
    if (text.empty() || !screen_ok_) return;
    if (!write_fd(out_, text)) {
        screen_ok_ = false;
        hung_up_ = true;   // the terminal is gone: nothing left to show the run on
        return;
    }
}

void InteractiveSession::say(const std::string& text) {
    // On the screen, in line with the board's output; the terminal is raw, so CR LF.
    const int fd = isatty(out_) ? out_ : err_;
    const char* eol = term_ && term_->is_raw() ? "\r\n" : "\n";
    std::string s;
    if (fd == out_ && !at_line_start_) s += eol;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) s += "*** " + line + eol;
        start = nl + 1;
    }
    if (fd == out_) {
        write_screen(s);
        at_line_start_ = true;
    } else {
        write_fd(err_, s);
    }
}

void InteractiveSession::note(const std::string& text) {
    if (status_ && status_->shown()) {
        passing_note_ = text;
        passing_until_ = Clock::now() + NOTE_FOR;
        update_status(true);
    } else {
        say(text);
    }
}

std::string InteractiveSession::status_note(Clock::time_point now) const {
    std::vector<std::string> parts;
    if (board_.held()) parts.push_back(board_.hold_text());
    const bool noting = !passing_note_.empty() && now < passing_until_;
    if (noting) parts.push_back(passing_note_);
    // "local echo on" just said is enough; the lasting mark comes back once it has gone.
    if (echo_ && !(noting && passing_note_.rfind("local echo", 0) == 0)) parts.push_back("echo on");
    for (const auto& line : lines_) {
        std::string l;
        if (line->link) {
            const std::string where =
                (line->settings.serial.kind == SerialSpec::Kind::Tcp ? "tcp " : "") + line->link->describe();
            l = where;
            if (line->waiting) l = "waiting for a client on " + line->link->describe();
            else if (!line->link->attached()) l += ": no client";
            if (line->link->dropped()) l += ", " + std::to_string(line->link->dropped()) + " bytes dropped";
        } else if (two_ports()) {
            // Both lines' state, and which one is on the screen.
            switch (line->settings.serial.kind) {
                case SerialSpec::Kind::Stdio:
                    // Beside a second board the line is full: the help says how to switch.
                    l = line.get() == shown_ ? "on screen"
                        : board2_           ? "here"
                                            : "here, " + key_name(o_.escape_key) + " p shows it";
                    if (!line->held.empty()) l += ", " + std::to_string(line->held.size()) + " bytes waiting";
                    break;
                case SerialSpec::Kind::Cable: l = "cable to SIO" + std::to_string(1 - line->port); break;
                default: l = line->settings.serial.to_string(); break;
            }
        }
        if (l.empty()) continue;
        parts.push_back(two_ports() ? line->name() + " " + l : l);
    }
    if (board2_) {
        // The cable between the boards, and a board whose program has ended.
        parts.push_back("cable b1.SIO" + std::to_string(o_.board2.cable_first) + "-b2.SIO" +
                        std::to_string(o_.board2.cable_second));
        const Board* boards[2] = {&board_, board2_};
        for (unsigned i = 0; i < 2; ++i) {
            const Board& b = *boards[i];
            const std::string who = "b" + std::to_string(i + 1) + " ";
            if (b.state() == RunState::Exited) parts.push_back(who + "exited " + std::to_string(b.exit_status()));
            else if (b.state() == RunState::Faulted) parts.push_back(who + "faulted");
            else if (b.state() == RunState::Killed) parts.push_back(who + "ended");
        }
    }
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : "; ") + p;
    return s;
}

void InteractiveSession::update_status(bool force) {
    if (!status_ || !status_->shown()) return;
    const Clock::time_point now = Clock::now();
    BoardStatus s = read_board_status(shown_ ? shown_->board : board_, shown_ ? shown_->port : 0);
    if (o_.check_count) s.checks = o_.check_count();
    s.note = status_note(now);
    // The clock fields change all the time; they alone redraw only now and then.
    const bool changed = !drawn_once_ || s.led_lit != drawn_.led_lit || s.vector_0c != drawn_.vector_0c ||
                         s.vector_1c != drawn_.vector_1c || s.vector_0c_at != drawn_.vector_0c_at ||
                         s.vector_1c_at != drawn_.vector_1c_at || s.irq != drawn_.irq || s.irq4_masked != drawn_.irq4_masked ||
                         s.ier != drawn_.ier || s.overruns != drawn_.overruns || s.checks != drawn_.checks ||
                         s.note != drawn_.note;
    if (!force && !changed && now - last_draw_ < STATUS_EVERY) return;
    write_screen(status_->update(s));
    drawn_ = s;
    drawn_once_ = true;
    last_draw_ = now;
}

void InteractiveSession::pass_line_output() {
    if (!collected_->diagnostics.empty()) {
        std::vector<std::string> d;
        d.swap(collected_->diagnostics);
        for (const std::string& m : d) say(m);
    }
    if (collected2_ && !collected2_->diagnostics.empty()) {
        std::vector<std::string> d;
        d.swap(collected2_->diagnostics);
        for (const std::string& m : d) say("board 2: " + m);
    }
    for (const auto& line : lines_) {
        std::string& sent = sent_by(*line);
        if (sent.empty()) continue;
        std::string bytes;
        bytes.swap(sent);
        if (line->link) {
            line->link->send(bytes);
        } else if (line->here() && line.get() == shown_) {
            show_output(*line, bytes);
        } else if (line->here()) {
            // Shown when the user switches to it; a long wait keeps the latest.
            line->held += bytes;
            if (line->held.size() > HELD_OUTPUT) {
                const std::size_t over = line->held.size() - HELD_OUTPUT;
                line->held.erase(0, over);
                line->held_dropped += over;
            }
        }
    }
    // Ports on nothing, or unused.
    collected_->sio1_output.clear();
    if (collected2_) {
        collected2_->line_output.clear();
        collected2_->sio1_output.clear();
    }
}

void InteractiveSession::show_output(PortLine& line, const std::string& bytes) {
    std::string text;
    const std::string mapped = line.settings.imap.apply(bytes);
    line.decoder.decode(reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), text);
    if (text.empty()) return;
    write_screen(text);
    at_line_start_ = text.back() == '\n';
}

// The screen goes to the next port on this terminal, in turn, with what it sent meanwhile.
void InteractiveSession::switch_port() {
    PortLine* next = nullptr;
    if (shown_) {
        std::size_t at = 0;
        while (lines_[at].get() != shown_) ++at;
        for (std::size_t k = 1; k < lines_.size() && !next; ++k) {
            PortLine* l = lines_[(at + k) % lines_.size()].get();
            if (l->here()) next = l;
        }
    }
    if (next) {
        switch_to(*next);
        return;
    }
    if (!two_ports()) {
        note("the board's other serial port, SIO1, is on nothing (a second --serial puts it here)");
        return;
    }
    std::string elsewhere;
    for (const auto& l : lines_)
        if (!l->here())
            elsewhere += (elsewhere.empty() ? "" : ", ") + l->name() + (shown_ ? " is on " : " on ") +
                         l->settings.serial.to_string();
    if (!shown_) note("no serial port is on this terminal (" + elsewhere + ")");
    else note("only " + shown_->name() + " is on this terminal; " + elsewhere);
}

void InteractiveSession::switch_to(PortLine& other) {
    // What the port on the screen left half-decoded stays with it.
    shown_ = &other;
    std::string n = other.long_name() + " on the screen";
    if (other.held_dropped) n += " (" + std::to_string(other.held_dropped) + " older bytes it sent meanwhile were dropped)";
    say(n);
    other.held_dropped = 0;
    std::string held;
    held.swap(other.held);
    show_output(other, held);
    update_status(true);
}

void InteractiveSession::flush_decoders() {
    if (!shown_) return;
    // The run is over: what the other ports here sent while they were not shown comes last.
    for (const auto& l : lines_)
        if (l.get() != shown_ && l->here() && (!l->held.empty() || l->held_dropped)) {
            flush_decoder(*shown_);
            switch_to(*l);
        }
    flush_decoder(*shown_);
}

void InteractiveSession::flush_decoder(PortLine& line) {
    const std::string tail = line.decoder.flush();
    write_screen(tail);
    if (!tail.empty()) at_line_start_ = false;
}

void InteractiveSession::handle(const KeyEvent& e) {
    switch (e.kind) {
        case KeyEvent::Kind::Send: {
            if (!line_is_here()) {
                const PortLine& first = *lines_.front();
                note("keys here go nowhere, the line is on " +
                     (first.link ? first.link->describe() : first.settings.serial.to_string()) + " (" +
                     key_name(o_.escape_key) + " x quits)");
                return;
            }
            const std::string mapped = shown_->settings.omap.apply(e.bytes);
            if (echo_) {
                // As picocom echoes by default: Enter as a new line, DEL as BS.
                const std::string shown = LineMap(LineMap::MAP_CRCRLF | LineMap::MAP_DELBS).apply(mapped);
                write_screen(shown);
                if (!shown.empty()) at_line_start_ = shown.back() == '\n';
            }
            std::string line;
            shown_->encoder.encode(reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), line);
            // Typed now: the bytes start on the line at the present virtual time (the second
            // board brought up to it first).
            if (!line.empty()) {
                if (&shown_->board != &board_ && o_.board2.catch_up) o_.board2.catch_up();
                shown_->board.type(shown_->port, line);
            }
            const std::vector<RejectedKey> rejected = shown_->encoder.take_rejected();
            if (!rejected.empty()) {
                std::string n = "not typed: " + describe(rejected.front());
                if (rejected.size() > 1) n += " (and " + std::to_string(rejected.size() - 1) + " more)";
                note(n);
            }
            return;
        }
        case KeyEvent::Kind::Quit:
            quit_ = true;
            return;
        case KeyEvent::Kind::Help:
            say(escape_help(o_.escape_key));
            return;
        case KeyEvent::Kind::ToggleEcho:
            echo_ = !echo_;
            note(echo_ ? "local echo on" : "local echo off");
            return;
        case KeyEvent::Kind::Break:
            // On the board's line wherever its far side is: a pty or a TCP client has no way
            // to send one.
            if (shown_ && &shown_->board != &board_ && o_.board2.catch_up) o_.board2.catch_up();
            (shown_ ? shown_->board : board_).send_break(shown_ ? shown_->port : SIO0);
            note("break sent on " + (two_ports() ? line_words(shown_ ? *shown_ : *lines_.front()) : std::string("the line")));
            return;
        case KeyEvent::Kind::SwitchPort:
            switch_port();
            return;
        case KeyEvent::Kind::Unknown:
            note(key_name(o_.escape_key) + " " + printable_key(e.bytes) +
                 " is no command; " + key_name(o_.escape_key) + " h for help");
            return;
        case KeyEvent::Kind::MonitorEdit:
            // The line being typed shows on the status line; without one, only once it is done.
            if (status_ && status_->shown()) note("monitor> " + e.bytes + "_");
            return;
        case KeyEvent::Kind::MonitorCancel:
            note("monitor: nothing done");
            return;
        case KeyEvent::Kind::Monitor:
            say("monitor> " + e.bytes);
            say(o_.monitor ? o_.monitor(e.bytes) : std::string("no monitor in this session"));
            passing_note_.clear();
            update_status(true);
            return;
    }
}

void InteractiveSession::read_keys() {
    char buf[4096];
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        hung_up_ = true;   // end of input or EIO: the terminal went away
        return;
    }
    for (const KeyEvent& e : keys_.feed(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n))) {
        handle(e);
        if (quit_) return;   // keys after the quit command go nowhere
    }
}

void InteractiveSession::after_signals() {
    if (!term_) return;
    const bool resized = term_->take_resized();
    const bool resumed = term_->take_resumed();
    if (resumed) pacer_.anchor(lead().now(), Clock::now());   // the stop is not made up for
    if (!status_ || (!resized && !resumed)) return;
    const auto size = term_->size();
    BoardStatus s = read_board_status(shown_ ? shown_->board : board_, shown_ ? shown_->port : 0);
    if (o_.check_count) s.checks = o_.check_count();
    s.note = status_note(Clock::now());
    // A resize back to the old size (two changes before this look) has moved the line too.
    if (size && (resized || *size != status_->size())) write_screen_and_sequences(status_->resize(*size, s));
    else write_screen(status_->redraw(s));
    drawn_ = s;
    drawn_once_ = true;
    last_draw_ = Clock::now();
}

void InteractiveSession::loop() {
    const vtime max_slice = board_.time().from_seconds(MAX_SLICE_S);
    const vtime min_step = std::max<vtime>(1, board_.time().from_seconds(MIN_STEP_S));
    pacer_.anchor(board_.now(), Clock::now());
    bool unpaced = false;   // a view (the web page) may ask for the host's full speed
    const auto signalled = [] { return process_signals::deferred_signal() != 0; };
    while (running() && !quit_ && !hung_up_ && !(o_.hook && o_.hook->decided()) && !signalled()) {
        Board& lead = this->lead();
        if (lead.unpaced() != unpaced) {
            unpaced = lead.unpaced();
            pacer_.anchor(lead.now(), Clock::now());
        }
        // Wait for keys, the link or a signal; no longer than until the board needs running:
        // while it waits for an event, until that event is due (nothing before it shows);
        // while it computes, until a step's worth is due (running each few instructions as
        // they fall due would keep the host busy for nothing); at once when it is behind.
        std::vector<pollfd> fds;
        if (term_) {
            fds.push_back({in_, POLLIN, 0});
            fds.push_back({term_->wake_fd(), POLLIN, 0});
        }
        if (process_signals::deferred_wake_fd() >= 0) fds.push_back({process_signals::deferred_wake_fd(), POLLIN, 0});
        const std::size_t first_wake = fds.size();
        for (const int fd : o_.wake_fds) fds.push_back({fd, POLLIN, 0});
        for (const auto& l : lines_)
            if (l->link) {
                l->link->set_input_room(link_input_room(*l));
                l->link->add_poll_fds(fds);
            }
        const bool waiting = any_waiting();
        Clock::duration wait = IDLE_WAKE;
        if (board_.held()) {
            // Held for a debugger: the board serves it while it is run (and no time passes).
            if (board_.has_debugger()) wait = Clock::duration::zero();
        } else if (!waiting) {
            const vtime now = lead.now();
            vtime quiet = lead.quiet_until();
            // A scripted run's checks may end the run before the next event.
            if (o_.hook && quiet > now) quiet = now + std::min(quiet - now, hook_allowance(*o_.hook, now));
            wait = unpaced ? Clock::duration::zero()
                           : pacer_.sleep_for(now, quiet, min_step, Clock::now(), LONGEST_SLEEP);
        }
        for (const auto& l : lines_)
            if (l->link) {
                // The link changes by itself then (a client's settling time ends).
                const auto due = l->link->next_deadline();
                if (due != Clock::time_point::max())
                    wait = std::min(wait, std::max(Clock::duration::zero(), due - Clock::now()));
            }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (ready < 0 && errno != EINTR) {
            hung_up_ = true;
            break;
        }

        if (signalled()) break;   // ends in order, nothing more run
        after_signals();
        for (std::size_t i = first_wake; ready > 0 && i < first_wake + o_.wake_fds.size(); ++i)
            if (fds[i].revents & POLLIN) drain_wake(fds[i].fd);
        // The board is brought up to the present first, so that what was typed while it
        // waited starts on the line at the virtual time it arrived.
        if (board_.held()) {
            board_.run_for(max_slice);
            // The hold is not made up for.
            pacer_.anchor(board_.now(), Clock::now());
        } else if (!waiting) {
            const vtime due = unpaced ? max_slice : pacer_.due(lead.now(), Clock::now());
            if (due > 0 && &lead == &board_) {
                run_slice(std::min(due, max_slice));
            } else if (due > 0) {
                // The second board alone, no further than its time runs out.
                const vtime left = run_on_until_ > lead.now() ? run_on_until_ - lead.now() : 0;
                if (left > 0) lead.run_for(std::min({due, max_slice, left}));
            }
        }
        if (!running() || (o_.hook && o_.hook->decided())) break;
        if (term_ && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) read_keys();
        if (quit_ || hung_up_) break;
        for (const auto& l : lines_) {
            if (!l->link) continue;
            l->link->set_input_room(link_input_room(*l));
            const std::string typed = l->link->service();
            if (l->waiting && l->link->attached()) {
                l->waiting = false;
                if (!any_waiting()) pacer_.anchor(board_.now(), Clock::now());   // time starts now
            }
            if (!typed.empty()) board_.type(l->port, typed);
        }
        pass_line_output();
        if (show_board2_) {
            // Board 1 has nothing more to show: the screen goes to board 2, if it is here.
            show_board2_ = false;
            if (shown_ && &shown_->board == &board_)
                for (const auto& l : lines_)
                    if (&l->board == board2_ && l->here()) {
                        flush_decoder(*shown_);
                        switch_to(*l);
                        break;
                    }
        }
        update_status(false);
    }
}

// A view's wake-up has been seen: what it has for the board is taken between slices.
void InteractiveSession::drain_wake(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// One slice, no further than a scripted run's checks' deadline and ended early once they are
// ready.
void InteractiveSession::run_slice(vtime span) {
    RunHook* hook = o_.hook;
    if (!hook) {
        board_.run_for(span);
        return;
    }
    span = std::min(span, hook_allowance(*hook, board_.now()));
    if (span > 0) board_.run_until([hook] { return hook->ready(); }, span);
    hook->poll();
}

std::size_t InteractiveSession::link_input_room(const PortLine& line) const {
    const vtime frame = std::max<vtime>(1, board_.snapshot().serial[line.port].uart.frame_time);
    const std::size_t ahead =
        std::max<std::size_t>(MIN_LINK_AHEAD, static_cast<std::size_t>(2 * board_.time().from_seconds(MAX_SLICE_S) / frame));
    const std::size_t queued = board_.typing_queued(line.port);
    return ahead > queued ? ahead - queued : 0;
}

void InteractiveSession::finish_link(PortLine& line) {
    SerialLink* link = line.link.get();
    if (!link) return;
    const Clock::time_point give_up = Clock::now() + DRAIN_FOR;
    Clock::time_point last_progress = Clock::now();
    link->set_input_room(0);   // the run is over: nothing more is typed
    std::size_t left = link->pending_output() + link->in_flight();
    while (link->attached() && left > 0 && Clock::now() < give_up && Clock::now() - last_progress < DRAIN_STALL) {
        std::vector<pollfd> fds;
        link->add_poll_fds(fds);
        ::poll(fds.data(), fds.size(), 10);
        link->service();
        const std::size_t now_left = link->pending_output() + link->in_flight();
        if (now_left < left) last_progress = Clock::now();
        left = now_left;
    }
    link->discard_pending();
}

// What the line lost, and why, once the run is over (the status line, if any, is gone by then).
void InteractiveSession::report_drops(const PortLine& line) {
    const SerialLink* link = line.link.get();
    if (!link || link->dropped() == 0) return;
    const DropCounts& d = link->drops();
    std::vector<std::string> parts;
    if (d.no_client) parts.push_back(std::to_string(d.no_client) + " with no client attached");
    if (d.overflow)
        parts.push_back(std::to_string(d.overflow) + " beyond the " + buffer_size_text(link->buffer_limit()) +
                        " buffer while the reader did not keep up");
    if (d.left) parts.push_back(std::to_string(d.left) + " queued for a reader that went away");
    if (d.at_end) parts.push_back(std::to_string(d.at_end) + " still waiting to go when the run ended");
    std::string s = "exboard: " + line_words(line) + " on " + link->describe() + " dropped " + std::to_string(link->dropped()) +
                    " of the " + std::to_string(link->sent()) + " bytes the board sent:";
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : " ") + parts[i];
    write_fd(err_, s + "\n");
}

int InteractiveSession::run() {
    if (!open_links()) return EXIT_USAGE;
    try {
        start_terminal();
    } catch (const std::exception& e) {
        write_fd(err_, std::string("exboard: the terminal: ") + e.what() + "\n");
        return EXIT_USAGE;
    }
    for (const auto& l : lines_) l->waiting = l->link && l->settings.serial.wait && !l->link->attached();
    if (any_waiting()) update_status(true);

    loop();
    if (o_.board2.seen) {
        o_.board2.seen->user_ended = quit_ || hung_up_;
        // All the second board's SIO0 sent has reached the screen once it is on this terminal:
        // what waits for a switch is shown as the session ends.
        if (board2_ && o_.board2.lines[0].serial.kind == SerialSpec::Kind::Stdio && screen_ok_) {
            const TerminalHistory& t = board2_->terminal();
            o_.board2.seen->sio0_shown = t.size();
        }
    }
    const bool decided = o_.hook && o_.hook->decided();
    const int sig = process_signals::deferred_signal();
    if (o_.hook && !decided && board_.state() == RunState::Running)
        o_.hook->ended(sig     ? std::string("ended by ") + process_signals::signal_name(sig)
                       : quit_ ? "the quit key ended the session"
                               : "the terminal went away");

    pass_line_output();   // what came in the last slice (and the drain after the program's end)
    flush_decoders();
    for (const auto& l : lines_) finish_link(*l);
    // Leave the cursor at the start of a fresh line for the shell.
    if (line_is_here() && !at_line_start_ && screen_ok_ && isatty(out_)) write_screen(term_ ? "\r\n" : "\n");
    if (term_) term_->restore();   // writes the status line's tear-down first
    for (const auto& l : lines_) report_drops(*l);

    switch (board_.state()) {
        case RunState::Faulted:
            write_fd(err_, fault_report(board_));
            return EXIT_GUEST_FAULT;
        case RunState::Exited:
            write_fd(err_, "exboard: the program ended with exit status " + std::to_string(board_.exit_status()) +
                               " after " + seconds_text(board_) + "\n");
            return board_.exit_status();
        case RunState::Killed:
            write_fd(err_, "exboard: gdb ended the run after " + seconds_text(board_) + "\n");
            return 0;
        default:
            break;
    }
    if (decided || sig) return 0;   // the checks say how it went, or the signal ends exboard
    if (quit_) write_fd(err_, "exboard: quit after " + seconds_text(board_) + "\n");
    else write_fd(err_, "exboard: the terminal went away after " + seconds_text(board_) + "\n");
    return 0;
}


}  // namespace

int run_interactive(Board& board, const FrontendOptions& options, int in_fd, int out_fd, int err_fd) {
    if (board.state() == RunState::NotLoaded) {
        write_fd(err_fd, "exboard: no program is loaded\n");
        return EXIT_USAGE;
    }
    if (options.serial.kind == SerialSpec::Kind::Stdio && !isatty(in_fd))
        return run_piped(board, options, in_fd, out_fd, err_fd);
    InteractiveSession session(board, options, in_fd, out_fd, err_fd);
    return session.run();
}

}  // namespace exboard
