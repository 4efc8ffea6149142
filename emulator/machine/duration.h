// Spans of virtual time as people write them on the command line and in scenarios:
// "500ms", "1.5s", "2m", "51 ticks", "20000 insns". Everything ends up in instructions,
// the board's own unit, so a run is the same whatever the host.
#pragma once
#include <stdexcept>
#include <string>

#include "machine/vtime.h"

namespace exboard {

struct DurationError : std::invalid_argument { using std::invalid_argument::invalid_argument; };

// What a number without a unit means. Scenarios insist on a unit (as Wokwi's do); the
// command line's --timeout takes a bare number as milliseconds, as Wokwi's CLI does.
enum class BareNumber { Refuse, Milliseconds };

// Grammar: NUMBER [spaces] UNIT, NUMBER being digits with at most one '.', UNIT one of
//   ns us ms s m min            (seconds and their multiples, at the board's cpu_ips)
//   tick ticks                  (periods of the system timer: tick_period() instructions)
//   insn insns                  (instructions, whole numbers only)
// The result is rounded to the nearest instruction. Throws DurationError naming the text.
vtime parse_duration(const std::string& text, const TimeConfig& time,
                     BareNumber bare = BareNumber::Refuse);

// "1.234567890" (seconds, nine decimals, exact integer arithmetic: no host rounding).
std::string format_seconds(vtime t, const TimeConfig& time);
// "1.234567890 s (6172839 instructions)", for messages.
std::string format_vtime(vtime t, const TimeConfig& time);
// The shortest plain way to write a span for people: "2s", "500ms", "1.128ms", "37 insns".
std::string format_span(vtime t, const TimeConfig& time);

}  // namespace exboard
