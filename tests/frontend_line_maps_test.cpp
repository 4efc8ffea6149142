// picocom's line-ending maps: parsing the tokens and rewriting the bytes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "frontend/line_maps.h"

namespace exboard {
namespace {

struct MapCase {
    const char* tokens;
    std::string in;
    std::string out;
};

class LineMapApply : public ::testing::TestWithParam<MapCase> {};

TEST_P(LineMapApply, RewritesAsPicocomDoes) {
    const MapCase& c = GetParam();
    const LineMap map = LineMap::parse(c.tokens);
    EXPECT_EQ(map.apply(c.in), c.out) << "--map " << c.tokens;
    // Mapping is byte by byte, so pieces give the same result as the whole.
    std::string pieces;
    for (char ch : c.in) pieces += map.apply(std::string(1, ch));
    EXPECT_EQ(pieces, c.out);
}

const std::string SAMPLE = "a\rb\nc\r\nd\be\x7f";

INSTANTIATE_TEST_SUITE_P(
    Tokens, LineMapApply,
    ::testing::Values(
        MapCase{"", SAMPLE, SAMPLE},
        MapCase{"none", SAMPLE, SAMPLE},
        MapCase{"crlf", SAMPLE, "a\nb\nc\n\nd\be\x7f"},
        MapCase{"crcrlf", SAMPLE, "a\r\nb\nc\r\n\nd\be\x7f"},
        MapCase{"igncr", SAMPLE, "ab\nc\nd\be\x7f"},
        MapCase{"lfcr", SAMPLE, "a\rb\rc\r\rd\be\x7f"},
        MapCase{"lfcrlf", SAMPLE, "a\rb\r\nc\r\r\nd\be\x7f"},
        MapCase{"ignlf", SAMPLE, "a\rbc\rd\be\x7f"},
        MapCase{"bsdel", SAMPLE, "a\rb\nc\r\nd\x7f" "e\x7f"},
        MapCase{"delbs", SAMPLE, "a\rb\nc\r\nd\be\b"},
        // Each byte is mapped once: BS and DEL swap rather than both ending as one of them.
        MapCase{"bsdel,delbs", "\b\x7f", "\x7f\b"},
        // The CR that lfcrlf makes is not mapped again by crlf.
        MapCase{"crlf,lfcrlf", "\r\n", "\n\r\n"},
        // Several maps for the same byte: the first of crlf, crcrlf, igncr wins ...
        MapCase{"igncr,crcrlf", "x\r", "x\r\n"},
        MapCase{"crcrlf,crlf", "x\r", "x\n"},
        // ... and of lfcr, lfcrlf, ignlf.
        MapCase{"ignlf,lfcrlf", "x\n", "x\r\n"},
        MapCase{"lfcrlf,lfcr", "x\n", "x\r"},
        // Bytes of other characters are never touched.
        MapCase{"crlf,lfcr,bsdel,delbs", "\xb0\xa1\x1b[0m\x0d\x0a", "\xb0\xa1\x1b[0m\x0a\x0d"}));

TEST(LineMap, ParsesListsLoosely) {
    EXPECT_EQ(LineMap::parse("crlf,delbs").flags(), LineMap::MAP_CRLF | LineMap::MAP_DELBS);
    EXPECT_EQ(LineMap::parse(" CRLF , DelBs ,").flags(), LineMap::MAP_CRLF | LineMap::MAP_DELBS);
    EXPECT_EQ(LineMap::parse("crlf,,crlf").flags(), unsigned{LineMap::MAP_CRLF});
    EXPECT_TRUE(LineMap::parse("").empty());
    EXPECT_TRUE(LineMap().empty());
}

TEST(LineMap, NamesTheUnknownToken) {
    for (const char* bad : {"crlf,inglf", "lf", "crlf;lfcr", "8bithex"}) {
        try {
            LineMap::parse(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("known: crlf, crcrlf, igncr, lfcr, lfcrlf, ignlf, bsdel, delbs"),
                      std::string::npos) << msg;
            EXPECT_EQ(msg.find("'crlf'"), std::string::npos) << "blames a good token: " << msg;
        }
    }
    try {
        LineMap::parse("crlf, InGlf ");
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'InGlf'"), std::string::npos) << e.what();
    }
}

TEST(LineMap, PrintsItsTokensInAFixedOrder) {
    EXPECT_EQ(LineMap().to_string(), "none");
    EXPECT_EQ(LineMap::parse("delbs,lfcrlf,crlf").to_string(), "crlf,lfcrlf,delbs");
    for (const char* t : {"crlf", "crcrlf", "igncr", "lfcr", "lfcrlf", "ignlf", "bsdel", "delbs"})
        EXPECT_EQ(LineMap::parse(t).to_string(), t);
    EXPECT_EQ(LineMap::parse(LineMap(0xFF).to_string()), LineMap(0xFF));
}

}  // namespace
}  // namespace exboard
