// A failed run replayed at its failure: a scripted run of EXAM.COM whose scenario fails writes
// a replay file; exboard started from it types the same keys at the same instants and stops at
// the instant the run failed, with the same serial output and trace up to there. Replay files
// that are not a good replay of this program are refused with one line and status 2 before
// anything runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "board/board.h"
#include "board/replay_file.h"
#include "exboard_child.h"
#include "scratch_dir.h"

namespace {

using exboard::Board;
using exboard::ReplayError;
using exboard::ReplayFile;

// The status stays -1 when the child did not end by exiting, for instance when a signal killed it,
// so no comparison with an expected exit status can pass by accident.
struct Exit {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Two absent
// files would therefore compare equal, which is why callers also check exists() or look for known
// text.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// F_OK asks only whether the path is there, not whether it can be read.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs the program to its end and returns its status and output. The output goes to files rather
// than pipes, so a child that prints a lot cannot block on a full pipe while the parent waits.
// Each call in the same directory truncates the files of the call before, so they are read back
// into the result before returning.
Exit exboard(const testdir::ScratchDir& dir, std::vector<std::string> args) {
    const std::string out = dir.path + "/stdout", err = dir.path + "/stderr";
    args.insert(args.begin(), EXBOARD_PATH);
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input is at its end from the start, so the child cannot take keys from the
        // terminal the tests run in.
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // execv wants a null-terminated array of writable pointers. They point into the strings of
        // args, which stay alive in the child's copy of memory until the exec replaces it.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; 127 is the shell's status for a command that could not be
        // run. _exit skips the exit handlers and stream buffers inherited from the test process,
        // which would otherwise run or be flushed twice.
        _exit(127);
    }
    // Waiting comes before reading: once the child has ended, both output files are complete.
    int status = 0;
    ::waitpid(pid, &status, 0);
    Exit r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The sequence with its Exam2 step expecting two toggles of the LED where the program makes
// one: the run fails there, in the middle of the sequence, after keys typed in three bursts.
std::string failing_sequence(const testdir::ScratchDir& dir) {
    std::string s = slurp(std::string(TESTS_DIR) + "/scenarios/sequence.yaml");
    const std::string one = "  - expect-toggles: 1\n";
    // Finds the first such step only; a later step with the same text keeps its count of one.
    const auto at = s.find(one);
    if (at == std::string::npos) throw std::runtime_error("sequence.yaml has no expect-toggles: 1");
    s.replace(at, one.size(), "  - expect-toggles: 2\n");
    return dir.write("failing.yaml", s);
}

// Gives the digits as text, or an empty string when nothing matches. With `before` as "virtual
// time: ", the line "virtual time: 2s (400 instructions)" gives "400". `before` becomes part of
// the pattern, so characters special to regular expressions keep their meaning there.
std::string instructions_in(const std::string& text, const std::string& before) {
    // [^\n]* keeps the match within one line, so a count on a later line is not taken for this
    // one.
    const std::regex re(before + R"([^\n]*\((\d+) instructions\))");
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : "";
}

TEST(ReplayFile, AFailedScenarioReplayedStopsAtItsFailureWithTheSameOutputSoFar) {
    testdir::ScratchDir dir("replay");
    const std::string d = dir.path + "/", replay = d + "failed.replay";
    // The failing run writes the replay along with its serial log and trace, which the replay's
    // own logs are later compared with byte for byte.
    const Exit failed = exboard(dir, {EXAM_COM_PATH, "--scenario", failing_sequence(dir), "-q", "--replay-file", replay,
                                      "--serial-log-file", d + "a.serial", "--trace-file", d + "a.trace"});
    ASSERT_EQ(failed.status, 1) << failed.err;
    ASSERT_TRUE(exists(replay)) << failed.err;
    const std::string failed_at = instructions_in(failed.err, "virtual time: ");
    // Both counts come from instructions_in(), so two texts without a match would compare equal as
    // empty strings; this rules that out.
    ASSERT_NE(failed_at, "") << failed.err;

    // No scenario is given here: the keys and the stopping instant come from the replay file
    // alone.
    const Exit again = exboard(dir, {"--replay", replay, EXAM_COM_PATH, "--serial-log-file", d + "b.serial",
                                     "--trace-file", d + "b.trace"});
    // Reaching the recorded failure is what a replay is for, so it exits with 0 although the run
    // it repeats exited with 1.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(instructions_in(again.err, "replayed "), failed_at) << again.err;
    EXPECT_NE(again.err.find("expect-toggles 2"), std::string::npos) << "it says what failed: " << again.err;
    EXPECT_EQ(slurp(d + "b.serial"), slurp(d + "a.serial"));
    // Equality alone would also hold for two empty logs; this shows that the keys arrived and were
    // answered.
    EXPECT_NE(slurp(d + "a.serial").find("ABC"), std::string::npos) << "the keys of Exam2 were replayed";
    EXPECT_EQ(slurp(d + "b.trace"), slurp(d + "a.trace"));
}

// The number after `"key":` in a page's message (-1 when it has none).
long long number_in(const std::string& message, const std::string& key) {
    // The quotes and colon belong to the search, so a key that is only part of a longer key does
    // not match. The first match in the message counts, at whatever depth it sits.
    const auto at = message.find("\"" + key + "\":");
    // The 3 covers two quotes and a colon: for "now" the number starts 3 + 3 = 6 characters after
    // the match. atoll stops at the first character that is not a digit.
    return at == std::string::npos ? -1 : std::atoll(message.c_str() + at + key.size() + 3);
}

// The bytes of a base64 text (the page's "term").
std::string from_base64(const std::string& text) {
    // A character's position in this string is its 6-bit value.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // n counts the bits taken in but not yet written out. Older bits stay in `bits` and are
    // shifted off the top, which is well defined for an unsigned value.
    unsigned bits = 0, n = 0;
    for (char c : text) {
        const auto v = alphabet.find(c);
        if (v == std::string::npos) break;   // '=' ends it
        bits = (bits << 6) | static_cast<unsigned>(v);
        n += 6;
        // For "QUJD", Q is 16 and U is 20, so bits is 16 * 64 + 20 = 1044 with n at 12. Taking 8
        // leaves n at 4, and 1044 >> 4 is 65, 'A'. J and D then complete 'B' and 'C'. Fewer than 8
        // bits left over at the end are dropped, as padding requires.
        if (n >= 8) {
            n -= 8;
            out.push_back(static_cast<char>((bits >> n) & 0xFF));
        }
    }
    return out;
}

// A page's side of the board's WebSocket, as the page's script speaks it.
class PageSocket {
public:
    // Connects and completes the handshake before returning, so a constructed object is ready for
    // read() and send(). All calls are blocking, so the io_context is never run. A failure at any
    // step throws.
    PageSocket(const std::string& url) : ws_(ioc_) {
        // http://127.0.0.1:PORT/?token=T
        const std::regex re(R"(http://([0-9.]+):(\d+)/\?token=(\w+))");
        std::smatch m;
        if (!std::regex_search(url, m, re)) throw std::runtime_error("not the page's address: " + url);
        // The same host and port serve as the Host of the handshake and, with the scheme in front,
        // as its Origin, as a browser would send them for this page.
        const std::string host = m[1].str() + ":" + m[2].str(), origin = "http://" + host;
        namespace asio = boost::asio;
        boost::beast::get_lowest_layer(ws_).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address(m[1].str()), static_cast<unsigned short>(std::stoi(m[2].str()))));
        boost::beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(60));   // a safety net only
        // Must be set before the handshake, which is when the request is built and the decorator
        // called. The lambda holds its own copy of origin.
        ws_.set_option(boost::beast::websocket::stream_base::decorator(
            [origin](boost::beast::websocket::request_type& r) { r.set(boost::beast::http::field::origin, origin); }));
        ws_.handshake(host, "/ws?token=" + m[3].str());
    }
    // Blocks until one whole message has arrived, however many frames it came in, and throws once
    // the connection is closed or fails.
    std::string read() {
        boost::beast::flat_buffer b;
        ws_.read(b);
        return boost::beast::buffers_to_string(b.data());
    }
    // Reads until a message holds every one of `needles`.
    std::string read_until(const std::vector<std::string>& needles) {
        // Messages that do not match are dropped, so a caller that needs their contents has to use
        // read() itself. The loop ends with a match or with the exception from read().
        for (;;) {
            std::string m = read();
            bool all = true;
            // All the needles must be in the same message; finding them spread over several does
            // not count.
            for (const std::string& n : needles) all = all && m.find(n) != std::string::npos;
            if (all) return m;
        }
    }
    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }

