/*
 * Tallies board events passed to take() for later queries: interrupt events by input and kind, and
 * the program's own writes by port. take() adds no port entries, so watch_port() must name a port
 * before the writes that are to be counted.
 */
#include "automation/inside_counts.h"

namespace exboard {

void InsideCounts::watch_port(std::uint16_t port, std::optional<std::uint32_t> value) {
    Port& p = ports_[port];
    // Watching the same value again keeps its count, as emplace leaves an existing entry alone.
    if (value) p.values.emplace(*value, 0);
}

void InsideCounts::take(const ProbeEvent& e, bool into_program) {
    const auto count = [this](int irq, IrqEvent kind) {
        if (irq >= 0 && irq < IRQ_INPUTS) ++irqs_[irq][static_cast<int>(kind)];
    };
    switch (e.kind) {
    case ProbeKind::IrqLevel:
        if (e.level) count(e.irq, IrqEvent::Raised);
        break;
    case ProbeKind::Irq:
        count(e.irq, IrqEvent::Acknowledged);   // -1, a software INT, is no input's
        // Adds to Acknowledged, so one interrupt entering the program counts under both kinds.
        if (into_program) count(e.irq, IrqEvent::Handled);
        break;
    case ProbeKind::Eoi:
        count(e.irq, IrqEvent::Eoi);
        break;
    case ProbeKind::Io: {
        // The program's own writes: NUVEK's console service writing the UART is not the program.
        if (!e.write || e.origin != Origin::Program) break;
        auto it = ports_.find(e.port);
        if (it == ports_.end()) break;
        Port& p = it->second;
        ++p.any;
        p.last = e.value;
        auto v = p.values.find(e.value);
        // With only 1 watched, writes of 1, 2, 1 give any 3, last 1 and a count of 2 for value 1.
        if (v != p.values.end()) ++v->second;
        break;
    }
    default: break;
    }
}

std::uint64_t InsideCounts::irq(int irq, IrqEvent kind) const {
    if (irq < 0 || irq >= IRQ_INPUTS) return 0;
    return irqs_[irq][static_cast<int>(kind)];
}

InsideCounts::PortWrites InsideCounts::port(std::uint16_t port, std::optional<std::uint32_t> value) const {
    PortWrites w;
    auto it = ports_.find(port);
    if (it == ports_.end()) return w;
    w.any = it->second.any;
    w.last = it->second.last;
    if (!value) {
        w.count = w.any;
    } else {
        auto v = it->second.values.find(*value);
        // An unwatched value leaves count at its default, though any includes its writes.
        if (v != it->second.values.end()) w.count = v->second;
    }
    return w;
}

}  // namespace exboard
