#include "machine/duration.h"

#include <cctype>
#include <cstdint>

namespace exboard {

namespace {

using u128 = unsigned __int128;

struct Unit {
    const char* name;
    // One unit is num / den instructions.
    u128 num, den;
    bool whole_only;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

[[noreturn]] void fail(const std::string& text, const std::string& why) {
    throw DurationError("bad duration " + quoted(text) + ": " + why);
}

}  // namespace

vtime parse_duration(const std::string& text, const TimeConfig& time, BareNumber bare) {
    std::size_t i = 0, n = text.size();
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    while (n > i && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
    if (i == n) fail(text, "it is empty (write e.g. 500ms, 2s or 51 ticks)");
    if (text[i] == '-') fail(text, "a duration cannot be negative");
    if (text[i] == '+') ++i;

    // The number, as an integer `mantissa` over 10^`decimals`.
    u128 mantissa = 0;
    unsigned digits = 0, decimals = 0;
    bool point = false;
    for (; i < n; ++i) {
        char c = text[i];
        if (c == '.') {
            if (point) fail(text, "more than one decimal point");
            point = true;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            if (digits >= 30) fail(text, "too many digits");
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            ++digits;
            if (point) ++decimals;
        } else {
            break;
        }
    }
    if (digits == 0) fail(text, "it does not start with a number");
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(i, n - i);

    const u128 ips = time.cpu_ips;
    const Unit units[] = {
        {"ns", ips, 1'000'000'000, false},   {"us", ips, 1'000'000, false},
        {"ms", ips, 1'000, false},           {"s", ips, 1, false},
        {"m", ips * 60, 1, false},           {"min", ips * 60, 1, false},
        {"tick", time.tick_period(), 1, false}, {"ticks", time.tick_period(), 1, false},
        {"insn", 1, 1, true},                {"insns", 1, 1, true},
    };
    const Unit* found = nullptr;
    if (unit.empty()) {
        if (bare == BareNumber::Refuse) fail(text, "a unit is needed (ns, us, ms, s, m, ticks or insns)");
        found = &units[2];   // milliseconds
    } else {
        for (const Unit& u : units)
            if (unit == u.name) found = &u;
        if (!found) fail(text, "unknown unit " + quoted(unit) + " (use ns, us, ms, s, m, ticks or insns)");
    }

    u128 scale = 1;
    for (unsigned d = 0; d < decimals; ++d) scale *= 10;
    if (found->whole_only && mantissa % scale != 0) fail(text, "instructions are counted whole");
    const u128 den = scale * found->den;
    // mantissa < 10^30 and num < 2^64 * 60: the product fits in 128 bits.
    if (found->num != 0 && mantissa > (~u128{0} - den / 2) / found->num) fail(text, "too long");
    const u128 value = (mantissa * found->num + den / 2) / den;
    if (value >= VTIME_NEVER) fail(text, "too long");
    return static_cast<vtime>(value);
}

std::string format_seconds(vtime t, const TimeConfig& time) {
    const std::uint64_t ips = time.cpu_ips ? time.cpu_ips : 1;
    const std::uint64_t whole = t / ips;
    const std::uint64_t nanos = static_cast<std::uint64_t>(static_cast<u128>(t % ips) * 1'000'000'000u / ips);
    std::string frac = std::to_string(nanos);
    return std::to_string(whole) + "." + std::string(9 - frac.size(), '0') + frac;
}

std::string format_vtime(vtime t, const TimeConfig& time) {
    return format_seconds(t, time) + " s (" + std::to_string(t) + " instructions)";
}

std::string format_span(vtime t, const TimeConfig& time) {
    if (t == VTIME_NEVER) return "for ever";
    const std::uint64_t ips = time.cpu_ips ? time.cpu_ips : 1;
    // Nanoseconds, exact when cpu_ips divides 10^9 evenly, rounded otherwise.
    const u128 ns = (static_cast<u128>(t) * 1'000'000'000u + ips / 2) / ips;
    auto trimmed = [](u128 v, u128 div, const char* unit) {
        std::string s = std::to_string(static_cast<std::uint64_t>(v / div));
        u128 rest = v % div;
        if (rest) {
            std::string f;
            for (u128 d = div / 10; d && rest; d /= 10) { f += static_cast<char>('0' + static_cast<int>(rest / d)); rest %= d; }
            s += "." + f;
        }
        return s + unit;
    };
    if (t != 0 && ns == 0) return std::to_string(t) + " insns";
    if (ns >= 1'000'000'000u) return trimmed(ns, 1'000'000'000u, "s");
    if (ns >= 1'000'000u) return trimmed(ns, 1'000'000u, "ms");
    if (ns >= 1'000u) return trimmed(ns, 1'000u, "us");
    return trimmed(ns, 1, "ns");
}

}  // namespace exboard
