#include <gtest/gtest.h>

#include "automation/expectations.h"
#include "automation/matcher.h"

namespace exboard {
namespace {

TerminalHistory bytes_of(const std::string& s, Origin origin = Origin::Console) {
    TerminalHistory v{Board::TERMINAL_HISTORY};
    for (std::size_t i = 0; i < s.size(); ++i) v.push_back({100 * (i + 1), static_cast<std::uint8_t>(s[i]), origin});
    return v;
}

struct Found {
    std::size_t pattern, begin, end, taken;   // `taken`: stream bytes delivered when it matched
    bool operator==(const Found& o) const { return pattern == o.pattern && begin == o.begin && end == o.end; }
};

// Delivers `stream` `chunk` bytes at a time and matches `patterns` one after another, as
// consecutive waits do.
std::vector<Found> match_in_chunks(const TerminalHistory& stream, const std::vector<TextPattern>& patterns,
                                   std::size_t chunk, std::optional<Origin> origin = std::nullopt) {
    StreamMatcher m(origin);
    std::vector<Found> found;
    TerminalHistory delivered{Board::TERMINAL_HISTORY};
    std::size_t next = 0;
    m.look_for(patterns[0]);
    for (std::size_t pos = 0; pos < stream.size() && next < patterns.size(); pos += chunk) {
        for (std::size_t i = pos; i < std::min(stream.size(), pos + chunk); ++i) delivered.push_back(stream[i]);
        while (next < patterns.size() && m.poll(delivered)) {
            found.push_back({next, m.match_begin(), m.match_end(), delivered.size()});
            if (++next < patterns.size()) m.look_for(patterns[next]);
        }
    }
    return found;
}

TEST(StreamMatcher, SameMatchesWhateverTheChunking) {
    const auto stream = bytes_of("\r\n\r\nExamSpecial ----- banner\r\nline two\r\nprompt> 7\r\n");
    const std::vector<TextPattern> patterns = {
        TextPattern::literal("ExamSpecial", "ExamSpecial"),
        TextPattern::literal("line two", "line two\r\n"),
        TextPattern::literal("prompt", "prompt> "),   // no line end: matches as soon as it is in
        TextPattern::regular("[0-9]+", "[0-9]+"),
    };
    const std::vector<Found> expected = {{0, 4, 15, 0}, {1, 30, 40, 0}, {2, 40, 48, 0}, {3, 48, 49, 0}};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{16},
                              stream.size()}) {
        EXPECT_EQ(match_in_chunks(stream, patterns, chunk), expected) << "chunk " << chunk;
    }
}

TEST(StreamMatcher, TwoLinesInOneChunkAreMatchedByConsecutiveWaits) {
    const auto stream = bytes_of("A\r\nB\r\n");
    const auto found = match_in_chunks(stream, {TextPattern::literal("A", "A\r\n"), TextPattern::literal("B", "B\r\n")},
                                       stream.size());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].begin, 3u);
    EXPECT_EQ(found[1].taken, stream.size());   // both in the one delivery
}

TEST(StreamMatcher, AMatchIsNotMatchedTwice) {
    const auto stream = bytes_of("ok\r\nok\r\n");
    auto found = match_in_chunks(stream, {TextPattern::literal("ok", "ok"), TextPattern::literal("ok", "ok"),
                                          TextPattern::literal("ok", "ok")},
                                 1);
    ASSERT_EQ(found.size(), 2u);   // the third wait finds nothing left
    EXPECT_EQ(found[0].begin, 0u);
    EXPECT_EQ(found[1].begin, 4u);
}

TEST(StreamMatcher, RegexMatchesAtTheEarliestByte) {
    // Delivered all at once or byte by byte, "A+" takes one 'A' and the next wait sees the rest.
    const auto stream = bytes_of("xAAAy");
    for (std::size_t chunk : {std::size_t{1}, stream.size()}) {
        auto found = match_in_chunks(stream, {TextPattern::regular("A+", "A+"), TextPattern::literal("AAy", "AAy")}, chunk);
        ASSERT_EQ(found.size(), 2u) << chunk;
        EXPECT_EQ(found[0].begin, 1u);
        EXPECT_EQ(found[0].end, 2u);
        EXPECT_EQ(found[1].begin, 2u);
    }
}

TEST(StreamMatcher, RegexSpansLines) {
    const auto stream = bytes_of("Exam2 ----- Interrupt\r\nnext\r\n");
    auto found = match_in_chunks(stream, {TextPattern::regular("Interrupt\\r\\nne", "Interrupt\\r\\nne")}, 4);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].begin, 12u);
    EXPECT_EQ(found[0].end, 25u);
}

