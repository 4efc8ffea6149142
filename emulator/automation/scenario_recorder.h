// --record-scenario FILE: a run written down as a scenario that replays it. What was typed
// becomes write-serial steps at the virtual times it was typed (a delay after the text that
// came before it), and each stretch of what came back becomes the wait-serial before the next
// keys, whole, so that a replay waits for exactly what the program said. The program's end
// becomes expect-exit. A teacher does the exercise once, in a session, and grades with the
// file: on the same program it passes, byte for byte the same run.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "machine/vtime.h"

namespace exboard {

class ScenarioRecorder {
public:
    // A byte's frame reached the UART from the terminal; `start` is when it began.
    void typed(vtime start, vtime end, std::uint8_t byte);
    // A byte reached the terminal.
    void received(vtime when, std::uint8_t byte);
    // Writes the scenario. `exit_status` when the program ended (else -1); `program` names it
    // in the file's comment.
    void write(std::ostream& out, const std::string& program, int exit_status) const;

private:
    struct Burst {
        vtime start = 0, end = 0;   // the first frame's start, the last frame's end
        std::string bytes;
        std::size_t received_before = 0;   // bytes received before the burst began
    };
    std::vector<Burst> bursts_;
    std::string received_;
    std::vector<vtime> received_at_;
};

// Line bytes as a scenario's text: UTF-8 for the EUC-KR, \r \n \t \\ and \xNN escapes for the
// rest, quoted for YAML.
std::string scenario_quote(const std::string& bytes);

}  // namespace exboard
