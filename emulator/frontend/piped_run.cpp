// The piped run: standard input typed on the line, the line's output on standard output, no
// pacing. See session.h.
#include "frontend/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "board/board.h"
#include "board/run_hook.h"
#include "frontend/run_common.h"
#include "machine/duration.h"
#include "machine/exit_status.h"
#include "machine/process_signals.h"

namespace exboard {

using namespace frontend_detail;

namespace {

// Piped: the line is kept fed with at least this many bytes while input remains.
constexpr std::size_t READ_AHEAD = 64;
// A piped run stopped because its input ended and the program went quiet: the time-out status.
constexpr int EXIT_IDLE = EXIT_TIMEOUT;

}  // namespace

int run_piped(Board& board, const FrontendOptions& o, int in_fd, int out_fd, int err_fd) {
    if (board.state() == RunState::NotLoaded) {
        write_fd(err_fd, "exboard: no program is loaded\n");
        return EXIT_USAGE;
    }
    // Standard input and output are SIO0's here; a piped run serves no other line.
    if (o.sio1.serial.kind != SerialSpec::Kind::None) {
        write_fd(err_fd, "exboard: --serial " + o.sio1.serial.to_string() +
                             " for SIO1 needs an interactive session: with standard input not a terminal, the run "
                             "is piped and serves only SIO0's line (give SIO0 a pty or tcp line, or run on a terminal)\n");
        return EXIT_USAGE;
    }
    std::shared_ptr<Collected> collected = collect(board);
    LineDecoder decoder(o.charset);
    KeyEncoder encoder(o.charset);
    const vtime max_slice = board.time().from_seconds(MAX_SLICE_S);
    bool input_done = false;
    bool output_ok = true;

    auto report_rejected = [&] {
        for (const RejectedKey& r : encoder.take_rejected()) write_fd(err_fd, "exboard: not typed: " + describe(r) + "\n");
    };
    auto pass_output = [&] {
        for (const std::string& d : collected->diagnostics) write_fd(err_fd, d + "\n");
        collected->diagnostics.clear();
        if (collected->line_output.empty()) return;
        std::string text;
        const std::string mapped = o.imap.apply(collected->line_output);
        collected->line_output.clear();
        decoder.decode(reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), text);
        if (output_ok && !write_fd(out_fd, text)) {
            output_ok = false;
            // Ending by a signal (SIGPIPE, when the reader went away), the signal says it.
            if (!process_signals::deferred_signal())
                write_fd(err_fd, std::string("exboard: standard output: ") + std::strerror(errno) + "\n");
        }
    };

    // Keys are typed one at a time, key_interval apart, as a typist would: the experiments
    // look for input once a pause, and keys typed back to back would all land in the first
    // experiment's type-ahead. The first one too comes an interval after the start, as a
    // person reads the program's first words before typing, so that a program that waits for
    // a key meets it as it would at a terminal. With an interval of 0 they go out back to
    // back at line rate, exactly as if all of the input had been there from the start.
    const vtime key_interval = parse_duration(o.key_interval, board.time(), BareNumber::Milliseconds);
    const vtime idle_exit = parse_duration(o.idle_exit, board.time(), BareNumber::Milliseconds);
    std::deque<std::uint8_t> keys;
    vtime next_key_at = board.now() + key_interval;
    vtime last_activity = board.now();
    bool gave_up = false;

    RunHook* hook = o.hook;
    // One slice, no further than a scripted run's checks' deadline and ended early once they
    // are ready. With nothing left to type the checks alone say how far to go, so that a
    // scripted run cuts the board's time exactly as it would without the front end.
    const auto run_slice = [&](vtime span) {
        if (!hook) {
            board.run_for(span);
            return;
        }
        const vtime allowed = hook_allowance(*hook, board.now());
        span = input_done && keys.empty() ? allowed : std::min(span, allowed);
        // A long stretch of the checks' own still stops for a signal.
        if (span > 0) board.run_until([hook] { return process_signals::deferred_signal() || hook->ready(); }, span);
        hook->poll();
    };