TEST(StreamMatcher, OriginFilterSkipsTheOtherPath) {
    auto stream = bytes_of("ABC", Origin::Console);
    for (const auto& b : bytes_of("abc\r\n", Origin::Program)) stream.push_back(b);
    // Interleave: console "ABC", program "abc\r\n".
    StreamMatcher uart(Origin::Program), console(Origin::Console);
    uart.look_for(TextPattern::literal("", "Cab"));
    EXPECT_FALSE(uart.poll(stream));   // "Cab" exists only across the two paths
    uart.look_for(TextPattern::literal("", "abc\r\n"));
    ASSERT_TRUE(uart.poll(stream));
    EXPECT_EQ(uart.match_begin(), 3u);
    EXPECT_EQ(uart.cursor(), 8u);
    console.look_for(TextPattern::literal("", "ABC"));
    EXPECT_TRUE(console.poll(stream));
    console.look_for(TextPattern::literal("", "abc"));
    EXPECT_FALSE(console.poll(stream));
    EXPECT_EQ(console.pending(), "");
}

TEST(StreamMatcher, PendingIsWhatCameAfterTheCursor) {
    const auto stream = bytes_of("hello world");
    StreamMatcher m;
    m.look_for(TextPattern::literal("", "hello "));
    ASSERT_TRUE(m.poll(stream));
    m.look_for(TextPattern::literal("", "nope"));
    EXPECT_FALSE(m.poll(stream));
    EXPECT_EQ(m.pending(), "world");
}

TEST(TextWatcher, ExpectedAndForbiddenWhateverTheChunking) {
    const auto stream = bytes_of("boot\r\nready> ERR later");
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        TextWatcher w;
        w.expect("ready> ", "ready> ");
        w.expect("boot", "boot");
        w.forbid("ERR", "ERR");
        TerminalHistory delivered{Board::TERMINAL_HISTORY};
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            for (std::size_t i = pos; i < std::min(stream.size(), pos + chunk); ++i) delivered.push_back(stream[i]);
            w.update(delivered);
        }
        EXPECT_TRUE(w.all_seen());
        EXPECT_EQ(*w.expected()[0].seen_at, 1300u);   // the space after "ready>", byte 13
        EXPECT_EQ(*w.expected()[1].seen_at, 400u);
        ASSERT_NE(w.failed(), nullptr);
        EXPECT_EQ(w.failed()->source, "ERR");
        EXPECT_EQ(*w.failed()->seen_at, 1600u);
    }
}

TEST(TextWatcher, StopsAtTheFirstForbiddenText) {
    TextWatcher w;
    w.expect("late", "late");
    w.forbid("bad", "bad");
    w.update(bytes_of("bad late"));
    ASSERT_NE(w.failed(), nullptr);
    EXPECT_FALSE(w.all_seen());   // what came after the forbidden text is not looked at
    ASSERT_EQ(w.missing().size(), 1u);
    EXPECT_EQ(w.missing()[0]->source, "late");
}

}  // namespace
// A reader that comes after the terminal's history has dropped bytes it never saw: neither the
// matcher nor the watcher makes a text of bytes on both sides of the gap, and the matcher counts
// what it gave up.
TEST(StreamMatcher, BytesDroppedBeforeTheyWereTakenInAreCountedNotJoined) {
    TerminalHistory stream(8);
    const auto push = [&](const std::string& bytes) {
        for (char c : bytes) stream.push_back({1, static_cast<std::uint8_t>(c), Origin::Console});
    };
    StreamMatcher m;
    TextWatcher w;
    w.expect("X1", "X1");
    w.expect("78", "78");
    push("abcdefX");
    m.look_for(TextPattern::literal("", "X1"));
    EXPECT_FALSE(m.poll(stream));
    w.update(stream);
    push("YZ12345678");   // "YZ" dropped unseen
    ASSERT_EQ(stream.dropped(), 9u);
    EXPECT_FALSE(m.poll(stream)) << "matched across the gap";
    EXPECT_EQ(m.lost(), 2u + 7u);
    EXPECT_EQ(m.pending(), "12345678");
    m.look_for(TextPattern::literal("", "345"));
    ASSERT_TRUE(m.poll(stream));
    EXPECT_EQ(m.match_begin(), 11u);   // positions in the whole stream
    EXPECT_EQ(m.cursor(), 14u);
    w.update(stream);
    ASSERT_EQ(w.missing().size(), 1u);
    EXPECT_EQ(w.missing()[0]->source, "X1");
}

}  // namespace exboard
