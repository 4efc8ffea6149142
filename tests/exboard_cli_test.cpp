// The exboard command run as a user runs it: EXAM.COM with keys piped in, and program files
// it must refuse.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exam_fixture.h"

namespace examtest {
namespace {

// Only reached when something is broken: a run that should end by itself did not (a whole
// run of the sequence takes well under a second of host time).
constexpr int SAFETY_SECONDS = 60;

struct ProcessResult {
    int status = -1;        // exit status, or -1 when it did not exit normally
    bool timed_out = false;
    std::string out, err;
};

// Runs `argv` with `input` on its standard input, collecting both outputs.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN);
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    ProcessResult r;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    int waited_ms = 0;
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        int ready = poll(fds, n, 100);
        if (ready == 0) {
            waited_ms += 100;
            if (waited_ms > SAFETY_SECONDS * 1000) {
                kill(pid, SIGKILL);
                r.timed_out = true;
                break;
            }
            continue;
        }
        waited_ms = 0;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            bool is_out = fds[i].fd == out_pipe[0];
            if (got <= 0) {
                (is_out ? out_open : err_open) = false;
            } else {
                (is_out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// What the user's screen shows: a piped run gives the line's EUC-KR as UTF-8.
std::string on_screen(std::initializer_list<Text> list) {
    std::string s;
    for (const Text& t : list) s += crlf(t.utf8);
    return s;
}

// One key for each step of the whole sequence: a line and the quit key in ExamSpecial, two
// keys and the quit key in Exam2, a line and the quit key in Exam2_A.
const std::string WHOLE_SESSION = "ab1\nq" "xy" "q" "cd\r" "q";

TEST(ExboardCli, PipedKeysRunTheProgramToItsFarewellAndEnd) {
    ProcessResult r = run_process({EXBOARD_PATH, EXAM_COM_PATH}, WHOLE_SESSION);
    ASSERT_FALSE(r.timed_out) << "the run did not end by itself; it showed \"" << visible(r.out) << "\"";
    EXPECT_EQ(r.status, 0) << r.err;
    using namespace texts;
    const std::string special = on_screen({SPECIAL_BANNER, SPECIAL_DIGITS, QUIT});
    const std::string exam2 = on_screen({EXAM2_BANNER, SHOWN_AS_CAPITAL, LED_PER_KEY, QUIT});
    const std::string exam2a = on_screen({EXAM2A_BANNER, ALL_CAPITALS, ENTER_SENDS_LINE, QUIT});
    const std::string bye = on_screen({FAREWELL});
    // Exactly the texts and echoes, the farewell last.
    EXPECT_EQ(r.out, special + "ab6" "ab6\r\n" + exam2 + "XY" + exam2a + "CD" "cd\r\n" + bye) << visible(r.out);
}

TEST(ExboardCli, TheSameKeysGiveTheSameBytesEveryTime) {
    ProcessResult a = run_process({EXBOARD_PATH, EXAM_COM_PATH}, WHOLE_SESSION);
    ASSERT_FALSE(a.timed_out) << "the run did not end by itself";
    ProcessResult b = run_process({EXBOARD_PATH, EXAM_COM_PATH}, WHOLE_SESSION);
    ASSERT_FALSE(b.timed_out) << "the run did not end by itself";
    EXPECT_EQ(a.status, b.status);
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(visible(a.out), visible(b.out));
}

// ---- Program files it refuses ----------------------------------------------------------------

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/exboard-cli-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name, std::size_t size) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << std::string(size, '\x90');
        return p;
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::string path_;
};

struct BadProgram {
    const char* name;
    // Makes the path to pass; returns it.
    std::string (*make)(const ScratchDir&);
    // Words of which the message has at least one.
    std::vector<std::string> any_of;
};

class ExboardCliRefuses : public ::testing::TestWithParam<BadProgram> {};

TEST_P(ExboardCliRefuses, WithOneLineNamingTheProblemAndStatusTwo) {
    ScratchDir dir;
    const std::string path = GetParam().make(dir);
    ProcessResult r = run_process({EXBOARD_PATH, path}, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // One line, ending in a newline, that names the file and says what is wrong with it.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(contains(r.err, path)) << r.err;
    bool says_why = false;
    for (const auto& w : GetParam().any_of) says_why = says_why || contains(r.err, w);
    EXPECT_TRUE(says_why) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    ExboardCliFiles, ExboardCliRefuses,
    ::testing::Values(
        BadProgram{"Missing", [](const ScratchDir& d) { return d.path() + "/NOSUCH.COM"; },
                   {"No such file", "not found", "does not exist", "missing"}},
        BadProgram{"Empty", [](const ScratchDir& d) { return d.file("EMPTY.COM", 0); }, {"empty"}},
        BadProgram{"Directory", [](const ScratchDir& d) { return d.path(); }, {"directory"}},
        // A .COM shares its one segment with the 256-byte PSP: 65,280 bytes at most.
        BadProgram{"Oversized", [](const ScratchDir& d) { return d.file("BIG.COM", 65281); },
                   {"65280", "too large", "too big"}}),
    [](const ::testing::TestParamInfo<BadProgram>& i) { return std::string(i.param.name); });

// ---- The checks -------------------------------------------------------------------------------

// tests/programs/interrupt_mistakes.asm with its byte at 102h set: 0 is the correct program,
// 13 leaves vector 0Ch pointing into itself when it ends (and ends with status 0).
std::string mistake_program(const ScratchDir& dir, std::uint8_t mistake) {
    std::ifstream in(INTERRUPT_MISTAKES_COM_PATH, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.at(2) = static_cast<char>(mistake);
    const std::string p = dir.path() + "/MISTAKE.COM";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

struct ChecksRun {
    const char* name;
    std::uint8_t mistake;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> says;   // in stderr
    bool reports;                    // whether any "check " report is on stderr
};

void PrintTo(const ChecksRun& c, std::ostream* os) { *os << c.name; }

class ExboardChecks : public ::testing::TestWithParam<ChecksRun> {};

TEST_P(ExboardChecks, ReportOnStderrAndSetTheStatus) {
    const ChecksRun& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> argv{EXBOARD_PATH, "--key-interval", "0"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(mistake_program(dir, c.mistake));
    const ProcessResult r = run_process(argv, "ab");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& w : c.says) EXPECT_TRUE(contains(r.err, w)) << "no \"" << w << "\" in:\n" << r.err;
    EXPECT_EQ(contains(r.err, "exboard: check "), c.reports) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExboardChecks,
    ::testing::Values(
        ChecksRun{"WarnByDefault", 13, {}, 0,
                  {"exboard: check vector-not-restored at 0800:", "vector 0Ch", "the checks made 1 report"}, true},
        ChecksRun{"ErrorFailsTheRun", 13, {"--checks", "error"}, 1,
                  {"check vector-not-restored at", "--checks error: the run fails on check vector-not-restored"}, true},
        ChecksRun{"Off", 13, {"--checks", "off"}, 0, {}, false},
        ChecksRun{"OneSwitchedOff", 13, {"--checks-off", "vector-not-restored"}, 0, {}, false},
        ChecksRun{"CorrectProgramPassesError", 0, {"--checks", "error"}, 0, {}, false},
        ChecksRun{"BadMode", 0, {"--checks", "loud"}, 2, {"--checks", "loud"}, false},
        ChecksRun{"UnknownName", 0, {"--checks-off", "eoi-late"}, 2,
                  {"no check is named \"eoi-late\"", "eoi-missing"}, false}),
    [](const ::testing::TestParamInfo<ChecksRun>& i) { return std::string(i.param.name); });

// The trace has the checks' reports among the board's events, at the time they were made.
TEST(ExboardCli, TheTraceHasTheChecksReports) {
    ScratchDir dir;
    const std::string trace = dir.path() + "/run.trace";
    for (const char* filter : {"check", "all"}) {
        const ProcessResult r = run_process({EXBOARD_PATH, "--key-interval", "0", "--trace-file", trace, "--trace-filter",
                                             filter, mistake_program(dir, 13)},
                                            "ab");
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream in(trace);
        std::string line, check;
        std::size_t lines = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            ++lines;
            if (contains(line, " check  ")) check = line;
        }
        EXPECT_TRUE(contains(check, " check  vector-not-restored at 0800:")) << filter << ": " << check;
        EXPECT_TRUE(contains(check, ": the program ended with vector 0Ch still pointing at 0800:")) << check;
        if (std::string(filter) == "check") EXPECT_EQ(lines, 1u) << filter;
        else EXPECT_GT(lines, 10u) << filter;
    }
}

// Bad options are refused in one line that names the option and the bad value, and points
// to --help where the option itself is unknown.
TEST(ExboardCli, BadOptionsAreNamedWithTheirValues) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    } cases[] = {
        {{"--cpu-mips", "fast"}, {"--cpu-mips", "'fast' is not a number"}},
        {{"--tick-hz", "0"}, {"--tick-hz", "'0' is not between 1 and 100000"}},
        {{"--tick-hz", "100000", "--cpu-mips", "0.15"}, {"--tick-hz 100000", "more than half the instruction rate"}},
        {{"--timeout", "20", "parsecs"}, {"--timeout", "20 parsecs", "unknown unit \"parsecs\""}},
        {{"--timeout", "20", "ms"}, {"--timeout", "one argument", "--timeout 20ms"}},
        {{"--frobnicate"}, {"--frobnicate", "exboard --help"}},
        {{"--serial", "stdio", "--serial", "pty", "--serial", "none"}, {"--serial", "given 3 times", "SIO1"}},
        {{"--serial", "pty", "--serial", "cable"}, {"--serial", "SIO0's line cannot also be pty"}},
        {{"--serial", "stdio", "--serial", "pty,lnk=/tmp/x"}, {"--serial", "unknown pty option 'lnk=/tmp/x'"}},
        // Piped, only SIO0's line is served.
        {{"--serial", "stdio", "--serial", "tcp:127.0.0.1:0"}, {"--serial tcp:127.0.0.1:0,wait=on for SIO1", "piped"}},
        {{"--cable", "SIO0"}, {"--cable requires --board2"}},
        {{"--board2", "/nonexistent/B.COM"}, {"--board2", "/nonexistent/B.COM"}},
        {{"--board2", EXAM_COM_PATH, "--cable", "SIO2"}, {"--cable SIO2", "no serial port SIO2", "it has SIO0"}},
        {{"--board2", EXAM_COM_PATH, "--cable", "COM1"}, {"--cable 'COM1'", "not a serial port"}},
        {{"--board2", EXAM_COM_PATH, "--cable", "SIO0:SIO0:SIO0"}, {"--cable 'SIO0:SIO0:SIO0'", "two ends"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{EXBOARD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(EXAM_COM_PATH);
        const ProcessResult r = run_process(argv, "");
        EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        for (const std::string& w : c.says) EXPECT_TRUE(contains(r.err, w)) << "no '" << w << "' in: " << r.err;
    }
}

// `--serial cable` joins the board's two ports: the program that sends on each and reads on
// the other ends with status 0 through the cable, and 2 (nothing came) without it.
TEST(ExboardCli, TheCableJoinsTheTwoPorts) {
    const ProcessResult joined = run_process({EXBOARD_PATH, "--serial", "cable", CABLE_LOOP_COM_PATH}, "");
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(contains(joined.err, "the program ended with exit status 0")) << joined.err;
    const ProcessResult apart = run_process({EXBOARD_PATH, "--serial", "stdio", "--serial", "none", CABLE_LOOP_COM_PATH}, "");
    EXPECT_EQ(apart.status, 2) << apart.err;
}

// Two boards on one cable are one command: each prints the other's line, the second board's
// output and how it ended come after the run, and the status is theirs.
TEST(ExboardCli, TwoBoardsOnACableAreOneCommand) {
    // Both on SIO0 (the cable then shares the console's line: cable_talk_sio0.asm).
    const ProcessResult r = run_process({EXBOARD_PATH, CABLE_TALK_SIO0_COM_PATH, "--board2", CABLE_TALK_SIO0_COM_PATH,
                                         "--cable", "SIO0"},
                                        "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "got: hello over the cable\r\n")) << r.out;
    EXPECT_TRUE(contains(r.err, std::string("board 2 (") + CABLE_TALK_SIO0_COM_PATH + ") sent on SIO0:\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "got: hello over the cable")) << r.err;
    EXPECT_TRUE(contains(r.err, ") exited with status 0\n")) << r.err;
}

// A board whose partner is gone ends by itself, and says how the other one ended.
TEST(ExboardCli, OneBoardEndingEarlyLeavesTheOtherToANamedEnd) {
    ScratchDir dir;
    const std::string ends = dir.write("ENDS.COM", std::string("\xB8\x00\x4C\xCD\x21", 5));   // mov ax, 4C00h / int 21h
    const std::string faults = dir.write("UD2.COM", std::string("\x0F\x0B"));                  // ud2
    const struct { const char* name; std::string first, second; int status; std::string out, err; } cases[] = {
        // The first waits in vain until the piped run gives up on a quiet line.
        {"the second ends at once", CABLE_TALK_SIO0_COM_PATH, ends, 42, "hello over the cable",
         "nothing has crossed the line for 10s; stopping the program"},
        {"the second faults", ends, faults, 3, "", "(" + faults + ") stopped by a guest fault: invalid opcode at 0800:0100\n"},
        // The second, waiting some 13 s for a line, is stopped once it has run on for 10 s.
        {"the first ends at once", ends, CABLE_TALK_SIO0_COM_PATH, 42, "",
         std::string("(") + CABLE_TALK_SIO0_COM_PATH + ") was stopped, still running 10 s after board 1's program "
                                                       "ended (the CPU at "},
    };
    for (const auto& c : cases) {
        const ProcessResult r =
            run_process({EXBOARD_PATH, c.first, "--board2", c.second, "--cable", "SIO0"}, "");
        ASSERT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << c.name << ": " << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << c.name << ": " << r.err;
        if (c.first == ends) EXPECT_FALSE(contains(r.err, "ran past its end")) << r.err;
        else EXPECT_TRUE(contains(r.err, "(" + ends + ") exited with status 0\n")) << r.err;
    }
}

// A scenario's steps address either board; a step about a board the run lacks, or a step that
// cannot be about the second board, is refused before anything runs.
TEST(ExboardCli, AScenarioAddressesEitherBoard) {
    ScratchDir dir;
    const std::string ends = dir.write("ENDS.COM", std::string("\xB8\x00\x4C\xCD\x21", 5));   // mov ax, 4C00h / int 21h
    const std::string talk = CABLE_TALK_SIO0_COM_PATH;
    const std::string both_talk =
        "version: 1\nsteps:\n"
        "  - wait-serial: 'got: hello over the cable'\n    board: 2\n"
        "  - wait-serial: 'got: hello over the cable'\n"
        "  - expect-exit: 0\n    board: 2\n"
        "  - expect-exit: 0\n";
    // Board 2 has ended long before board 1 gives up waiting for a line.
    const std::string second_ends =
        "version: 1\nsteps:\n"
        "  - expect-exit: {status: 0, timeout: 1s}\n    board: 2\n"
        "  - expect-exit: 1\n";
    const std::string sleeps = dir.write("SLEEPS.COM", std::string("\xFB\xF4\xEB\xFD"));   // sti / hlt / jmp to the hlt
    // Typed on board 2 (its SIO0, joined to board 1's, which never reads it), echoed by it.
    const std::string typed_on_the_second =
        "version: 1\nsteps:\n"
        "  - wait-serial: 'ready'\n    board: 2\n"
        "  - write-serial: 'abc'\n    board: 2\n"
        "  - wait-serial: 'abc'\n    board: 2\n"
        "  - wait-serial: 'never'\n    board: 2\n";
    const std::string waits_in_vain =
        "version: 1\nsteps:\n"
        "  - wait-serial: 'got:'\n    board: 2\n";
    const struct { const char* name; std::string yaml; std::vector<std::string> args; int status; std::vector<std::string> says; } cases[] = {
        {"both talk", both_talk, {talk, "--board2", talk}, 0,
         {"step 1 of 4 (wait-serial \"got: hello over the cable\" on board 2, ", "): ok at", "step 4 of 4 (expect-exit status 0, "}},
        {"the second ends first", second_ends, {talk, "--board2", ends}, 0, {"step 1 of 2 (expect-exit status 0 on board 2, ", "step 2 of 2 (expect-exit status 1, "}},
        {"the second ends without a word", waits_in_vain, {talk, "--board2", ends}, 1,
         {"board 2's program ended (exit status 0) before \"got:\" was received"}},
        {"typed on the second", typed_on_the_second, {sleeps, "--board2", ECHO_BY_POLLING_COM_PATH}, 42,
         {"step 3 of 4 (wait-serial \"abc\" on board 2, ", "): ok at",
          "time-out in step 4 of 4 (wait-serial \"never\" on board 2, ", "; board 2's CPU was at 0800:"}},
        {"no second board", both_talk, {talk}, 2,
         {":3: the step is about board 2, and this run has one board (--board2 gives it a second)"}},
        {"a third board", "version: 1\nsteps:\n  - expect-exit: 0\n    board: 3\n", {talk, "--board2", talk}, 2,
         {"board"}},
        {"a count on the second board", "version: 1\nsteps:\n  - expect-irq: 4\n    board: 2\n", {talk, "--board2", talk}, 2,
         {"'expect-irq' looks at the first board only"}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("run.yaml", c.yaml);
        std::vector<std::string> argv{EXBOARD_PATH, "--scenario", path, "--timeout", "20s", "--cable", "SIO0"};
        if (c.args.size() == 1) argv.erase(argv.end() - 2, argv.end());   // --cable needs --board2
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(argv, "");
        ASSERT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        for (const std::string& w : c.says) EXPECT_TRUE(contains(r.err, w)) << c.name << ": no '" << w << "' in: " << r.err;
    }
}

// The trace starts with a legend of its columns, and an LED change comes after the port write
// that caused it, at the same instruction.
TEST(ExboardCli, TheTraceHasALegendAndPutsCausesFirst) {
    ScratchDir dir;
    const std::string trace = dir.path() + "/run.trace";
    const ProcessResult r = run_process({EXBOARD_PATH, "-q", "--tick-hz", "1000", "--scenario",
                                         std::string(TESTS_DIR) + "/scenarios/exam2.yaml", "--trace-file", trace,
                                         "--trace-filter", "io,led", EXAM_COM_PATH},
                                        "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(trace);
    std::string line, previous;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("# exboard trace", 0), 0u) << line;
    std::size_t leds = 0;
    while (std::getline(in, line)) {
        if (line[0] != '#' && line.find(" led ") != std::string::npos) {
            ++leds;
            const std::string when = line.substr(0, line.find(" led "));
            EXPECT_EQ(previous.rfind(when + " io     out port=0xF8", 0), 0u) << "before " << line << ": " << previous;
        }
        previous = line;
    }
    EXPECT_GT(leds, 5u);
}

// sigrok-cli reads the waveform's samples once the 8-bit buses are left out (Debian's reads
// none from a file with them); the line's start bits are there on txd.
TEST(ExboardCli, SigrokReadsTheWaveformWithoutBuses) {
    ScratchDir dir;
    const std::string vcd = dir.path() + "/run.vcd";
    std::size_t samples[2] = {0, 0};
    bool txd_moves = false;
    for (int no_buses = 0; no_buses < 2; ++no_buses) {
        std::vector<std::string> args = {EXBOARD_PATH, "-q", "--timeout", "50ms", "--vcd-file", vcd};
        if (no_buses) args.push_back("--vcd-no-buses");
        args.push_back(EXAM_COM_PATH);
        ASSERT_EQ(run_process(args, "").status, 42);
        const ProcessResult s = run_process({"/usr/bin/sigrok-cli", "-I", "vcd:downsample=1000", "-i", vcd, "-O", "csv"}, "");
        ASSERT_EQ(s.status, 0) << s.err;
        std::istringstream lines(s.out);
        std::string line;
        int txd_column = -1;
        bool zero = false, one = false;
        while (std::getline(lines, line)) {
            if (line.rfind("; Channels", 0) == 0) {
                // "; Channels (8/8): led, rxd, txd, ..."
                const std::string names = line.substr(line.find(':') + 2);
                std::istringstream cols(names);
                std::string name;
                for (int i = 0; std::getline(cols, name, ','); ++i)
                    if (name.find("txd") != std::string::npos) txd_column = i;
            }
            if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
            ++samples[no_buses];
            if (txd_column >= 0 && static_cast<std::size_t>(2 * txd_column) < line.size()) {
                zero = zero || line[2 * txd_column] == '0';
                one = one || line[2 * txd_column] == '1';
            }
        }
        if (no_buses) txd_moves = zero && one;
    }
    EXPECT_EQ(samples[1], 50000u);   // 50 ms at 1 ns, every 1000th
    EXPECT_TRUE(txd_moves);
}

// The README names every option that --help lists.
TEST(ExboardCli, TheReadmeListsEveryOption) {
    const ProcessResult help = run_process({EXBOARD_PATH, "--help"}, "");
    ASSERT_EQ(help.status, 0);
    std::ifstream in(std::string(TESTS_DIR) + "/../README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string text = readme.str();
    std::size_t found = 0;
    for (std::size_t at = help.out.find('-'); at != std::string::npos; at = help.out.find('-', at + 1)) {
        // An option starts a word: "-q", "--serial-log-file".
        if (at > 0 && help.out[at - 1] != ' ' && help.out[at - 1] != ',') continue;
        std::size_t end = at;
        while (end < help.out.size() && (std::isalnum(static_cast<unsigned char>(help.out[end])) || help.out[end] == '-'))
            ++end;
        const std::string name = help.out.substr(at, end - at);
        if (name.size() < 2 || name == "--" || !std::isalpha(static_cast<unsigned char>(name.back()))) continue;
        if (name[1] != '-' && name.size() != 2) continue;   // "-q", not a word with a dash
        ++found;
        EXPECT_TRUE(contains(text, "`" + name + "`")) << name << " is not in the README";
    }
    EXPECT_GT(found, 30u) << help.out;
}

// A quote left open swallows the steps after it: refused before anything runs.
TEST(ExboardCli, AScenarioWithAQuoteLeftOpenIsRefused) {
    ScratchDir dir;
    const std::string path = dir.path() + "/open-quote.yaml";
    std::ofstream(path) << "version: 1\nsteps:\n  - wait-serial: 'abc\n  - write-serial: q\n";
    ProcessResult r = run_process({EXBOARD_PATH, "--scenario", path, "--timeout", "1s", EXAM_COM_PATH}, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(contains(r.err, path + ":3: ")) << r.err;
}

}  // namespace
}  // namespace examtest
