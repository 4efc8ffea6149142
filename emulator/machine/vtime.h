// Virtual time: the board's clock counts guest instructions executed since power-on.
#pragma once
#include <cstdint>

namespace exboard {

using vtime = std::uint64_t;
constexpr vtime VTIME_NEVER = ~vtime{0};

// The three rates that turn instructions into seconds, ticks and serial frames.
// They are settings of the board, never of the program that runs on it.
struct TimeConfig {
    std::uint64_t cpu_ips = 5'000'000;     // a 25 MHz 386-class CPU
    std::uint32_t tick_hz = 100;           // the system timer's rate (IRQ0)
    std::uint32_t uart_clock_hz = 1'843'200;

    vtime tick_period() const { return cpu_ips / tick_hz; }
    // One asynchronous frame of `bits` bits at the given divisor: the UART samples at
    // 16 times the bit rate, so one bit lasts 16 * divisor clock periods.
    vtime frame_time(std::uint32_t divisor, std::uint32_t bits = 10) const {
        if (divisor == 0) divisor = 65536;  // a divisor latch of 0 divides by 65536
        return static_cast<vtime>((static_cast<unsigned __int128>(cpu_ips) * 16u * divisor * bits +
                                   uart_clock_hz / 2) / uart_clock_hz);
    }
    vtime from_seconds(double s) const { return static_cast<vtime>(s * static_cast<double>(cpu_ips) + 0.5); }
    double to_seconds(vtime t) const { return static_cast<double>(t) / static_cast<double>(cpu_ips); }
};

}  // namespace exboard
