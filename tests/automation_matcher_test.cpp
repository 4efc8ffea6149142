#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "automation/byte_regex.h"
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

// What a regex wait found before it was matched incrementally: std::regex_search over each
// prefix of the bytes in turn, the first that has a match giving it.
std::optional<std::pair<std::size_t, std::size_t>> search_each_prefix(const std::string& text, const std::regex& re) {
    for (std::size_t end = 0; end <= text.size(); ++end) {
        std::smatch m;
        if (std::regex_search(text.cbegin(), text.cbegin() + static_cast<std::ptrdiff_t>(end), m, re)) {
            const auto first = static_cast<std::size_t>(m.position(0));
            return std::make_pair(first, first + static_cast<std::size_t>(m.length(0)));
        }
    }
    return std::nullopt;
}

// A random pattern over a few bytes, with every construct the engine takes.
std::string random_pattern(std::mt19937& rng, int depth) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char* const ATOMS[] = {"a", "b", "c", " ", "\\r", "\\n", ".", "[ab]", "[^a]", "[a-c]", "\\w", "\\W",
                                        "\\s", "\\d", "x", "[\\s\\d]", "\\x61", "\\.", "[^\\r\\n]"};
    static const char* const CHECKS[] = {"^", "$", "\\b", "\\B"};
    static const char* const QUANTIFIERS[] = {"*", "+", "?", "*?", "+?", "??", "{2}", "{1,2}", "{0,2}?", "{2,}"};
    std::string out;
    const int terms = 1 + pick(3);
    for (int t = 0; t < terms; ++t) {
        std::string atom;
        const int kind = pick(10);
        if (kind == 0) {
            out += CHECKS[pick(4)];
            continue;
        }
        if (kind <= 2 && depth < 3) {
            atom = "(" + std::string(pick(2) ? "" : "?:") + random_pattern(rng, depth + 1);
            if (pick(2)) atom += "|" + random_pattern(rng, depth + 1);
            atom += ")";
        } else {
            atom = ATOMS[pick(static_cast<int>(std::size(ATOMS)))];
        }
        if (pick(3) == 0) atom += QUANTIFIERS[pick(static_cast<int>(std::size(QUANTIFIERS)))];
        out += atom;
    }
    if (depth == 0 && pick(4) == 0) out += "|" + random_pattern(rng, 1);
    return out;
}

// The incremental search finds, for thousands of patterns and texts, exactly what the search
// over every prefix found, fed a byte at a time or all at once.
TEST(RegexSearch, FindsWhatASearchOverEachPrefixFound) {
    std::mt19937 rng(20261231);
    const char BYTES[] = {'a', 'b', 'c', ' ', '\r', '\n', '1', 'x'};
    int compared = 0, matched = 0;
    for (int n = 0; n < 4000; ++n) {
        const std::string pattern = random_pattern(rng, 0);
        std::regex re;
        try {
            re = std::regex(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            continue;
        }
        std::string text;
        for (unsigned len = rng() % 14; text.size() < len;) text += BYTES[rng() % std::size(BYTES)];
        const auto want = search_each_prefix(text, re);
        const auto program = ByteRegex::compile(pattern);
        RegexSearch whole(program);
        EXPECT_EQ(whole.feed(text), want) << "/" << pattern << "/ over \"" << text << "\"";
        RegexSearch bytewise(program);
        std::optional<std::pair<std::size_t, std::size_t>> got;
        for (std::size_t k = 0; k <= text.size() && !got; ++k) got = bytewise.feed(text.substr(0, k));
        EXPECT_EQ(got, want) << "/" << pattern << "/ over \"" << text << "\", a byte at a time";
        ++compared;
        matched += want.has_value();
    }
    // The table is only worth something if it holds matches and misses in plenty.
    EXPECT_GT(compared, 3000);
    EXPECT_GT(matched, compared / 4);
    EXPECT_LT(matched, compared * 3 / 4);
}

// What needs more than the bytes next to the present one is refused with a reason; a pattern
// whose repetitions would make a huge program is refused before it is made.
TEST(RegexSearch, RefusesWhatItCannotMatchAsTheBytesCome) {
    const std::pair<const char*, const char*> cases[] = {
        {"(a)\\1", "back-references (\\1) are not supported"},
        {"a(?=b)", "lookahead"},
        {"a(?!b)", "lookahead"},
        {"((a{1000}){1000}){1000}", "too large"},
        {"(a{50000}){3}", "too large"},
        {"a**", "nothing to repeat"},
        {"(ab", "not closed"},
        {"[ab", "not closed"},
        {"\\u0100", "past \\xFF"},
    };
    for (const auto& [pattern, message] : cases) {
        try {
            ByteRegex::compile(pattern);
            ADD_FAILURE() << pattern << ": accepted";
        } catch (const RegexError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << pattern << ": " << e.what();
        }
    }
    std::string deep(ByteRegex::MAX_NESTING + 1, '(');
    deep += "a" + std::string(ByteRegex::MAX_NESTING + 1, ')');
    EXPECT_THROW(ByteRegex::compile(deep), RegexError);
}

// A long pattern is refused by its length before any parser recurses over it (std::regex's
// overflowed the stack on some 100,000 terms, which a scenario's 1 MiB text allows).
TEST(RegexSearch, APatternTooLongIsRefusedByItsLength) {
    try {
        TextPattern::regular("", std::string(99'990, 'a'));
        ADD_FAILURE() << "accepted";
    } catch (const RegexError& e) {
        EXPECT_NE(std::string(e.what()).find("99990 bytes long; at most 4096"), std::string::npos) << e.what();
    }
    const TextPattern longest = TextPattern::regular("", std::string(ByteRegex::MAX_PATTERN, 'a'));
    EXPECT_TRUE(longest.is_regex);
}

// The case that took minutes: (a|b)*c over 2,000 bytes that never end it, a byte at a time,
// then the byte that does. The match is the whole text, as before.
TEST(StreamMatcher, ALongRegexWaitFindsWhatItFoundBefore) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += (i % 3 ? 'a' : 'b');
    const auto stream = bytes_of("zz" + text + "c tail");
    const auto found = match_in_chunks(stream, {TextPattern::regular("(a|b)*c", "(a|b)*c")}, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].begin, 2u);
    EXPECT_EQ(found[0].end, 2u + text.size() + 1);
    EXPECT_EQ(found[0].taken, 2u + text.size() + 1) << "matched when its last byte came";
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
    // A regex's search carried from byte to byte starts again after the gap as well.
    StreamMatcher r;
    TerminalHistory before(8);
    for (char c : std::string("abcdefX")) before.push_back({1, static_cast<std::uint8_t>(c), Origin::Console});
    r.look_for(TextPattern::regular("", "X1"));
    EXPECT_FALSE(r.poll(before));
    for (char c : std::string("YZ12345678")) before.push_back({1, static_cast<std::uint8_t>(c), Origin::Console});
    EXPECT_FALSE(r.poll(before)) << "the regex matched across the gap";
    r.look_for(TextPattern::regular("", "34+5"));
    ASSERT_TRUE(r.poll(before));
    EXPECT_EQ(r.match_begin(), 11u);
    EXPECT_EQ(r.cursor(), 14u);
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
