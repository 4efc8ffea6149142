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
#include "frontend/pty_link.h"
#include "frontend/run_common.h"
#include "frontend/tcp_link.h"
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
          decoder_(o.charset),
          encoder_(o.charset),
          collected_(collect(board)),
          pacer_(board.time().cpu_ips, board.time().from_seconds(MAX_LAG_S)),
          echo_(o.local_echo) {}

    int run();

private:
    bool open_link();
    void start_terminal();
    void loop();
    void run_slice(vtime span);
    void drain_wake(int fd);
    void finish_link();
    std::size_t link_input_room() const;
    void report_drops();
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
    bool line_is_here() const { return !link_; }

    Board& board_;
    const FrontendOptions& o_;
    int in_, out_, err_;
    std::unique_ptr<SerialLink> link_;
    std::optional<RawTerminal> term_;
    std::optional<StatusLine> status_;
    EscapeKeys keys_;
    LineDecoder decoder_;
    KeyEncoder encoder_;
    std::shared_ptr<Collected> collected_;
    Pacer pacer_;
    bool echo_;
    bool quit_ = false, hung_up_ = false, waiting_ = false;
    bool screen_ok_ = true, at_line_start_ = true;
    std::string passing_note_;
    Clock::time_point passing_until_{};
    Clock::time_point last_draw_{};
    BoardStatus drawn_{};
    bool drawn_once_ = false;
};

bool InteractiveSession::open_link() {
    try {
        if (o_.serial.kind == SerialSpec::Kind::Pty) {
            auto pty = std::make_unique<PtyLink>(o_.serial.link, SerialLink::DEFAULT_BUFFER, o_.serial.wait);
            std::string where = "exboard: serial line on " + pty->device();
            if (!pty->link_path().empty()) where += " (also " + pty->link_path() + ")";
            if (o_.serial.wait) where += "; virtual time starts when a terminal program opens it";
            write_fd(err_, where + "\n");
            link_ = std::move(pty);
        } else if (o_.serial.kind == SerialSpec::Kind::Unix) {
            auto sock = std::make_unique<TcpLink>(TcpLink::UnixSocket{}, o_.serial.link);
            write_fd(err_, "exboard: serial line on unix socket " + sock->describe() + ", raw bytes" +
                               (o_.serial.wait ? "; virtual time starts when a client connects" : "") + "\n");
            link_ = std::move(sock);
        } else if (o_.serial.kind == SerialSpec::Kind::Tcp) {
            auto tcp = std::make_unique<TcpLink>(o_.serial.host, o_.serial.port);
            write_fd(err_, "exboard: serial line on tcp " + tcp->describe() + ", raw bytes" +
                               (o_.serial.wait ? "; virtual time starts when a client connects" : "") + "\n");
            link_ = std::move(tcp);
        }
    } catch (const std::exception& e) {
        write_fd(err_, std::string("exboard: --serial ") + o_.serial.to_string() + ": " + e.what() + "\n");
        return false;
    }
    if (link_) link_->on_notice([this](const std::string& n) { note(n); });
    return true;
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
    BoardStatus s = read_board_status(board_);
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
    if (link_) {
        std::string l = (o_.serial.kind == SerialSpec::Kind::Tcp ? "tcp " : "") + link_->describe();
        if (waiting_) l = "waiting for a client on " + link_->describe();
        else if (!link_->attached()) l += ": no client";
        if (link_->dropped()) l += ", " + std::to_string(link_->dropped()) + " bytes dropped";
        parts.push_back(l);
    }
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : "; ") + p;
    return s;
}

void InteractiveSession::update_status(bool force) {
    if (!status_ || !status_->shown()) return;
    const Clock::time_point now = Clock::now();
    BoardStatus s = read_board_status(board_);
    if (o_.check_count) s.checks = o_.check_count();
    s.note = status_note(now);
    // The clock fields change all the time; they alone redraw only now and then.
    const bool changed = !drawn_once_ || s.led_lit != drawn_.led_lit || s.vector_0c != drawn_.vector_0c ||
                         s.vector_1c != drawn_.vector_1c || s.vector_0c_at != drawn_.vector_0c_at ||
                         s.vector_1c_at != drawn_.vector_1c_at || s.irq4_masked != drawn_.irq4_masked ||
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
    if (collected_->line_output.empty()) return;
    std::string bytes;
    bytes.swap(collected_->line_output);
    if (link_) {
        link_->send(bytes);
        return;
    }
    std::string text;
    const std::string mapped = o_.imap.apply(bytes);
    decoder_.decode(reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), text);
    if (text.empty()) return;
    write_screen(text);
    at_line_start_ = text.back() == '\n';
}

