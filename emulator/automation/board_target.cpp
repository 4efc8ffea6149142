#include "automation/target.h"

#include "machine/process_signals.h"

namespace exboard {

const TimeConfig& BoardTarget::time() const { return board_.time(); }
vtime BoardTarget::now() const { return board_.now(); }
void BoardTarget::type_at(vtime when, const std::string& bytes) { board_.type_at(SIO0, when, bytes); }
// A signal that is to end exboard in order stops the board between two slices; the checks then
// find the run interrupted.
bool BoardTarget::run_until(const std::function<bool()>& done, vtime limit) {
    board_.run_until([&done] { return process_signals::deferred_signal() != 0 || done(); }, limit);
    return done();
}
std::string BoardTarget::interrupted() const {
    const int sig = process_signals::deferred_signal();
    return sig ? std::string("ended by ") + process_signals::signal_name(sig) : std::string();
}
RunState BoardTarget::state() const { return board_.state(); }
int BoardTarget::exit_status() const { return board_.exit_status(); }
const Fault& BoardTarget::fault() const { return board_.fault(); }
bool BoardTarget::led() const { return board_.led(); }
std::size_t BoardTarget::led_changes() const { return board_.led_history().size(); }
const TerminalHistory& BoardTarget::terminal() const { return board_.terminal(); }
void BoardTarget::type_at(unsigned port, vtime when, const std::string& bytes) { board_.type_at(port, when, bytes); }
const TerminalHistory& BoardTarget::line_output(unsigned port) const { return board_.line_output(port); }
InsideCounts& BoardTarget::inside() {
    // Counted only once a scenario asks: a probe on the board costs every port access.
    if (!inside_) {
        inside_ = std::make_shared<InsideCounts>();
        board_.add_probe([counts = inside_, &board = board_](const ProbeEvent& e) {
            // The program's own handler: the vector is no longer the one NUVEK put there.
            const bool into_program = e.kind == ProbeKind::Irq && board.vector(e.vector) != board.nuvek_vector(e.vector);
            counts->take(e, into_program);
        });
    }
    return *inside_;
}
std::string BoardTarget::whereabouts() const { return board_.whereabouts(); }

}  // namespace exboard
