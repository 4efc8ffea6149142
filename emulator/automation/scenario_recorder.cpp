#include "automation/scenario_recorder.h"

#include <cstdio>

#include "automation/text.h"
#include "text/charset.h"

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
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                s += hex;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "'";
}

void ScenarioRecorder::typed(vtime start, vtime end, std::uint8_t byte) {
    // Back-to-back frames are one burst of typing, as write-serial sends them.
    if (!bursts_.empty() && bursts_.back().end == start && bursts_.back().received_before == received_.size()) {
        bursts_.back().bytes += static_cast<char>(byte);
        bursts_.back().end = end;
        return;
    }
    bursts_.push_back({start, end, std::string(1, static_cast<char>(byte)), received_.size()});
}

void ScenarioRecorder::received(vtime when, std::uint8_t byte) {
    received_ += static_cast<char>(byte);
    received_at_.push_back(when);
}

void ScenarioRecorder::write(std::ostream& out, const std::string& program, int exit_status) const {
    out << "# Recorded by exboard --record-scenario" << (program.empty() ? "" : " from " + program)
        << ". Replay: exboard --scenario FILE PROGRAM\n";
    out << "name: 'recorded session'\nversion: 1\nsteps:\n";
    std::size_t taken = 0;   // received bytes already waited for
    vtime at = 0;            // where the replay stands in virtual time
    bool any = false;
    for (const Burst& b : bursts_) {
        if (b.received_before > taken) {
            out << "  - wait-serial: " << scenario_quote(received_.substr(taken, b.received_before - taken)) << "\n";
            taken = b.received_before;
            at = received_at_[taken - 1];
        }
        if (b.start > at) out << "  - delay: " << (b.start - at) << " insns\n";
        out << "  - write-serial: " << scenario_quote(b.bytes) << "\n";
        at = b.start;
        any = true;
    }
    if (received_.size() > taken) {
        out << "  - wait-serial: " << scenario_quote(received_.substr(taken)) << "\n";
        any = true;
    }
    if (exit_status >= 0) out << "  - expect-exit: " << exit_status << "\n";
    else if (!any) out << "  - delay: 1 insns\n";   // nothing happened; a scenario needs a step
}

}  // namespace exboard
