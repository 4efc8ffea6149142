#include "lab/lab.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>

#include "devices/uart16450.h"
#include "machine/hex.h"

namespace exboard {

CablePorts parse_cable_ports(const std::string& text) {
    const auto port = [&text](std::string name) -> unsigned {
        std::string upper;
        for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (upper.rfind("SIO", 0) == 0) upper.erase(0, 3);
        if (upper.empty() || upper.size() > 2 || upper.find_first_not_of("0123456789") != std::string::npos)
            throw CableError("'" + text + "': '" + name + "' is not a serial port (write SIO0, SIO1 or the port's number)");
        return static_cast<unsigned>(std::stoul(upper));
    };
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        const unsigned p = port(text);
        return {p, p};
    }
    if (text.find(':', colon + 1) != std::string::npos)
        throw CableError("'" + text + "': a cable has two ends (FIRST:SECOND, such as SIO1:SIO1)");
    return {port(text.substr(0, colon)), port(text.substr(colon + 1))};
}

struct Lab::Link {
    Board* boards[2];
    unsigned ports[2];
    std::string port_names[2];
    bool alive = true;
    // While the first board is in its past, the second is the history's to move.
    std::function<bool()> in_past;
    // What the cable itself holds, put back with the boards when they go back in time.
    struct InFlight {
        vtime end;
        std::uint16_t divisor;
    };
    struct State {
        std::vector<std::string> notes;
        std::uint64_t dropped = 0;
        // The divisors last found to differ, each way, so that a mismatch is said once.
        std::uint32_t mismatch[2] = {~0u, ~0u};
        // The frames on their way to each board: when each arrives and the divisor it was sent at.
        std::deque<InFlight> in_flight[2];
        bool backlog_said[2] = {false, false};
    } state;
    // The most bytes a port's line may hold before a byte from the cable is lost.
    static constexpr std::size_t CABLE_BACKLOG = 64;

    // How far the first board may run ahead of the second: the shortest frame either end could
    // send (divisor 1), so that a frame the second starts once it is brought up, at whatever
    // rate its program has just chosen, ends no earlier than where the first board is.
    vtime quantum() const {
        const vtime a = boards[0]->time().frame_time(1), b = boards[1]->time().frame_time(1);
        return std::max<vtime>(1, std::min(a, b));
    }

    void note(const std::string& text) {
        if (state.notes.size() == CABLE_NOTES) {
            state.notes.erase(state.notes.begin());
            ++state.dropped;
        }
        state.notes.push_back(text);
    }

    std::string rate(unsigned side, std::uint16_t divisor) const {
        const double bits = boards[side]->time().uart_clock_hz / (16.0 * (divisor ? divisor : 65536));
        std::string r = std::to_string(static_cast<long long>(bits + 0.5));
        return r + " bit/s (divisor " + std::to_string(divisor) + ")";
    }

    // A frame from board `from` has started: it reaches the other end as its stop bit does. A
    // board whose program has ended hears nothing more (nor keeps what it would have heard).
    void carry(unsigned from, std::uint8_t byte, vtime start, vtime end) {
        if (!alive) return;
        const unsigned to = 1 - from;
        if (boards[to]->state() != RunState::Running) return;
        // The port's line is shared with what is typed on it (a cable on the console's port):
        // what cannot get onto it in good time is lost, as an overrun, not kept without end.
        if (boards[to]->typing_queued(ports[to]) >= CABLE_BACKLOG) {
            if (!state.backlog_said[to])
                note("cable: board " + std::to_string(to + 1) + "'s " + port_names[to] + " had " +
                     std::to_string(CABLE_BACKLOG) + " bytes waiting on its line (what was typed on it as well), and "
                     "bytes from board " + std::to_string(from + 1) + " were lost");
            state.backlog_said[to] = true;
            return;
        }
        state.in_flight[to].push_back({end, boards[from]->uart(ports[from]).divisor()});
        boards[to]->receive_frame(ports[to], byte, start, end);
    }

    // A byte has reached board `side`'s UART: if it came over the cable at another rate than
    // the UART's, a real receiver would have read garbage; said once for each pair of rates.
    void received(unsigned side) {
        if (!alive) return;
        const vtime now = boards[side]->now();
        auto& q = state.in_flight[side];
        // Frames delayed behind typed bytes are not told apart: only one on time is checked.
        std::optional<std::uint16_t> on_time;
        while (!q.empty() && q.front().end <= now) {
            if (q.front().end == now) on_time = q.front().divisor;
            q.pop_front();
        }
        if (!on_time) return;
        const std::uint16_t sent = *on_time;
        const std::uint16_t heard = boards[side]->uart(ports[side]).divisor();
        const unsigned from = 1 - side;
        const std::uint32_t pair = (std::uint32_t{sent} << 16) | heard;
        if (sent != heard && state.mismatch[from] != pair)
            note("cable: board " + std::to_string(from + 1) + "'s " + port_names[from] + " sent at " + rate(from, sent) +
                 " while board " + std::to_string(side + 1) + "'s " + port_names[side] + " received at " +
                 rate(side, heard) + ": a real receiver would have read garbage; the cable passed the bytes whole");
        state.mismatch[from] = sent != heard ? pair : ~0u;
    }

