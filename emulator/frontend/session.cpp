#include "frontend/session.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "board/board.h"
#include "frontend/run_common.h"
#include "frontend/terminal.h"
#include "machine/hex.h"

namespace exboard {

// ---- pacing ---------------------------------------------------------------------------------

void Pacer::anchor(vtime v, Clock::time_point wall) {
    v0_ = v;
    w0_ = wall;
}

vtime Pacer::due(vtime now, Clock::time_point wall) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - w0_).count();
    if (elapsed <= 0) return 0;
    const auto target = static_cast<vtime>(v0_ + static_cast<unsigned __int128>(elapsed) * ips_ / 1'000'000'000u);
    if (target <= now) return 0;
    if (target - now > max_lag_) {
        // Behind by more than we are willing to make up: keep only max_lag of the debt.
        const auto lag_ns = static_cast<long long>(static_cast<unsigned __int128>(max_lag_) * 1'000'000'000u / ips_);
        anchor(now, wall - std::chrono::nanoseconds(lag_ns));
        return max_lag_;
    }
    return target - now;
}

Pacer::Clock::duration Pacer::until(vtime v, Clock::time_point wall) const {
    if (v <= v0_) return Clock::duration::zero();
    const auto ns = static_cast<long long>((static_cast<unsigned __int128>(v - v0_) * 1'000'000'000u + ips_ - 1) / ips_);
    const Clock::time_point at = w0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
    return at > wall ? at - wall : Clock::duration::zero();
}

Pacer::Clock::duration Pacer::sleep_for(vtime now, vtime quiet_until, vtime step, Clock::time_point wall,
                                        Clock::duration longest) const {
    // No event within the hour (or none at all) is as good as one an hour off, and keeps the
    // sums in range.
    const vtime hour = ips_ * 3600;
    const vtime next = quiet_until <= now ? now + step : quiet_until - now > hour ? now + hour : quiet_until;
    return std::min(longest, until(next, wall));
}

// ---- what the board shows ---------------------------------------------------------------------

BoardStatus read_board_status(const Board& board, unsigned port) {
    const BoardSnapshot b = board.snapshot();
    auto at = [](const VectorSnapshot& v) { return static_cast<std::uint32_t>(v.handler.segment) << 16 | v.handler.offset; };
    BoardStatus s;
    s.led_lit = b.led_lit;
    s.ticks = b.ticks;
    s.seconds = b.seconds;
    s.vector_0c = b.vector_0c.owner;
    s.vector_0c_at = at(b.vector_0c);
    s.vector_1c = b.vector_1c.owner;
    s.vector_1c_at = at(b.vector_1c);
    const SerialSnapshot& terminal = b.serial.at(port);
    s.irq = terminal.irq;
    s.irq4_masked = terminal.irq_masked;
    s.ier = terminal.uart.ier;
    s.overruns = terminal.uart.overruns;
    return s;
}

// ---- what both runs share -------------------------------------------------------------------

namespace frontend_detail {

namespace {

}  // namespace

bool write_fd(int fd, const char* data, std::size_t size) { return write_fully(fd, data, size); }
bool write_fd(int fd, const std::string& s) { return write_fd(fd, s.data(), s.size()); }

std::shared_ptr<Collected> collect(Board& board) {
    auto c = std::make_shared<Collected>();
    std::weak_ptr<Collected> weak = c;
    board.on_terminal_byte([weak](const TerminalByte& b) {
        if (auto p = weak.lock()) p->line_output += static_cast<char>(b.byte);
    });
    board.on_transmit([weak](unsigned port, const TerminalByte& b, vtime) {
        auto p = weak.lock();
        if (p && port == 1) p->sio1_output += static_cast<char>(b.byte);
    });
    board.on_diagnostic([weak](const std::string& d) {
        if (auto p = weak.lock()) p->diagnostics.push_back(d);
    });
    return c;
}

std::string seconds_text(const Board& board) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", board.time().to_seconds(board.now()));
    return b;
}

std::string fault_report(const Board& board) {
    const Fault& f = board.fault();
    if (f.named) return "exboard: " + f.what + " (after " + seconds_text(board) + " of virtual time)\n";
    std::string s = "exboard: guest fault: " + f.what + " at " + hex_far(f.cs, f.ip);
    if (!f.symbol.empty()) s += " (" + f.symbol + ")";
    if (!f.instruction.empty()) s += ": " + f.instruction;
    return s + ", after " + seconds_text(board) + " of virtual time\n";
}

}  // namespace frontend_detail

int run_frontend(Board& board, const FrontendOptions& options, int in_fd, int out_fd, int err_fd) {
    if (options.serial.kind == SerialSpec::Kind::Stdio && !isatty(in_fd))
        return run_piped(board, options, in_fd, out_fd, err_fd);
    return run_interactive(board, options, in_fd, out_fd, err_fd);
}

}  // namespace exboard
