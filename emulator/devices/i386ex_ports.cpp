#include "devices/i386ex_ports.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace exboard {

namespace {
struct PortRegisters { std::uint16_t cfg, pin, ltc, dir; };
constexpr PortRegisters PORTS[3] = {
    {I386exPortUnit::P1CFG, I386exPortUnit::P1PIN, I386exPortUnit::P1LTC, I386exPortUnit::P1DIR},
    {I386exPortUnit::P2CFG, I386exPortUnit::P2PIN, I386exPortUnit::P2LTC, I386exPortUnit::P2DIR},
    {I386exPortUnit::P3CFG, I386exPortUnit::P3PIN, I386exPortUnit::P3LTC, I386exPortUnit::P3DIR},
};
}  // namespace

void I386exPortUnit::reset() {
    std::memset(regs_, 0, sizeof regs_);
    for (const auto& p : PORTS) {
        regs_[p.cfg - BASE] = 0x00;
        regs_[p.ltc - BASE] = 0xFF;
        regs_[p.dir - BASE] = 0xFF;
    }
    regs_[PINCFG - BASE] = 0x00;
    update_led();
}

std::uint8_t I386exPortUnit::pin_levels(int port_number) const {
    if (port_number < 1 || port_number > 3)
        throw std::out_of_range("I386exPortUnit::pin_levels: port " + std::to_string(port_number) +
                                " is not one of 1-3");
    const PortRegisters& p = PORTS[port_number - 1];
    const std::uint8_t cfg = regs_[p.cfg - BASE], ltc = regs_[p.ltc - BASE];
    return static_cast<std::uint8_t>((ltc & ~cfg) | cfg);
}

std::uint8_t I386exPortUnit::read(std::uint16_t offset) {
    const std::uint16_t port = static_cast<std::uint16_t>(BASE + (offset & (SIZE - 1)));
    for (int n = 1; n <= 3; ++n)
        if (port == PORTS[n - 1].pin) return pin_levels(n);
    return regs_[port - BASE];
}

void I386exPortUnit::write(std::uint16_t offset, std::uint8_t value, Origin) {
    const std::uint16_t port = static_cast<std::uint16_t>(BASE + (offset & (SIZE - 1)));
    if (on_write) on_write({sched_.now(), port, value});
    regs_[port - BASE] = value;   // PnPIN keeps it too, but its reads come from the pins
    update_led();
}

bool I386exPortUnit::led_lit() const {
    return !(regs_[P3CFG - BASE] & LED_PIN_MASK) && !(regs_[P3DIR - BASE] & LED_PIN_MASK) &&
           (regs_[P3LTC - BASE] & LED_PIN_MASK);
}

void I386exPortUnit::update_led() {
    const bool lit = led_lit();
    if (lit == led_) return;
    led_ = lit;
    if (on_led_change) on_led_change(lit);
}

}  // namespace exboard
