#include "automation/scenario_recorder.h"

#include <cstdio>

#include "automation/text.h"
#include "text/charset.h"
#include "machine/hex.h"

namespace exboard {

std::string scenario_quote(const std::string& bytes) {
    std::string s = "'";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0xA1 && c <= 0xFE && i + 1 < bytes.size()) {
            const auto d = static_cast<unsigned char>(bytes[i + 1]);
            if (d >= 0xA1 && d <= 0xFE) {
                const std::string pair = bytes.substr(i, 2);
                const std::string utf8 = decode_euckr(pair);
                bool round_trip = false;
                try {
                    round_trip = utf8_to_euckr(utf8) == pair;
                } catch (const std::exception&) {
                }
                if (round_trip) {
                    s += utf8;
                    ++i;
                    continue;
                }
            }
        }
        switch (c) {
        case '\r': s += "\\r"; break;
        case '\n': s += "\\n"; break;
        case '\t': s += "\\t"; break;
        case '\\': s += "\\\\"; break;
        case '\'': s += "''"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                s += "\\x" + hex(c, 2);
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "'";
}

namespace {

// A step's value: the text alone on SIO0, as scenarios have always said it; with the port
// otherwise.
std::string step_text(unsigned port, const std::string& bytes) {
    if (port == 0) return scenario_quote(bytes);
    return "{port: " + std::to_string(port) + ", text: " + scenario_quote(bytes) + "}";
}

}  // namespace

ScenarioRecorder::ScenarioRecorder(std::ostream& out, const std::string& program) : out_(out) {
    out_ << "# Recorded by exboard --record-scenario" << (program.empty() ? "" : " from " + program)
         << ". Replay: exboard --scenario FILE PROGRAM\n";
    out_ << "name: 'recorded session'\nversion: 1\nsteps:\n";
}

void ScenarioRecorder::write_burst() {
    if (!typing_) return;
    if (burst_start_ > at_) out_ << "  - delay: " << (burst_start_ - at_) << " insns\n";
    out_ << "  - write-serial: " << step_text(burst_port_, burst_) << "\n";
    at_ = burst_start_;
    typing_ = false;
    burst_.clear();
    any_ = true;
}

void ScenarioRecorder::write_received() {
    for (unsigned port = 0; port < PORTS; ++port) {
        std::string& r = received_[port];
        if (r.empty()) continue;
        out_ << "  - wait-serial: " << step_text(port, r) << "\n";
        r.clear();
        at_ = received_at_;
        any_ = true;
    }
}

void ScenarioRecorder::typed(unsigned port, vtime start, vtime end, std::uint8_t byte) {
    if (finished_ || port >= PORTS) return;
    // Back-to-back frames on one port are one burst of typing, as write-serial sends them.
    if (typing_ && burst_port_ == port && burst_end_ == start) {
        burst_ += static_cast<char>(byte);
        burst_end_ = end;
        return;
    }
    write_burst();
    write_received();   // a replay waits for what came before the keys
    typing_ = true;
    burst_port_ = port;
    burst_start_ = start;
    burst_end_ = end;
    burst_ = std::string(1, static_cast<char>(byte));
}

void ScenarioRecorder::received(unsigned port, vtime when, std::uint8_t byte) {
    if (finished_ || port >= PORTS) return;
    // What comes back ends the keys that went before it on its port; the other port's go on.
    if (!typing_ || burst_port_ == port) write_burst();
    // A long stretch is cut between characters (not inside a two-byte one, which the file
    // shows as itself), or anywhere past twice the chunk.
    std::string& r = received_[port];
    const auto last = r.empty() ? 0u : static_cast<unsigned char>(r.back());
    if (r.size() >= 2 * RECEIVED_CHUNK || (r.size() >= RECEIVED_CHUNK && last < 0x80)) {
        write_burst();
        write_received();
    }
    r += static_cast<char>(byte);
    received_at_ = when;
}

void ScenarioRecorder::finish(int exit_status) {
    if (finished_) return;
    finished_ = true;
    write_burst();
    write_received();
    if (exit_status >= 0) out_ << "  - expect-exit: " << exit_status << "\n";
    else if (!any_) out_ << "  - delay: 1 insns\n";   // nothing happened; a scenario needs a step
}

}  // namespace exboard
