// The line's EUC-KR shown as UTF-8 and typed UTF-8 sent as EUC-KR, as streams split anywhere.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/charset.h"

namespace exboard {
namespace {

const std::string FFFD = REPLACEMENT_CHARACTER;

// Decodes `bytes` fed as two pieces cut at `cut`, then flushes.
std::string decode_cut(const std::string& bytes, std::size_t cut) {
    LineDecoder d;
    std::string out = d.decode(bytes.substr(0, cut));
    out += d.decode(bytes.substr(cut));
    out += d.flush();
    return out;
}

std::string decode_bytewise(const std::string& bytes) {
    LineDecoder d;
    std::string out;
    for (char c : bytes) out += d.decode(std::string(1, c));
    return out + d.flush();
}

struct DecodeCase {
    const char* name;
    std::string line;       // EUC-KR bytes as the board sends them
    std::string screen;     // what the screen must show, UTF-8
    std::uint64_t replaced;
};

class DecodeSplit : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeSplit, SameTextWhereverTheStreamIsCut) {
    const DecodeCase& c = GetParam();
    for (std::size_t cut = 0; cut <= c.line.size(); ++cut)
        EXPECT_EQ(decode_cut(c.line, cut), c.screen) << "cut at byte " << cut;
    EXPECT_EQ(decode_bytewise(c.line), c.screen) << "fed byte by byte";

