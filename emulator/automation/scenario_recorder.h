// --record-scenario FILE: a run written down as a scenario that replays it. What was typed
// becomes write-serial steps at the virtual times it was typed (a delay after the text that
// came before it), and each stretch of what came back becomes the wait-serial before the next
// keys, whole, so that a replay waits for exactly what the program said. The program's end
// becomes expect-exit. A teacher does the exercise once, in a session, and grades with the
// file: on the same program it passes, byte for byte the same run.
//
// With both serial ports in the run, SIO1's keys and what came back on it become the same steps
// with `port: 1`; before keys on either port, a replay waits for what came back on each, and
// what comes back on one port does not cut the keys being typed on the other.
//
// The steps are written as the run goes, each once it is known whole, so that the recorder
// keeps only the keys being typed and what came back since its last step, and that much only
// up to RECEIVED_CHUNK bytes: a longer stretch is waited for in several steps, one after
// another, which a replay matches just as it would the whole.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include "machine/vtime.h"

namespace exboard {

class ScenarioRecorder {
public:
    static constexpr std::size_t RECEIVED_CHUNK = 4096;

    // Writes the file's head to `out` at once; `program` names it in the file's comment.
    ScenarioRecorder(std::ostream& out, const std::string& program);
    // A byte's frame reached the UART from the terminal; `start` is when it began.
    void typed(vtime start, vtime end, std::uint8_t byte) { typed(0, start, end, byte); }
    // A byte reached the terminal.
    void received(vtime when, std::uint8_t byte) { received(0, when, byte); }
    // The same on serial port `port` (0 or 1; 0 is the terminal's).
    void typed(unsigned port, vtime start, vtime end, std::uint8_t byte);
    void received(unsigned port, vtime when, std::uint8_t byte);
    static constexpr unsigned PORTS = 2;
    // Writes the last steps: `exit_status` when the program ended (else -1).
    void finish(int exit_status);

private:
    void write_burst();
    void write_received();

    std::ostream& out_;
    // The keys being typed: frames back to back with nothing received in between.
    bool typing_ = false;
    unsigned burst_port_ = 0;
    vtime burst_start_ = 0, burst_end_ = 0;   // the first frame's start, the last frame's end
    std::string burst_;
    std::string received_[PORTS];   // received on each port since the last step that waited for bytes
    vtime received_at_ = 0;      // when the last byte received arrived
    vtime at_ = 0;               // where a replay stands in virtual time, for the next delay
    bool any_ = false, finished_ = false;
};

// Line bytes as a scenario's text: UTF-8 for the EUC-KR, \r \n \t \\ and \xNN escapes for the
// rest, quoted for YAML.
std::string scenario_quote(const std::string& bytes);

}  // namespace exboard