private:
    // Declared before ws_ because the stream is built on it and must be destroyed first; members
    // are destroyed in reverse order.
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

// The replay opened on the page: exboard --replay FILE --web holds the board at the instant the
// run failed, the terminal as it was there, with the whole run behind it in the history: the page
// takes it back to an instant before the failure and to the failure again.
TEST(ReplayFile, OnThePageTheReplayStopsAtTheFailureWithTheRunBehindIt) {
    testdir::ScratchDir dir("replay-web");
    const std::string d = dir.path + "/", replay = d + "failed.replay";
    const Exit failed = exboard(dir, {EXAM_COM_PATH, "--scenario", failing_sequence(dir), "-q", "--replay-file", replay,
                                      "--serial-log-file", d + "a.serial"});
    ASSERT_EQ(failed.status, 1) << failed.err;
    const std::string failed_at = instructions_in(failed.err, "virtual time: ");
    ASSERT_NE(failed_at, "") << failed.err;
    const long long at = std::stoll(failed_at);

    childtest::Exboard::Setup s;
    // Port 0 lets the system pick a free port for the page and for the serial line, so tests
    // running side by side do not collide. The page's port is then read from the program's
    // message.
    s.args = {"--replay", replay, EXAM_COM_PATH, "--web", "0", "--serial", "tcp:0,wait=off"};
    childtest::Exboard x(s);
    // Both messages must have arrived before x.err() is searched below, or the searches could run
    // on text that is still incomplete.
    ASSERT_TRUE(x.wait_for_err("page is at "));
    ASSERT_TRUE(x.wait_for_err(" instructions), where it failed: "));
    EXPECT_EQ(instructions_in(x.err(), "replayed "), failed_at) << x.err();
    const std::regex url_re(R"(page is at (\S+))");
    std::smatch url;
    ASSERT_TRUE(std::regex_search(x.err(), url, url_re)) << x.err();
    PageSocket page(url[1].str());
    // The greeting is the first message, and reading it here leaves the loop below with what
    // follows.
    EXPECT_NE(page.read().find("\"t\":\"hello\""), std::string::npos);

    // At the failure: held there, the history from the start of the run up to it, the terminal
    // what the failed run had shown.
    // (Updates drawn before the replay ended may come first: the terminal is what they all bring.)
    std::string first, term;
    // Each update carries only a piece of the terminal's output, so the pieces are joined in order
    // until the update whose instant is the failure. That update's own piece is added before the
    // loop ends.
    while (first.empty()) {
        const std::string m = page.read();
        if (m.find("\"t\":\"upd\"") == std::string::npos) continue;
        // 8 is the length of "term":" with its quotes and colon, so t is the first base64
        // character. Base64 has no quotes, so the next quote ends the text.
        const auto t = m.find("\"term\":\"") + 8;
        term += from_base64(m.substr(t, m.find('"', t) - t));
        // The comma after the number makes it match in full: without it, an instant of 100 would
        // also be found in 1000.
        if (m.find("\"s\":{\"now\":" + failed_at + ",") != std::string::npos) first = m;
    }
    EXPECT_EQ(number_in(first, "now"), at) << first;
    EXPECT_EQ(number_in(first, "start"), 0) << first;
    EXPECT_EQ(number_in(first, "present"), at) << first;
    EXPECT_NE(first.find("\"past\":false"), std::string::npos) << first;
    EXPECT_EQ(term, slurp(d + "a.serial"));

    // Back to the middle of the run, and to the failure again.
    page.send("{\"t\":\"goto\",\"at\":" + std::to_string(at / 2) + "}");
    // Updates sent before the request was handled may still be on their way with past false;
    // waiting for true skips them.
    const std::string back = page.read_until({"\"past\":true"});
    // at / 2 rounds down here just as it did in the request, so an odd instant compares exactly.
    EXPECT_EQ(number_in(back, "now"), at / 2) << back;
    page.send("{\"t\":\"now\"}");
    const std::string again = page.read_until({"\"past\":false"});
    EXPECT_EQ(number_in(again, "now"), at) << again;
}