    const auto signalled = [] { return process_signals::deferred_signal() != 0; };
    while (board.state() == RunState::Running && output_ok && !(hook && hook->decided()) && !signalled()) {
        while (!input_done && keys.size() < READ_AHEAD && !signalled()) {
            // Waiting for more input, a signal still ends the run.
            pollfd p[2] = {{in_fd, POLLIN, 0}, {process_signals::deferred_wake_fd(), POLLIN, 0}};
            if (::poll(p, p[1].fd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) continue;
            if (signalled()) break;
            char buf[4096];
            const ssize_t n = ::read(in_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::string line;
            if (n <= 0) {
                if (n < 0) write_fd(err_fd, std::string("exboard: standard input: ") + std::strerror(errno) + "\n");
                input_done = true;
                encoder.flush();
            } else {
                const std::string mapped = o.omap.apply(std::string(buf, static_cast<std::size_t>(n)));
                encoder.encode(reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size(), line);
            }
            keys.insert(keys.end(), line.begin(), line.end());
            report_rejected();
        }
        if (key_interval == 0) {
            std::string all(keys.begin(), keys.end());
            keys.clear();
            if (!all.empty()) board.type(SIO0, all);
        } else if (!keys.empty() && board.now() >= next_key_at) {
            board.type(SIO0, std::string(1, static_cast<char>(keys.front())));
            keys.pop_front();
            next_key_at = board.now() + key_interval;
        }
        if (!keys.empty() || !board.typing_idle(SIO0)) last_activity = board.now();
        if (!board.terminal().empty()) last_activity = std::max(last_activity, board.terminal().back().when);
        if (signalled()) break;
        if (!hook && input_done && keys.empty() && board.typing_idle(SIO0) && board.now() - last_activity >= idle_exit) {
            gave_up = true;
            break;
        }
        vtime span = max_slice;
        if (!keys.empty() && key_interval != 0) span = std::min(span, std::max<vtime>(1, next_key_at - std::min(next_key_at, board.now())));
        if (!input_done && key_interval == 0) {
            // All but one of the queued frames is time the line is surely busy.
            const std::size_t queued = board.typing_queued(SIO0);
            span = std::min(span, std::max<vtime>(1, (queued > 1 ? queued - 1 : 0) * board.snapshot().serial[SIO0].uart.frame_time));
        }
        if (input_done && keys.empty()) span = std::min(span, std::max<vtime>(1, last_activity + idle_exit - std::min(board.now(), last_activity + idle_exit)));
        run_slice(span);
        pass_output();
    }
    const bool decided = hook && hook->decided();
    const int sig = process_signals::deferred_signal();
    if (hook && !decided && board.state() == RunState::Running)
        hook->ended(sig ? std::string("ended by ") + process_signals::signal_name(sig) : "standard output failed");
    if (gave_up) {
        pass_output();
        const std::string tail = decoder.flush();
        if (output_ok && !tail.empty()) write_fd(out_fd, tail);
        write_fd(err_fd, "\nexboard: standard input has ended and nothing has crossed the line for " +
                             format_span(idle_exit, board.time()) + "; stopping the program, which was still running (the CPU was at " +
                             board.whereabouts() + ")\n");
        return EXIT_IDLE;
    }
    pass_output();
    const std::string tail = decoder.flush();
    if (output_ok && !tail.empty()) write_fd(out_fd, tail);
    if (sig && board.state() == RunState::Running) return 0;   // the signal ends exboard
    if (!output_ok) return EXIT_FAIL;
    if (decided && board.state() == RunState::Running) return 0;   // the checks say how it went
    if (board.state() == RunState::Faulted) {
        write_fd(err_fd, fault_report(board));
        return EXIT_GUEST_FAULT;
    }
    if (board.state() == RunState::Killed) {
        write_fd(err_fd, "exboard: gdb ended the run\n");
        return 0;
    }
    return board.exit_status();
}

}  // namespace exboard
