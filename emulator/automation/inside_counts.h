// What happened inside the board, counted for the scenario steps about it: each interrupt
// request's rises, the CPU's acknowledgments of it (and of those, the ones whose vector led
// into the program's own code rather than NUVEK's), the end-of-interrupt commands that ended
// its service, and the program's writes to the ports (and values) the steps name. The
// counts run from the moment counting began; a step compares them with where they stood
// at the step before it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "machine/probe.h"

namespace exboard {

enum class IrqEvent { Raised, Acknowledged, Handled, Eoi };
constexpr int IRQ_EVENT_KINDS = 4;
constexpr int IRQ_INPUTS = 16;   // the controllers' inputs: IRQ 0-7 the master's, 8-15 the slave's

class InsideCounts {
public:
    // A port (and value, if given) whose writes are to be counted; before the events come.
    // Only what is named is counted, so a program writing every value to every port costs
    // nothing more than the steps that watch it.
    void watch_port(std::uint16_t port, std::optional<std::uint32_t> value);

    // `into_program`: for an interrupt the CPU took, its vector pointed outside NUVEK.
    void take(const ProbeEvent& event, bool into_program = false);

    std::uint64_t irq(int irq, IrqEvent kind) const;

    struct PortWrites {
        std::uint64_t count = 0;              // writes matching what was asked
        std::uint64_t any = 0;                // writes of any value to the port
        std::optional<std::uint32_t> last;    // the last value written there
    };
    PortWrites port(std::uint16_t port, std::optional<std::uint32_t> value) const;

private:
    struct Port {
        std::uint64_t any = 0;
        std::optional<std::uint32_t> last;
        std::map<std::uint32_t, std::uint64_t> values;   // only the values watched
    };
    std::uint64_t irqs_[IRQ_INPUTS][IRQ_EVENT_KINDS] = {};
    std::map<std::uint16_t, Port> ports_;
};

}  // namespace exboard