TEST(ReplayFile, ARunThatPassesLeavesNone) {
    testdir::ScratchDir dir("replay-pass");
    const std::string replay = dir.path + "/none.replay";
    // The same scenario as in the failing tests, but unaltered, so the step's expected count is
    // the only difference between leaving a replay and leaving none.
    const Exit r = exboard(dir, {EXAM_COM_PATH, "--scenario", TESTS_DIR "/scenarios/sequence.yaml", "-q",
                                 "--replay-file", replay});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(replay));
}

TEST(ReplayFile, FilesThatAreNotAGoodReplayOfThisProgramAreRefusedBeforeAnythingRuns) {
    testdir::ScratchDir dir("replay-refused");
    const std::string good_path = dir.path + "/good.replay";
    // This one valid file is the base for the damaged copies below, so each of those differs from
    // an accepted file in one respect.
    ASSERT_EQ(exboard(dir, {EXAM_COM_PATH, "--scenario", failing_sequence(dir), "-q", "--replay-file", good_path}).status, 1);
    const std::string good = slurp(good_path);
    // Another program's: echo_by_polling given a text that never comes.
    const std::string never = dir.write("never.yaml", "name: never\nversion: 1\nsteps:\n  - write-serial: 'x'\n"
                                                      "  - wait-serial: {text: 'nothing like this', timeout: 0.2s}\n");
    const std::string other = dir.path + "/other.replay";
    ASSERT_EQ(exboard(dir, {ECHO_BY_POLLING_COM_PATH, "--scenario", never, "-q", "--replay-file", other}).status, 1);
    const std::string state = dir.path + "/a.state";
    // 42 is the status of a run that ended by its time-out. The state file is itself well formed,
    // which tests that the kind of file is told apart and not merely its soundness.
    ASSERT_EQ(exboard(dir, {EXAM_COM_PATH, "--timeout", "0.1s", "--save-state", state}).status, 42);

    std::string flipped = good, version = good;
    // One bit changes and the length does not, so the length check cannot notice it and the
    // checksum has to.
    flipped[good.size() - 3] ^= 0x01;
    // Byte 8 holds the version. The checksum is not redone here, yet the expected message speaks
    // of the version, so a reader must report an unknown version ahead of a checksum that does not
    // match.
    version[8] = 3;
    struct Case {
        const char* what;
        std::string bytes;   // the file's bytes, unless `path` names one
        std::string path;
        std::vector<std::string> extra;
        // A part of the message that tells this refusal from the others, so a file refused for the
        // wrong reason fails the test.
        const char* says;
    };
    const std::vector<Case> cases = {
        {"empty", "", "", {}, "not an exboard replay file"},
        {"a scenario", "name: x\nversion: 1\nsteps: []\n", "", {}, "not an exboard replay file"},
        {"a state file", "", state, {}, "not an exboard replay file"},
        {"cut short", good.substr(0, good.size() - 10), "", {}, "cut short"},
        {"a bit flipped", flipped, "", {}, "their SHA-256 differs"},
        {"another version", version, "", {}, "a file of version 3; this exboard reads version 1"},
        {"another program's", "", other, {}, "their SHA-256 differ"},
        {"a setting given that differs", good, "", {"--cpu-mips", "7"}, "--cpu-mips 7 differs from the 5"},
        {"with checks", good, "", {"--timeout", "5s"}, "checks (--timeout, --scenario ...) cannot ride along"},
        {"no such file", "", dir.path + "/missing.replay", {}, "cannot be read (No such file or directory)"},
        // A replay is one board's run: a second board on the cable would make another.
        {"with a second board", "", good_path, {"--board2", EXAM_COM_PATH}, "runs one board's run again; it cannot go with --board2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty path means the bytes are written out. The first case has both empty and so
        // tests a file of no bytes.
        const std::string path = c.path.empty() ? dir.write("bad.replay", c.bytes) : c.path;
        // The cases share this log's name, so it is removed before each run; if it exists
        // afterwards, this run created it.
        const std::string log = dir.path + "/bad.serial";
        ::unlink(log.c_str());
        std::vector<std::string> args = {"--replay", path, EXAM_COM_PATH, "--serial-log-file", log};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Exit e = exboard(dir, args);
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
        EXPECT_NE(e.err.find(path), std::string::npos) << "the message names the file: " << e.err;
        // One newline means one complete line: no second message and no usage text after it.
        EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
        EXPECT_EQ(e.out, "");
        EXPECT_FALSE(exists(log)) << "nothing ran";
    }
}

// A replay file holds one board's program and keys: a run of two boards asks for one in vain,
// told so before anything runs.
TEST(ReplayFile, ARunOfTwoBoardsIsToldItCannotHaveOne) {
    testdir::ScratchDir dir("replay-two");
    const std::string replay = dir.path + "/two.replay", log = dir.path + "/two.serial";
    // The awaited text never comes, so if this run were let through it would fail and have reason
    // to write a replay.
    const Exit e = exboard(dir, {CABLE_TALK_COM_PATH, "--board2", CABLE_TALK_COM_PATH, "--scenario",
                                 dir.write("never.yaml", "version: 1\nsteps:\n  - wait-serial: 'never comes'\n"),
                                 "-q", "--replay-file", replay, "--serial-log-file", log});
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.err.find("--replay-file " + replay + ": a replay file holds one board's run; it cannot go with --board2"),
              std::string::npos) << e.err;
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
    EXPECT_FALSE(exists(replay));
    EXPECT_FALSE(exists(log)) << "nothing ran";
}