    LineDecoder whole;
    whole.decode(c.line);
    whole.flush();
    EXPECT_EQ(whole.replaced(), c.replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeSplit,
    ::testing::Values(
        DecodeCase{"Ascii", "Exam2: type q to quit\r\n", "Exam2: type q to quit\r\n", 0},
        DecodeCase{"ControlBytes", std::string("\x00\x01\x07\x08\t\x1b[0m\x7f", 10),
                   std::string("\x00\x01\x07\x08\t\x1b[0m\x7f", 10), 0},
        DecodeCase{"Hangul", "\xc7\xd1\xb1\xdb", "한글", 0},
        DecodeCase{"Sentence",
                   "\xbe\xc8\xb3\xe7\xc7\xcf\xbc\xbc\xbf\xe4\x2c\x20\xba\xb8\xb5\xe5\xc0\xd4\xb4\xcf"
                   "\xb4\xd9\x2e\x0d\x0a",
                   "안녕하세요, 보드입니다.\r\n", 0},
        DecodeCase{"MixedWithAscii", "LED\xb0\xa1 \xc4\xd1\xc1\xb3\xbd\xc0\xb4\xcf\xb4\xd9",
                   "LED가 켜졌습니다", 0},
        DecodeCase{"SymbolsAndJamo", "\xa1\xa4\xa2\xe6\xa8\xe7\xa4\xa1", "·€①ㄱ", 0},
        // A lead byte cut off by an ASCII byte: the lead alone is replaced, the ASCII kept.
        DecodeCase{"StrayLeadBeforeAscii", "\xb0q\xb0\xa1", FFFD + "q가", 1},
        DecodeCase{"StrayLeadBeforeCrLf", "\xc7\r\n", FFFD + "\r\n", 1},
        // Bytes that start nothing in EUC-KR, including those glibc would make C1 controls.
        DecodeCase{"NoLeadBytes", "a\x80\x9b\xa0\xff" "b", "a" + FFFD + FFFD + FFFD + FFFD + "b", 4},
        // A well-formed pair that KS X 1001 leaves unassigned counts once, and does not eat
        // into the character after it.
        DecodeCase{"UnassignedPair", "\xc9\xa1\xb0\xa1", FFFD + "가", 1},
        DecodeCase{"LeadThenNoLead", "\xb0\x80\xb0\xa1", FFFD + FFFD + "가", 2},
        // A lead byte that never gets its trail shows when the stream ends.
        DecodeCase{"LeadAtEnd", "ok\xb0", "ok" + FFFD, 1}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(LineDecoder, HoldsALeadByteUntilItsTrailArrives) {
    LineDecoder d;
    EXPECT_EQ(d.decode("ab\xc7"), "ab");
    EXPECT_TRUE(d.has_pending());
    EXPECT_EQ(d.decode("\xd1"), "한");
    EXPECT_FALSE(d.has_pending());
    EXPECT_EQ(d.flush(), "");
    EXPECT_EQ(d.replaced(), 0u);
}

TEST(LineDecoder, EveryAsciiByteAloneIsItself) {
    LineDecoder d;
    for (int b = 0; b < 0x80; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(d.decode(one), one) << "byte " << b;
    }
    EXPECT_EQ(d.replaced(), 0u);
}

// Every character KS X 1001 assigns goes to UTF-8 and comes back to the same two bytes, with
// the stream cut into pieces that split characters.
TEST(Charset, EveryAssignedPairSurvivesTheRoundTrip) {
    std::string line;
    for (int lead = 0xA1; lead <= 0xFE; ++lead)
        for (int trail = 0xA1; trail <= 0xFE; ++trail) {
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            LineDecoder probe;
            probe.decode(std::string(pair, 2));
            probe.flush();
            if (probe.replaced() == 0) line.append(pair, 2);
        }
    // KS X 1001 assigns 8,224 characters; glibc adds a few more (the euro sign, ...).
    ASSERT_GE(line.size() / 2, 8224u);

    LineDecoder decoder;
    std::string screen;
    for (std::size_t i = 0; i < line.size(); i += 7) screen += decoder.decode(line.substr(i, 7));
    screen += decoder.flush();
    EXPECT_EQ(decoder.replaced(), 0u);

    KeyEncoder encoder;
    std::string back;
    for (std::size_t i = 0; i < screen.size(); i += 5) back += encoder.encode(screen.substr(i, 5));
    encoder.flush();
    EXPECT_EQ(encoder.rejected_total(), 0u);
    EXPECT_EQ(back, line);
}

// ---- typing ------------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    std::string typed;                 // UTF-8 from the keyboard
    std::string line;                  // what goes on the line
    std::vector<std::string> rejected; // describe() of what was dropped
};

std::string encode_cut(const EncodeCase& c, std::size_t cut, std::vector<std::string>& rejected) {
    KeyEncoder e;
    std::string out = e.encode(c.typed.substr(0, cut));
    out += e.encode(c.typed.substr(cut));
    e.flush();
    for (const RejectedKey& r : e.take_rejected()) rejected.push_back(describe(r));
    return out;
}

class EncodeSplit : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeSplit, SameBytesWhereverTheKeysAreCut) {
    const EncodeCase& c = GetParam();
    for (std::size_t cut = 0; cut <= c.typed.size(); ++cut) {
        std::vector<std::string> rejected;
        EXPECT_EQ(encode_cut(c, cut, rejected), c.line) << "cut at byte " << cut;
        EXPECT_EQ(rejected, c.rejected) << "cut at byte " << cut;
    }
    KeyEncoder e;
    std::string out;
    for (char ch : c.typed) out += e.encode(std::string(1, ch));
    e.flush();
    EXPECT_EQ(out, c.line) << "typed byte by byte";
    EXPECT_EQ(e.rejected_total(), c.rejected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EncodeSplit,
    ::testing::Values(
        EncodeCase{"Ascii", "hello q\r", "hello q\r", {}},
        EncodeCase{"Controls", std::string("\x01\x03\x1a\x1b\x7f\x00", 6),
                   std::string("\x01\x03\x1a\x1b\x7f\x00", 6), {}},
        EncodeCase{"Hangul", "한글 a", "\xc7\xd1\xb1\xdb a", {}},
        EncodeCase{"Symbols", "·€①", "\xa1\xa4\xa2\xe6\xa8\xe7", {}},
        // Characters outside KS X 1001 are dropped and named; their neighbours go through.
        EncodeCase{"HangulWithoutCode", "a똠b", "ab", {"U+B620 '똠' has no EUC-KR code"}},
        EncodeCase{"Latin", "café", "caf", {"U+00E9 'é' has no EUC-KR code"}},
        EncodeCase{"Emoji", "x\xf0\x9f\x98\x80y", "xy", {"U+1F600 '\xf0\x9f\x98\x80' has no EUC-KR code"}},
        // Bytes that are no UTF-8: a Latin-1 é, a broken sequence, a lone continuation byte.
        EncodeCase{"Latin1Byte", "caf\xe9!", "caf!", {"byte 0xE9 is not UTF-8"}},
        EncodeCase{"BrokenSequence", "\xea\xb0q", "q", {"bytes EA B0 are not UTF-8"}},
        EncodeCase{"LoneContinuation", "\x80" "a", "a", {"byte 0x80 is not UTF-8"}},
        EncodeCase{"Surrogate", "\xed\xa0\x80", "",
                   {"byte 0xED is not UTF-8", "byte 0xA0 is not UTF-8", "byte 0x80 is not UTF-8"}},
        EncodeCase{"Overlong", "\xc0\xaf", "", {"byte 0xC0 is not UTF-8", "byte 0xAF is not UTF-8"}},
        EncodeCase{"UnfinishedAtEnd", "ok\xea\xb0", "ok", {"bytes EA B0 are not UTF-8"}}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(KeyEncoder, HoldsAnUnfinishedKeyUntilItsLastByte) {
    KeyEncoder e;
    EXPECT_EQ(e.encode("\xea"), "");
    EXPECT_TRUE(e.has_pending());
    EXPECT_EQ(e.encode("\xb0"), "");
    EXPECT_EQ(e.encode("\x80"), "\xb0\xa1");   // 가
    EXPECT_FALSE(e.has_pending());
    EXPECT_TRUE(e.take_rejected().empty());
}

TEST(KeyEncoder, KeepsABoundedListButCountsEveryRejection) {
    KeyEncoder e;
    std::string typed;
    for (std::size_t i = 0; i < KeyEncoder::MAX_KEPT + 10; ++i) typed += "\xff";
    EXPECT_EQ(e.encode(typed), "");
    EXPECT_EQ(e.rejected_total(), KeyEncoder::MAX_KEPT + 10);
    EXPECT_EQ(e.take_rejected().size(), KeyEncoder::MAX_KEPT);
    EXPECT_TRUE(e.take_rejected().empty());
}

TEST(Charset, RawPassesEveryByteBothWays) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    LineDecoder d(Charset::Raw);
    KeyEncoder e(Charset::Raw);
    EXPECT_EQ(d.decode(all.substr(0, 131)) + d.decode(all.substr(131)) + d.flush(), all);
    EXPECT_EQ(e.encode(all.substr(0, 200)) + e.encode(all.substr(200)), all);
    e.flush();
    EXPECT_EQ(d.replaced(), 0u);
    EXPECT_EQ(e.rejected_total(), 0u);
}

TEST(Charset, ParsesNamesAndRejectsOthers) {
    EXPECT_EQ(parse_charset("euc-kr"), Charset::EucKr);
    EXPECT_EQ(parse_charset("EUC-KR"), Charset::EucKr);
    EXPECT_EQ(parse_charset("euckr"), Charset::EucKr);
    EXPECT_EQ(parse_charset("raw"), Charset::Raw);
    EXPECT_STREQ(charset_name(Charset::EucKr), "euc-kr");
    EXPECT_STREQ(charset_name(Charset::Raw), "raw");
    try {
        parse_charset("latin1");
        FAIL() << "latin1 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'latin1'"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace exboard