void InteractiveSession::handle(const KeyEvent& e) {
    switch (e.kind) {
        case KeyEvent::Kind::Send: {
            if (!line_is_here()) {
                note("keys here go nowhere, the line is on " + link_->describe() + " (" + key_name(o_.escape_key) +
                     " x quits)");
                return;
            }
            const std::string mapped = o_.omap.apply(e.bytes);
            if (echo_) {
                // As picocom echoes by default: Enter as a new line, DEL as BS.
                const std::string shown = LineMap(LineMap::MAP_CRCRLF | LineMap::MAP_DELBS).apply(mapped);
                write_screen(shown);
                if (!shown.empty()) at_line_start_ = shown.back() == '\n';
            }
            std::string line;
            encoder_.encode(reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), line);
            // Typed now: the bytes start on the line at the present virtual time.
            if (!line.empty()) board_.type(SIO0, line);
            const std::vector<RejectedKey> rejected = encoder_.take_rejected();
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
            board_.send_break(SIO0);
            note("break sent on the line");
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
    if (resumed) pacer_.anchor(board_.now(), Clock::now());   // the stop is not made up for
    if (!status_ || (!resized && !resumed)) return;
    const auto size = term_->size();
    BoardStatus s = read_board_status(board_);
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
    while (board_.state() == RunState::Running && !quit_ && !hung_up_ && !(o_.hook && o_.hook->decided()) &&
           !signalled()) {
        if (board_.unpaced() != unpaced) {
            unpaced = board_.unpaced();
            pacer_.anchor(board_.now(), Clock::now());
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
        if (link_) {
            link_->set_input_room(link_input_room());
            link_->add_poll_fds(fds);
        }
        Clock::duration wait = IDLE_WAKE;
        if (board_.held()) {
            // Held for a debugger: the board serves it while it is run (and no time passes).
            if (board_.has_debugger()) wait = Clock::duration::zero();
        } else if (!waiting_) {
            const vtime now = board_.now();
            vtime quiet = board_.quiet_until();
            // A scripted run's checks may end the run before the next event.
            if (o_.hook && quiet > now) quiet = now + std::min(quiet - now, hook_allowance(*o_.hook, now));
            wait = unpaced ? Clock::duration::zero()
                           : pacer_.sleep_for(now, quiet, min_step, Clock::now(), LONGEST_SLEEP);
        }
        if (link_) {
            // The link changes by itself then (a client's settling time ends).
            const auto due = link_->next_deadline();
            if (due != Clock::time_point::max()) wait = std::min(wait, std::max(Clock::duration::zero(), due - Clock::now()));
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
        } else if (!waiting_) {
            const vtime due = unpaced ? max_slice : pacer_.due(board_.now(), Clock::now());
            if (due > 0) run_slice(std::min(due, max_slice));
        }
        if (board_.state() != RunState::Running || (o_.hook && o_.hook->decided())) break;
        if (term_ && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) read_keys();
        if (quit_ || hung_up_) break;
        if (link_) {
            link_->set_input_room(link_input_room());
            const std::string typed = link_->service();
            if (waiting_ && link_->attached()) {
                waiting_ = false;
                pacer_.anchor(board_.now(), Clock::now());   // time starts now
            }
            if (!typed.empty()) board_.type(SIO0, typed);
        }
        pass_line_output();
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

std::size_t InteractiveSession::link_input_room() const {
    const vtime frame = std::max<vtime>(1, board_.snapshot().serial[SIO0].uart.frame_time);
    const std::size_t ahead =
        std::max<std::size_t>(MIN_LINK_AHEAD, static_cast<std::size_t>(2 * board_.time().from_seconds(MAX_SLICE_S) / frame));
    const std::size_t queued = board_.typing_queued(SIO0);
    return ahead > queued ? ahead - queued : 0;
}

void InteractiveSession::finish_link() {
    if (!link_) return;
    const Clock::time_point give_up = Clock::now() + DRAIN_FOR;
    Clock::time_point last_progress = Clock::now();
    link_->set_input_room(0);   // the run is over: nothing more is typed
    std::size_t left = link_->pending_output() + link_->in_flight();
    while (link_->attached() && left > 0 && Clock::now() < give_up && Clock::now() - last_progress < DRAIN_STALL) {
        std::vector<pollfd> fds;
        link_->add_poll_fds(fds);
        ::poll(fds.data(), fds.size(), 10);
        link_->service();
        const std::size_t now_left = link_->pending_output() + link_->in_flight();
        if (now_left < left) last_progress = Clock::now();
        left = now_left;
    }
    link_->discard_pending();
}

// What the line lost, and why, once the run is over (the status line, if any, is gone by then).
void InteractiveSession::report_drops() {
    if (!link_ || link_->dropped() == 0) return;
    const DropCounts& d = link_->drops();
    std::vector<std::string> parts;
    if (d.no_client) parts.push_back(std::to_string(d.no_client) + " with no client attached");
    if (d.overflow)
        parts.push_back(std::to_string(d.overflow) + " beyond the " + buffer_size_text(link_->buffer_limit()) +
                        " buffer while the reader did not keep up");
    if (d.left) parts.push_back(std::to_string(d.left) + " queued for a reader that went away");
    if (d.at_end) parts.push_back(std::to_string(d.at_end) + " still waiting to go when the run ended");
    std::string s = "exboard: the line on " + link_->describe() + " dropped " + std::to_string(link_->dropped()) +
                    " of the " + std::to_string(link_->sent()) + " bytes the board sent:";
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : " ") + parts[i];
    write_fd(err_, s + "\n");
}

int InteractiveSession::run() {
    if (!open_link()) return EXIT_USAGE;
    try {
        start_terminal();
    } catch (const std::exception& e) {
        write_fd(err_, std::string("exboard: the terminal: ") + e.what() + "\n");
        return EXIT_USAGE;
    }
    waiting_ = link_ && o_.serial.wait && !link_->attached();
    if (waiting_) update_status(true);

    loop();
    const bool decided = o_.hook && o_.hook->decided();
    const int sig = process_signals::deferred_signal();
    if (o_.hook && !decided && board_.state() == RunState::Running)
        o_.hook->ended(sig     ? std::string("ended by ") + process_signals::signal_name(sig)
                       : quit_ ? "the quit key ended the session"
                               : "the terminal went away");

    pass_line_output();   // what came in the last slice (and the drain after the program's end)
    if (line_is_here()) {
        const std::string tail = decoder_.flush();
        write_screen(tail);
        if (!tail.empty()) at_line_start_ = false;
    }
    finish_link();
    // Leave the cursor at the start of a fresh line for the shell.
    if (line_is_here() && !at_line_start_ && screen_ok_ && isatty(out_)) write_screen(term_ ? "\r\n" : "\n");
    if (term_) term_->restore();   // writes the status line's tear-down first
    report_drops();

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
