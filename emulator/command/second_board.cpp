/*
 * Joins a second board to the first by a cable and reports on it when the run ends. The
 * constructor settles the ports, builds the Lab on both boards and then a target that brings the
 * second board up to date before it is looked at. finish() comes after the first board's run: it
 * may let the second run on, writes its output and its end to `err`, and works out the exit
 * status.
 */
#include "command/second_board.h"

#include <algorithm>

#include "machine/exit_status.h"
#include "machine/process_signals.h"

namespace exboard {

namespace {

// The cable's ports as given, or SIO1 on each board that has one (SIO0 on one that has not).
CablePorts cable_ports(const std::string& given, const Board& first, const Board& second) {
    if (!given.empty()) {
        try {
            // Only the form of the text is judged here; whether the boards have these ports comes
            // out when the Lab is built.
            return parse_cable_ports(given);
        } catch (const CableError& e) {
            throw CableError(std::string("--cable ") + e.what());   // "--cable 'x': ..."
        }
    }
    // Each board is judged by itself, so one with two ports and one with a single port give SIO1
    // to SIO0.
    return {first.serial_ports() > 1 ? 1u : 0u, second.serial_ports() > 1 ? 1u : 0u};
}

// The second board, caught up with the first before the checks look at it.
class CaughtUp : public BoardTarget {
public:
    CaughtUp(Board& board, Lab& lab) : BoardTarget(board), lab_(lab) {}
    // The qualified call matters: look().now() would be virtual and come back here without end.
    // The same goes for the overrides below.
    vtime now() const override { return look().BoardTarget::now(); }
    RunState state() const override { return look().BoardTarget::state(); }
    int exit_status() const override { return look().BoardTarget::exit_status(); }
    const Fault& fault() const override { return look().BoardTarget::fault(); }
    bool led() const override { return look().BoardTarget::led(); }
    std::size_t led_changes() const override { return look().BoardTarget::led_changes(); }
    const TerminalHistory& terminal() const override { return look().BoardTarget::terminal(); }
    std::string whereabouts() const override { return look().BoardTarget::whereabouts(); }

private:
    // Const, yet it moves the board on: lab_ is a reference, so constness does not reach the Lab.
    const CaughtUp& look() const {
        lab_.catch_up();
        return *this;
    }
    Lab& lab_;
};

}  // namespace

LineSettings second_board_line(unsigned port, const FrontendOptions& first, const SecondBoardOptions& options,
                               const CablePorts& cable) {
    LineSettings s = first.line(port);
    // Reads the first board's setting, so it has to come before s.serial is replaced. With the
    // cable on SIO0:SIO1, cable.second is SIO1, and board 2's SIO1 is not served here.
    const bool here = port == SIO0 || (s.serial.kind == SerialSpec::Kind::Stdio && port != cable.second);
    s.serial = here ? SerialSpec{} : SerialSpec::none();
    if (options.charset[port]) s.charset = *options.charset[port];
    if (options.imap[port]) s.imap = *options.imap[port];
    if (options.omap[port]) s.omap = *options.omap[port];
    return s;
}

SecondBoard::SecondBoard(Board& first, std::unique_ptr<Board> second, const SecondBoardOptions& options)
    : board_(std::move(second)), program_(options.program) {
    // Uses *board_, which the initializer list has already filled; `second` is empty by now.
    // board_ is declared before lab_ and target_, so it is destroyed after them.
    const CablePorts ports = cable_ports(options.cable, first, *board_);
    try {
        lab_ = std::make_unique<Lab>(first, *board_, ports);
    } catch (const CableError& e) {
        // Only ports named on the command line can be missing.
        throw CableError("--cable " + options.cable + ": " + e.what());
    }
    target_ = std::make_unique<CaughtUp>(*board_, *lab_);
}

int SecondBoard::finish(int status, bool checked, bool ended_from_outside, int timeout_status, const LineSettings& sio0,
                        std::uint64_t shown, std::ostream& err) {
    Board& b = *board_;
    const Board& first = lab_->first();
    // A first board stopped while still running, by a time-out for instance, does not count as
    // ended, and the second is then not run on.
    const bool first_ended = first.state() == RunState::Exited || first.state() == RunState::Faulted;
    if (first_ended && !ended_from_outside && b.state() == RunState::Running)
        lab_->run_second_on(b.time().from_seconds(RUN_ON_SECONDS),
                            [] { return process_signals::deferred_signal() != 0; });
    // Counted from the first board's end: a session may have run the second on already.
    const vtime ran_on = b.now() > first.now() ? b.now() - first.now() : 0;
    const std::string name = "board 2 (" + program_ + ")";
    const TerminalHistory& t = b.terminal();
    // Positions count from power-on, and t.first() is the oldest byte still kept. With 5000 bytes
    // sent, the first 1000 dropped and 200 shown, `from` is 1000 and the report says "its last
    // 4000 bytes". The inner min keeps `shown` within what was sent.
    const std::size_t from = std::max<std::size_t>(t.first(), static_cast<std::size_t>(std::min<std::uint64_t>(shown, t.size())));
    if (from < t.size()) {
        std::string bytes;
        for (std::size_t i = from; i < t.size(); ++i) bytes += static_cast<char>(t[i].byte);
        // The map works on bytes, so it goes before the decoding. flush() then brings out what the
        // decoder still holds if the bytes end inside a character.
        bytes = sio0.imap.apply(bytes);
        LineDecoder decoder(sio0.charset);
        std::string text;
        decoder.decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), text);
        decoder.flush(text);
        std::string what = " sent on SIO0";
        if (shown > 0) what += " after the session";
        if (from > shown) what += " (its last " + std::to_string(t.size() - from) + " bytes)";
        err << "exboard: " << name << what << ":\n" << text << (text.empty() || text.back() == '\n' ? "" : "\n");
    }
    for (const std::string& n : lab_->notes()) err << "exboard: " << n << "\n";
    std::string verdict = lab_->second_verdict();
    const bool stopped = b.state() == RunState::Running;
    if (stopped) {
        // Adding 0.5 before the cast rounds to the nearest second: 9.6 becomes 10.
        const std::string after =
            std::to_string(static_cast<long long>(b.time().to_seconds(ran_on) + 0.5)) + " s after board 1's program ended";
        verdict = "was stopped, still running" +
                  (!first_ended           ? std::string(" when board 1's run ended")
                   : ended_from_outside ? " when the run was ended, " + after
                                          : " " + after) +
                  " (the CPU at " + b.whereabouts() + ")";
    }
    err << "exboard: " << name << " " << verdict << "\n";
    // A run the user ended (the quit key), or one the checks judged, keeps its status.
    if (checked || status != 0 || !first_ended || ended_from_outside) return status;
    // Reached only when the first program ended by itself, no checks judged the run and the status
    // is 0. So 0 comes out if the second program also exited with 0, and a fault there is not
    // hidden by the first one's success.
    switch (b.state()) {
    case RunState::Exited: return b.exit_status();
    case RunState::Faulted: return EXIT_GUEST_FAULT;
    case RunState::Running: return timeout_status;
    default: return status;
    }
}

}  // namespace exboard