TEST(ReplayFile, TheReaderRefusesKeysNoRunCouldHaveTyped) {
    ReplayFile good;
    good.program = exboard::ProgramIdentity::of("X.COM", {0xC3});
    good.settings = exboard::StateSettings::of(exboard::BoardConfig{});
    // Later than both keys below, at 10 and 20, as a key may not be typed after the failure.
    good.stop_at = 1000;
    good.failure = "step 1";
    good.typed = {{10, 'a'}, {20, 'b'}};
    using Spoil = void (*)(ReplayFile&);
    // Each spoils one rule: 20 before 10 breaks the order, 2000 lies past the stop at 1000, the
    // largest 64-bit number is no usable instant, and a tick rate of zero cannot drive a board.
    const std::vector<std::pair<Spoil, const char*>> cases = {
        {[](ReplayFile& f) { f.typed = {{20, 'a'}, {10, 'b'}}; }, "the keys: a key typed before the one before it"},
        {[](ReplayFile& f) { f.typed.push_back({2000, 'c'}); }, "the keys: a key typed after the run failed"},
        {[](ReplayFile& f) { f.stop_at = ~0ull; }, "the failure: an instant"},
        {[](ReplayFile& f) { f.settings.time.tick_hz = 0; }, "the settings: settings no board runs with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        // A fresh copy for each case, so one case's damage does not carry into the next.
        ReplayFile f = good;
        c.first(f);
        // Encoding the spoiled values gives a file whose framing is in order, so only the checks
        // on its contents can refuse it. It stands outside the try so that an exception from
        // encode() is not taken for the reader's refusal.
        const std::vector<std::uint8_t> bytes = f.encode();
        try {
            ReplayFile::decode(bytes.data(), bytes.size());
            ADD_FAILURE() << "read without a word";
        } catch (const ReplayError& e) {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
        }
    }
    // The unspoiled file goes through the same two calls and comes back intact, so the refusals
    // above are due to the damage alone.
    const std::vector<std::uint8_t> bytes = good.encode();
    const ReplayFile back = ReplayFile::decode(bytes.data(), bytes.size());
    EXPECT_EQ(back.typed.size(), 2u);
    EXPECT_EQ(back.stop_at, 1000u);
    EXPECT_EQ(back.failure, "step 1");
}

TEST(ReplayFile, ARunThatSentABreakIsNotWrittenAsAReplay) {
    Board b;
    b.load_program(Board::read_program_file(ECHO_BY_POLLING_COM_PATH));
    // Made before the first key so that it sees them all, and after the board so that it is
    // destroyed before the board it refers to.
    exboard::TypedLog log(b);
    b.type("ab");
    b.run_for(200'000);
    // Shows that the log works for plain keys, so the exception below is due to the break.
    EXPECT_EQ(log.typed().size(), 2u);
    b.send_break();
    b.run_for(5'000'000);
    // An entry of a replay holds an instant and a character, with no place for a break, so typed()
    // throws rather than return a list that would replay a different run.
    EXPECT_THROW(log.typed(), ReplayError);
}

}  // namespace

namespace {

TEST(ReplayFile, GradingLeavesOneBesideEachFailedProgramsFiles) {
    testdir::ScratchDir dir("replay-grading");
    // EXAM.COM opens with its banner; the echo program never says it.
    const std::string yaml = dir.write("banner.yaml", "name: banner\nversion: 1\nsteps:\n  - write-serial: 'hi'\n"
                                                      "  - wait-serial: {text: 'ExamSpecial', timeout: 1s}\n");
    const std::string art = dir.path + "/art";
    // One scenario grades both programs; status 1 reports that at least one of them failed.
    const Exit r = exboard(dir, {EXAM_COM_PATH, ECHO_BY_POLLING_COM_PATH, "--scenario", yaml, "-q", "--artifacts", art});
    ASSERT_EQ(r.status, 1) << r.err;
    std::string passed, failed;
    for (const auto& entry : std::filesystem::directory_iterator(art)) {
        // Each program has its own entry, named after it; the one with EXAM in its name is the one
        // expected to pass.
        const std::string name = entry.path().filename().string();
        (name.find("EXAM") != std::string::npos ? passed : failed) = entry.path().string();
    }
    ASSERT_FALSE(passed.empty());
    ASSERT_FALSE(failed.empty());
    EXPECT_FALSE(exists(passed + "/run.replay"));
    ASSERT_TRUE(exists(failed + "/run.replay")) << r.err;
    // The replay is given the program that failed, since a replay is refused for any other.
    const Exit again = exboard(dir, {"--replay", failed + "/run.replay", ECHO_BY_POLLING_COM_PATH, "--serial-log-file",
                                     dir.path + "/again.serial"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("wait-serial"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(dir.path + "/again.serial"), slurp(failed + "/serial.log"));
    EXPECT_NE(slurp(failed + "/serial.log"), "") << "the echo program echoed the keys";
}

}  // namespace

namespace {

TEST(ReplayFile, WhatAFileSaysFailedIsShownOnOneLineWithItsControlBytesSpelledOut) {
    testdir::ScratchDir dir("replay-words");
    ReplayFile f;
    // Built from the program's real bytes, so the file is accepted and its words get as far as
    // being printed.
    f.program = exboard::ProgramIdentity::of("EXAM.COM", Board::read_program_file(EXAM_COM_PATH).bytes);
    f.settings = exboard::StateSettings::of(exboard::BoardConfig{});
    f.stop_at = 100'000;
    // Holds an escape sequence that would clear a terminal and a newline that would start a line
    // of its own if printed as they are.
    f.failure = "step 1\x1b[2J\nrm -rf";
    const std::string path = dir.path + "/words.replay";
    f.write(path);
    const Exit r = exboard(dir, {"--replay", path, EXAM_COM_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(100000 instructions), where it failed: step 1\\x1B[2J\\x0Arm -rf\n"), std::string::npos)
        << r.err;
    // The newline inside the failure text would make this two if it were printed raw.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
