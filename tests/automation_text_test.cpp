#include <gtest/gtest.h>

#include "automation/text.h"
#include "text/charset.h"

namespace exboard {
namespace {

TEST(AutomationText, Utf8BecomesEuckr) {
    EXPECT_EQ(utf8_to_euckr("abc\r\n"), "abc\r\n");
    EXPECT_EQ(utf8_to_euckr("가"), "\xB0\xA1");
    // The farewell as the program stores it: 12 bytes with its leading LF.
    EXPECT_EQ(utf8_to_euckr("\n감사합니다.").size(), 12u);
    EXPECT_EQ(utf8_to_euckr("\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\n").size(), 50u);
}

TEST(AutomationText, CharactersWithoutEuckrFormAreNamed) {
    try {
        utf8_to_euckr("ok \xF0\x9F\x98\x80");
        FAIL();
    } catch (const TextError& e) {
        EXPECT_NE(std::string(e.what()).find("\xF0\x9F\x98\x80"), std::string::npos) << e.what();
    }
    EXPECT_THROW(utf8_to_euckr("\xB0\xA1"), TextError);   // EUC-KR given where UTF-8 belongs
}

TEST(AutomationText, ScenarioEscapes) {
    EXPECT_EQ(scenario_text_to_bytes("a\\r\\nb"), "a\r\nb");
    EXPECT_EQ(scenario_text_to_bytes("\\t\\\\\\0"), std::string("\t\\\0", 3));
    EXPECT_EQ(scenario_text_to_bytes("\\x41\\xff"), "A\xFF");
    // Raw bytes from \x are not converted again; UTF-8 around them is.
    EXPECT_EQ(scenario_text_to_bytes("\\xB0\\xA1가"), "\xB0\xA1\xB0\xA1");
    EXPECT_EQ(scenario_text_to_bytes("q"), "q");
}

TEST(AutomationText, BadEscapesAreRefused) {
    for (const char* bad : {"\\q", "\\x4", "\\xZZ", "end\\"}) {
        EXPECT_THROW(scenario_text_to_bytes(bad), TextError) << bad;
    }
}

TEST(AutomationText, DisplayDecodesAndEscapes) {
    EXPECT_EQ(display_bytes(utf8_to_euckr("감사합니다.\r\n")), "감사합니다.\\r\\n");
    EXPECT_EQ(display_bytes(std::string("a\x01\xFF\"\\", 5)), "a\\x01\\xFF\\\"\\\\");
    EXPECT_EQ(quote_bytes("abcdef", 3), "\"...def\"");
    // A shortened quote does not split a two-byte character.
    EXPECT_EQ(quote_bytes(utf8_to_euckr("가나다"), 3), "\"...다\"");
}

TEST(AutomationText, LastLines) {
    const std::string s = "one\r\ntwo\r\nthree\r\nfour";
    EXPECT_EQ(last_lines(s, 2), (std::vector<std::string>{"three", "four"}));
    EXPECT_EQ(last_lines("one\r\ntwo\r\n", 5), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(last_lines("", 3).empty());
    EXPECT_EQ(last_lines("\n\nx", 3), (std::vector<std::string>{"", "", "x"}));
}

TEST(AutomationText, StreamDecoderForTheTerminal) {
    LineDecoder d;
    auto feed = [&d](std::uint8_t b) { return d.decode(std::string(1, static_cast<char>(b))); };
    std::string out;
    for (char c : utf8_to_euckr("a가\r\n")) out += feed(static_cast<std::uint8_t>(c));
    EXPECT_EQ(out, "a가\r\n");
    // A lead byte without its partner and a byte outside EUC-KR each become U+FFFD.
    out = feed(0xB0);
    out += feed('x');
    out += feed(0x80);
    EXPECT_EQ(out, "\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(feed(0xB0), "");
    EXPECT_EQ(d.flush(), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace exboard