    // Between the first board's slices: the second is brought up to it.
    void catch_up() {
        if (!alive || (in_past && in_past())) return;
        Board& a = *boards[0];
        Board& b = *boards[1];
        if (b.state() == RunState::Running && b.now() < a.now()) b.run_for(a.now() - b.now());
    }

    vtime horizon() const {
        if (!alive || boards[1]->state() != RunState::Running) return VTIME_NEVER;
        return boards[1]->now() + quantum();
    }
};

namespace {

std::string port_name(Board& board, unsigned port) {
    const BoardSnapshot s = board.snapshot();
    return port < s.serial.size() ? s.serial[port].name : "port " + std::to_string(port);
}

void check_port(Board& board, unsigned port, int number) {
    if (port < board.serial_ports()) return;
    std::string have;
    for (const SerialSnapshot& p : board.snapshot().serial) have += std::string(have.empty() ? "" : ", ") + p.name;
    throw CableError("board " + std::to_string(number) + " has no serial port SIO" + std::to_string(port) +
                     " for the cable (it has " + have + ")");
}

}  // namespace

Lab::Lab(Board& first, Board& second, CablePorts ports) : link_(std::make_shared<Link>()), ports_(ports) {
    if (&first == &second) throw CableError("a cable joins two boards, not a board to itself");
    check_port(first, ports.first, 1);
    check_port(second, ports.second, 2);
    Link& l = *link_;
    l.boards[0] = &first;
    l.boards[1] = &second;
    l.ports[0] = ports.first;
    l.ports[1] = ports.second;
    l.port_names[0] = port_name(first, ports.first);
    l.port_names[1] = port_name(second, ports.second);
    // The hooks hold the link, not the lab: once the lab is gone they do nothing.
    std::shared_ptr<Link> link = link_;
    first.on_frame_start(ports.first, [link](std::uint8_t byte, vtime start, vtime end) { link->carry(0, byte, start, end); });
    second.on_frame_start(ports.second, [link](std::uint8_t byte, vtime start, vtime end) { link->carry(1, byte, start, end); });
    first.on_frame_received(ports.first, [link](std::uint8_t) { link->received(0); });
    second.on_frame_received(ports.second, [link](std::uint8_t) { link->received(1); });
    first.on_run([link] { link->catch_up(); });
    first.set_horizon([link] { return link->horizon(); });
}

Lab::~Lab() { link_->alive = false; }

Board& Lab::first() { return *link_->boards[0]; }
Board& Lab::second() { return *link_->boards[1]; }
const CablePorts& Lab::ports() const { return ports_; }

void Lab::run_for(vtime span) {
    first().run_for(span);
    link_->catch_up();
}

void Lab::catch_up() { link_->catch_up(); }

bool Lab::run_second_on(vtime span, const std::function<bool()>& stop) {
    Board& b = second();
    const vtime until = first().now() + span;
    if (b.state() == RunState::Running && b.now() < until) {
        if (stop) b.run_until(stop, until - b.now());
        else b.run_for(until - b.now());
    }
    return b.state() != RunState::Running;
}

std::string Lab::second_verdict() const {
    const Board& b = *link_->boards[1];
    switch (b.state()) {
    case RunState::Exited: return "exited with status " + std::to_string(b.exit_status());
    case RunState::Faulted: {
        const Fault& f = b.fault();
        std::string at = hex_far(f.cs, f.ip);
        if (!f.symbol.empty()) at += " (" + f.symbol + ")";
        return f.named ? "was stopped: " + f.what : "stopped by a guest fault: " + f.what + " at " + at;
    }
    case RunState::Killed: return "was ended";
    case RunState::NotLoaded: return "has no program";
    case RunState::Running: break;
    }
    return "was still running, the CPU at " + b.whereabouts();
}

void Lab::keep_history(BoardHistory& history) {
    std::shared_ptr<Link> link = link_;
    history.follow(second(), [link] {
        Link::State saved = link->state;
        return [link, saved] { link->state = saved; };
    });
    link->in_past = history.past_flag();
}

const std::vector<std::string>& Lab::notes() const { return link_->state.notes; }
std::uint64_t Lab::notes_dropped() const { return link_->state.dropped; }

}  // namespace exboard
