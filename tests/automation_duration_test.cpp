#include <gtest/gtest.h>

#include "machine/duration.h"

namespace exboard {
namespace {

struct DurationCase {
    const char* text;
    BareNumber bare;
    vtime expected;
};

// Default time: 5,000,000 instructions a second, 100 ticks a second (50,000 instructions each).
const DurationCase GOOD[] = {
    {"500ms", BareNumber::Refuse, 2'500'000},
    {"30s", BareNumber::Refuse, 150'000'000},
    {"2m", BareNumber::Refuse, 600'000'000},
    {"0.25min", BareNumber::Refuse, 75'000'000},
    {"1.5s", BareNumber::Refuse, 7'500'000},
    {"51ticks", BareNumber::Refuse, 2'550'000},
    {"51 ticks", BareNumber::Refuse, 2'550'000},
    {"1 tick", BareNumber::Refuse, 50'000},
    {"0.5ticks", BareNumber::Refuse, 25'000},
    {"1000us", BareNumber::Refuse, 5'000},
    {"1.128ms", BareNumber::Refuse, 5'640},
    {"100ns", BareNumber::Refuse, 1},      // half an instruction rounds up
    {"99ns", BareNumber::Refuse, 0},
    {"20000 insns", BareNumber::Refuse, 20'000},
    {"1insn", BareNumber::Refuse, 1},
    {"  2s  ", BareNumber::Refuse, 10'000'000},
    {"0ms", BareNumber::Refuse, 0},
    {".5s", BareNumber::Refuse, 2'500'000},
    {"500", BareNumber::Milliseconds, 2'500'000},
    {"30000", BareNumber::Milliseconds, 150'000'000},
    {"1.5", BareNumber::Milliseconds, 7'500},
};

class DurationGood : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationGood, ParsesToInstructions) {
    const DurationCase& c = GetParam();
    EXPECT_EQ(parse_duration(c.text, TimeConfig{}, c.bare), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, DurationGood, ::testing::ValuesIn(GOOD));

struct BadCase {
    const char* text;
    const char* why;   // part of the message
};

const BadCase BAD[] = {
    {"", "empty"},
    {"   ", "empty"},
    {"ms", "does not start with a number"},
    {"500", "a unit is needed"},
    {"-5s", "negative"},
    {"5 parsecs", "unknown unit \"parsecs\""},
    {"5 s x", "unknown unit \"s x\""},
    {"1.2.3s", "more than one decimal point"},
    {"1.5insns", "whole"},
    {"5S", "unknown unit \"S\""},
    {"99999999999999999999999999s", "too long"},
    {"4000000000000m", "too long"},
};

class DurationBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(DurationBad, IsRefusedNamingTheText) {
    const BadCase& c = GetParam();
    try {
        parse_duration(c.text, TimeConfig{}, BareNumber::Refuse);
        FAIL() << "accepted \"" << c.text << "\"";
    } catch (const DurationError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(std::string("\"") + c.text + "\""), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DurationBad, ::testing::ValuesIn(BAD));

TEST(Duration, FollowsTheBoardsRates) {
    TimeConfig slow;
    slow.cpu_ips = 1'000;
    slow.tick_hz = 10;
    EXPECT_EQ(parse_duration("1ms", slow), 1u);
    EXPECT_EQ(parse_duration("3 ticks", slow), 300u);
    EXPECT_EQ(parse_duration("2s", slow), 2'000u);
}

TEST(Duration, FormatsSecondsExactly) {
    const TimeConfig tc;
    EXPECT_EQ(format_seconds(0, tc), "0.000000000");
    EXPECT_EQ(format_seconds(7'500'000, tc), "1.500000000");
    EXPECT_EQ(format_seconds(1, tc), "0.000000200");
    EXPECT_EQ(format_vtime(2'550'000, tc), "0.510000000 s (2550000 instructions)");
    EXPECT_EQ(format_span(2'500'000, tc), "500ms");
    EXPECT_EQ(format_span(5'640, tc), "1.128ms");
    EXPECT_EQ(format_span(150'000'000, tc), "30s");
    EXPECT_EQ(format_span(7'500'000, tc), "1.5s");
    EXPECT_EQ(format_span(VTIME_NEVER, tc), "for ever");
}

TEST(Duration, FormattedSpansParseBack) {
    const TimeConfig tc;
    for (vtime t : {vtime{5}, vtime{5'640}, vtime{2'500'000}, vtime{7'500'000}, vtime{150'000'000}})
        EXPECT_EQ(parse_duration(format_span(t, tc), tc), t) << format_span(t, tc);
}

}  // namespace
}  // namespace exboard
