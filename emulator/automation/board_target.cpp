#include "automation/target.h"

namespace exboard {

const TimeConfig& BoardTarget::time() const { return board_.time(); }
vtime BoardTarget::now() const { return board_.now(); }
void BoardTarget::type_at(vtime when, const std::string& bytes) { board_.type_at(when, bytes); }
bool BoardTarget::run_until(const std::function<bool()>& done, vtime limit) { return board_.run_until(done, limit); }
RunState BoardTarget::state() const { return board_.state(); }
int BoardTarget::exit_status() const { return board_.exit_status(); }
const Fault& BoardTarget::fault() const { return board_.fault(); }
bool BoardTarget::led() const { return board_.led(); }
std::size_t BoardTarget::led_changes() const { return board_.led_history().size(); }
const TerminalHistory& BoardTarget::terminal() const { return board_.terminal(); }
std::string BoardTarget::whereabouts() const { return board_.whereabouts(); }

}  // namespace exboard
