// One answer for text everywhere: the charset module's whole-text and stream converters, the
// scenario's text and the command line agree on what is UTF-8 and name the bytes that are not;
// --charset raw passes the line's bytes through in piped and scripted runs alike.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "automation/text.h"
#include "exboard_child.h"
#include "text/charset.h"

namespace exboard {
namespace {

// One malformed sequence with the reports expected from two kinds of converter. The stream reports
// form a list because a stream encoder may give up a sequence byte by byte, whereas a whole-text
// converter stops at the first fault and has a single report.
struct IllFormed {
    const char* name;
    std::string bytes;
    std::vector<std::string> stream_reports;   // the key encoder's, one per dropped sequence
    std::string whole_report;                  // the whole-text converters'
};
void PrintTo(const IllFormed& c, std::ostream* os) { *os << c.name; }

// In the first four rows some byte can't follow what precedes it: ED admits only 80 to 9F as its
// second byte, F4 only 80 to 8F, and C0 and F5 begin nothing. The stream side therefore names each
// byte alone, while the whole-text side names the run. EA B0 is a sound start of a three-byte
// character, so both sides keep it together.
const IllFormed ILL_FORMED[] = {
    {"OverlongNul", "\xC0\x80", {"byte 0xC0 is not UTF-8", "byte 0x80 is not UTF-8"}, "bytes C0 80 are not UTF-8"},
    {"Surrogate", "\xED\xA0\x80",
     {"byte 0xED is not UTF-8", "byte 0xA0 is not UTF-8", "byte 0x80 is not UTF-8"},
     "bytes ED A0 80 are not UTF-8"},
    {"BeyondUnicode", "\xF5\x80\x80\x80",
     {"byte 0xF5 is not UTF-8", "byte 0x80 is not UTF-8", "byte 0x80 is not UTF-8", "byte 0x80 is not UTF-8"},
     "bytes F5 80 80 80 are not UTF-8"},
    {"PastU10FFFF", "\xF4\x90\x80\x80",
     {"byte 0xF4 is not UTF-8", "byte 0x90 is not UTF-8", "byte 0x80 is not UTF-8", "byte 0x80 is not UTF-8"},
     "bytes F4 90 80 80 are not UTF-8"},
    {"Unfinished", "\xEA\xB0", {"bytes EA B0 are not UTF-8"}, "bytes EA B0 are not UTF-8"},
};

class TextIllFormed : public ::testing::TestWithParam<IllFormed> {};

TEST_P(TextIllFormed, IsNotUtf8EverywhereWithItsBytesNamed) {
    const IllFormed& c = GetParam();
    // The two letters in front put the fault at offset 2, and the two behind show whether a
    // converter carries on past it.
    const std::string text = "ab" + c.bytes + "cd";
    EXPECT_FALSE(is_utf8(text));

    KeyEncoder keys;
    // The stream encoder drops the bad bytes and goes on, so the letters from both sides come out
    // joined.
    EXPECT_EQ(keys.encode(text), "abcd");
    keys.flush();
    std::vector<std::string> reports;
    for (const RejectedKey& r : keys.take_rejected()) reports.push_back(describe(r));
    EXPECT_EQ(reports, c.stream_reports);

    // Unlike the stream encoder, this one stops at the fault: bytes holds only what was converted
    // before it, and at is the fault's offset in the input.
    const EncodedText whole = encode_euckr(text);
    ASSERT_TRUE(whole.rejected);
    EXPECT_EQ(whole.rejected->why, RejectedKey::Why::NotUtf8);
    EXPECT_EQ(describe(*whole.rejected), c.whole_report);
    EXPECT_EQ(whole.at, 2u);
    EXPECT_EQ(whole.bytes, "ab");

    // Both converters must throw, with the same report plus the offset. ADD_FAILURE doesn't leave
    // the test, so if the first one accepts the text the second is still tried.
    for (auto convert : {&utf8_to_euckr, &scenario_text_to_bytes}) {
        try {
            convert(text);
            ADD_FAILURE() << "converted";
        } catch (const TextError& e) {
            EXPECT_EQ(std::string(e.what()), c.whole_report + " (at byte 2)");
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the name of every row added to the table.
INSTANTIATE_TEST_SUITE_P(Bytes, TextIllFormed, ::testing::ValuesIn(ILL_FORMED),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextWhole, CharactersWithoutACodeAreNamedTheSameWayEverywhere) {
    KeyEncoder keys;
    keys.encode("a똠");
    const std::vector<RejectedKey> typed = keys.take_rejected();
    ASSERT_EQ(typed.size(), 1u);
    const EncodedText whole = encode_euckr("a똠");
    ASSERT_TRUE(whole.rejected);
    EXPECT_EQ(describe(*whole.rejected), describe(typed[0]));
    EXPECT_EQ(describe(typed[0]), "U+B620 '똠' has no EUC-KR code");
    try {
        scenario_text_to_bytes("\\r\\n똠");
        ADD_FAILURE() << "converted";
    } catch (const TextError& e) {
        // The offset counts the scenario text as written: \r and \n are two characters each there,
        // so the syllable starts at byte 4, although the escapes stand for two bytes.
        EXPECT_EQ(std::string(e.what()), "U+B620 '똠' has no EUC-KR code (at byte 4); write its bytes as \\xNN");
    }
}

TEST(TextWhole, RoundTripsThroughTheLine) {
    const std::string text = "\r\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\r\n";
    const EncodedText e = encode_euckr(text);
    ASSERT_FALSE(e.rejected);
    // The 19 Hangul syllables take two bytes each, 38 in all; the spaces, quotes, q and full stop
    // add 10, and the two CR LF pairs 4.
    EXPECT_EQ(e.bytes.size(), 52u);   // 50 bytes of text and two CRs
    EXPECT_EQ(decode_euckr(e.bytes), text);
    EXPECT_EQ(decode_euckr("\xB0"), REPLACEMENT_CHARACTER);   // a lead byte left at the end
}

// ---- the command line -------------------------------------------------------------------------

std::string read_all(const std::string& path) {
    // A file that can't be opened reads as an empty string, which the caller's search for the
    // banner text then catches.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Mode {
    const char* name;
    std::vector<std::string> args;
    std::string input;   // piped in, then the input ends
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The piped run is fed a q and the scripted one gets no bytes at all; each carries its own option
// that bounds the run.
const Mode MODES[] = {
    {"Piped", {"--idle-exit", "1s"}, "q"},
    {"Scripted", {"--timeout", "3s"}, ""},
};

class CharsetModes : public ::testing::TestWithParam<Mode> {};

// What reaches standard output is the line's bytes as they are (raw) or decoded (euc-kr),
// compared with the serial log of the same run.
TEST_P(CharsetModes, StandardOutputIsTheLineAsTheCharsetSays) {
    const Mode& m = GetParam();
    for (const char* charset : {"raw", "euc-kr"}) {
        SCOPED_TRACE(charset);
        // Mode and charset are both in the name, so no two of these runs share a log.
        const std::string log = ::testing::TempDir() + "charset_modes_" + m.name + "_" + charset + ".log";
        childtest::Exboard::Setup s;
        s.args = m.args;
        s.args.insert(s.args.end(), {"--charset", charset, "--serial-log-file", log, EXAM_COM_PATH});
        s.input = childtest::Exboard::Input::Pipe;
        s.stdin_bytes = m.input;
        childtest::Exboard run(s);
        // Input is closed before the wait, so the child sees its end after the bytes already
        // given.
        run.close_input();
        const int status = run.wait_end();
        run.read_output(1 << 20);   // to its end
        ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
        EXPECT_EQ(WEXITSTATUS(status), 42) << run.err();
        const std::string line = read_all(log);
        // Removed before the content checks, so a failure there leaves no file behind.
        std::remove(log.c_str());
        // Without this an empty log would match an empty output and the comparison below would
        // prove nothing.
        ASSERT_NE(line.find("ExamSpecial"), std::string::npos) << line;
        // Were the line plain ASCII, raw and decoded output would be equal and the two charsets
        // couldn't be told apart.
        ASSERT_FALSE(is_utf8(line));   // the banner's Hangul is EUC-KR
        if (std::string(charset) == "raw") EXPECT_EQ(run.out(), line);
        else EXPECT_EQ(run.out(), decode_euckr(line));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CharsetModes, ::testing::ValuesIn(MODES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CharsetModes, TextsOnTheCommandLineThatAreNotUtf8AreRefusedByName) {
    childtest::Exboard::Setup s;
    // The surrogate bytes follow two good letters, so the message has to give offset 2, counted
    // from the start of this argument.
    s.args = {"--expect-text", "ok\xED\xA0\x80", EXAM_COM_PATH};
    childtest::Exboard run(s);
    const int status = run.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(run.err().find("bytes ED A0 80 are not UTF-8 (at byte 2)"), std::string::npos) << run.err();
}

}  // namespace
}  // namespace exboard
