// A scripted stand-in for the board, for the automation's own tests: bytes reach the
// terminal, the LED changes and the program ends at set virtual times, and a small "program"
// can answer what is typed. It runs in slices of a chosen size, so that the same script can
// be delivered in big or small chunks.
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "automation/target.h"

namespace exboard::testing {

class FakeTarget : public Target {
public:
    explicit FakeTarget(vtime slice = 1000) : slice_(slice) { config_.cpu_ips = 1'000'000; }

    // ---- The script ---------------------------------------------------------------------
    void at(vtime when, std::function<void()> action) { events_.emplace(std::make_pair(when, seq_++), std::move(action)); }
    void print_at(vtime when, const std::string& text, Origin origin = Origin::Console, vtime spacing = 10) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<std::uint8_t>(text[i]);
            at(when + i * spacing, [this, byte, origin] { terminal_.push_back({now_event_, byte, origin}); });
        }
    }
    void led_at(vtime when, bool lit) {
        at(when, [this, lit] {
            led_ = lit;
            ++led_changes_;
        });
    }
    void exit_at(vtime when, int status) {
        at(when, [this, status] {
            state_ = RunState::Exited;
            status_ = status;
        });
    }
    void fault_at(vtime when, std::string what) {
        at(when, [this, what] {
            state_ = RunState::Faulted;
            fault_.what = what;
            fault_.cs = 0x0F00;
            fault_.ip = 0x0123;
        });
    }
    // Something the board would report from inside (an IRQ's rise, an EOI, a port write).
    // `into_program`: an interrupt taken into the program's own handler.
    void probe_at(vtime when, ProbeEvent e, bool into_program = false) {
        at(when, [this, e, into_program]() mutable {
            e.when = now_event_;
            inside_.take(e, into_program);
        });
    }
    // Handled is an acknowledgment into the program's own handler.
    void irq_at(vtime when, int irq, IrqEvent kind) {
        const auto vector = static_cast<std::uint8_t>(8 + irq);
        switch (kind) {
        case IrqEvent::Raised: probe_at(when, ProbeEvent::irq_level(when, irq, true)); break;
        case IrqEvent::Acknowledged: probe_at(when, ProbeEvent::interrupt(when, vector, irq, 0, 0)); break;
        case IrqEvent::Handled: probe_at(when, ProbeEvent::interrupt(when, vector, irq, 0, 0), true); break;
        case IrqEvent::Eoi: probe_at(when, ProbeEvent::eoi(when, irq, 0x20)); break;
        }
    }
    void port_write_at(vtime when, std::uint16_t port, std::uint32_t value, Origin origin = Origin::Program) {
        probe_at(when, ProbeEvent::io(when, IoAccess{true, port, 1, value, origin}));
    }
    // Called for each typed byte when its frame has arrived.
    std::function<void(std::uint8_t byte, vtime when)> on_input;
    vtime frame = 100;   // one byte's time on the line
    std::vector<std::pair<vtime, std::uint8_t>> typed;   // each typed byte and when it arrived

    // ---- Target -------------------------------------------------------------------------
    const TimeConfig& time() const override { return config_; }
    vtime now() const override { return now_; }
    void type_at(vtime when, const std::string& bytes) override {
        vtime t = std::max({when, now_, line_free_});
        for (char c : bytes) {
            t += frame;
            const auto byte = static_cast<std::uint8_t>(c);
            at(t, [this, byte] {
                typed.emplace_back(now_event_, byte);
                if (on_input) on_input(byte, now_event_);
            });
        }
        line_free_ = t;
    }
    bool run_until(const std::function<bool()>& done, vtime limit) override {
        const vtime end = now_ + limit;
        while (now_ < end && state_ == RunState::Running) {
            now_ = std::min(end, now_ + slice_);
            while (!events_.empty() && events_.begin()->first.first <= now_ && state_ == RunState::Running) {
                auto it = events_.begin();
                now_event_ = it->first.first;
                auto action = std::move(it->second);
                events_.erase(it);
                action();
            }
            ++slices_;
            if (done()) return true;
        }
        return done();
    }
    RunState state() const override { return state_; }
    int exit_status() const override { return status_; }
    const Fault& fault() const override { return fault_; }
    bool led() const override { return led_; }
    std::size_t led_changes() const override { return led_changes_; }
    const TerminalHistory& terminal() const override { return terminal_; }
    InsideCounts& inside() override { return inside_; }

    std::string text() const {
        std::string s;
        for (const auto& b : terminal_) s += static_cast<char>(b.byte);
        return s;
    }
    std::uint64_t slices() const { return slices_; }
    vtime event_time() const { return now_event_; }

private:
    TimeConfig config_;
    vtime slice_;
    vtime now_ = 0, now_event_ = 0, line_free_ = 0;
    std::uint64_t seq_ = 0, slices_ = 0;
    std::map<std::pair<vtime, std::uint64_t>, std::function<void()>> events_;
    TerminalHistory terminal_{Board::TERMINAL_HISTORY};
    RunState state_ = RunState::Running;
    int status_ = 0;
    Fault fault_;
    bool led_ = false;
    std::size_t led_changes_ = 0;
    InsideCounts inside_;
};

}  // namespace exboard::testing
