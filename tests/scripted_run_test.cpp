// Scripted runs keep what the user gives them: with --timeout, --expect-text, --fail-text or
// --scenario the keys piped in or typed on the terminal are typed, the line goes where
// --serial says, and --key-interval and --omap still apply; an option that cannot apply is
// refused. Against the exboard executable with EXAM.COM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exam_fixture.h"
#include "exboard_child.h"
#include "scratch_dir.h"
#include "unix_socket.h"

namespace exboard {
namespace {

using childtest::Exboard;
constexpr auto npos = std::string::npos;

// Keys for the whole sequence: a line and q in ExamSpecial, keys and q in Exam2, a line and q
// in Exam2_A.
const std::string WHOLE = "ab1\nqxyqhi\rq";

struct Ended {
    int status = -1;
    std::string out, err;
};

Ended piped(const std::vector<std::string>& args, const std::string& keys) {
    Exboard::Setup setup;
    setup.args = args;
    setup.args.push_back(EXAM_COM_PATH);
    setup.input = Exboard::Input::Pipe;
    setup.stdin_bytes = keys;
    Exboard x(setup);
    x.close_input();
    x.read_output(std::size_t{1} << 20);   // to its end
    const int status = x.wait_end();
    Ended e;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = x.out();
    e.err = x.err();
    return e;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "[exboard] pass: ... at 12.345678900 s": the virtual seconds of the pass.
double pass_time(const std::string& err) {
    const std::size_t at = err.find("[exboard] pass: ");
    if (at == npos) return -1;
    const std::size_t t = err.find(" at ", at);
    return t == npos ? -1 : std::stod(err.substr(t + 4));
}

// The cases: each typed nothing and timed out (42) before.
TEST(ScriptedRun, PipedKeysAreTypedWithATimeOut) {
    const Ended e = piped({"--timeout", "60s"}, WHOLE);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("감사합니다."), npos) << e.out.size() << " bytes: " << e.out;
    EXPECT_NE(e.err.find("[exboard] pass: the program ended (exit status 0)"), npos) << e.err;
}

TEST(ScriptedRun, TheReadmeExampleCanPass) {
    char dir[] = "/tmp/exboard-scripted-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/in.log";
    const Ended e = piped({"--expect-text", "Exam2 -----", "--fail-text", "error", "--timeout", "20s",
                           "--serial-input-log-file", log},
                          "q");
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.err.find("[exboard] expected text \"Exam2 -----\" received"), npos) << e.err;
    EXPECT_EQ(file_text(log), "q");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// --key-interval spaces the piped keys in a scripted run as in a plain one.
TEST(ScriptedRun, KeyIntervalIsHonoured) {
    const Ended quick = piped({"--timeout", "120s", "--key-interval", "500ms"}, WHOLE);
    const Ended slow = piped({"--timeout", "120s", "--key-interval", "4s"}, WHOLE);
    ASSERT_EQ(quick.status, 0) << quick.err;
    ASSERT_EQ(slow.status, 0) << slow.err;
    // Eleven gaps between the twelve keys, each 3.5 s longer.
    EXPECT_GT(pass_time(slow.err), pass_time(quick.err) + 11 * 3.5 - 1) << quick.err << slow.err;
}

// --omap crlf turns the piped CR into the LF that ends ExamSpecial's line, so the q after it
// is at a line's start and leaves the experiment.
TEST(ScriptedRun, OmapIsHonoured) {
    const std::vector<std::string> args = {"--expect-text", "Exam2 -----", "--timeout", "10s"};
    std::vector<std::string> mapped = args;
    mapped.insert(mapped.end(), {"--omap", "crlf"});
    EXPECT_EQ(piped(mapped, "ab\rq").status, 0);
    EXPECT_EQ(piped(args, "ab\rq").status, 42);
}

// On a terminal: the keys typed during the run reach the program (not the shell afterwards),
// and the run ends when the checks are met.
TEST(ScriptedRun, TheTerminalsKeysAreTypedInASession) {
    Exboard::Setup setup;
    setup.args = {"--expect-text", "Exam2 -----", "--timeout", "30s", "--tick-hz", "1000", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for([&] { return x.screen().text().find("다음 실험으로 갑니다.") != npos; }, "the opening"))
        << x.screen().text();
    x.type("q");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    EXPECT_NE(x.err().find("[exboard] pass: expected texts received"), npos) << x.err();
    EXPECT_EQ(x.modes_before().c_lflag, x.modes().c_lflag) << "the terminal's modes were not given back";
}

// The user quits before the checks are met: a failure that says so.
TEST(ScriptedRun, QuittingFirstFailsTheChecks) {
    Exboard::Setup setup;
    setup.args = {"--expect-text", "Exam2 -----", "--timeout", "30s", EXAM_COM_PATH};
    setup.input = Exboard::Input::Terminal;
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for([&] { return x.screen().text().find("ExamSpecial") != npos; }, "the banner"));
    x.type("\x01x");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << x.err();
    EXPECT_NE(x.err().find("ended before its checks were done: the quit key"), npos) << x.err();
}

// Reads the far side of the line, `fd`, until EXAM.COM's opening has come (or the line closes).
void read_until_opening(childtest::Exboard& x, int fd, const std::string& what) {
    std::string got;
    ASSERT_TRUE(x.wait_for(
        [&] { return !childtest::read_waiting(fd, got) || got.find(examtest::special_opening()) != npos; },
        what, {fd}));
}

// With --serial tcp the line is on TCP and its client's keys are typed; the checks still hold.
TEST(ScriptedRun, ATcpLineWithExpectations) {
    Exboard::Setup setup;
    setup.args = {"--serial", "tcp:127.0.0.1:0", "--expect-text", "Exam2 -----", "--timeout", "30s", "--tick-hz",
                  "1000", EXAM_COM_PATH};
    Exboard x(setup);
    const std::string mark = "serial line on tcp 127.0.0.1:";
    ASSERT_TRUE(x.wait_for([&] { return x.err().find(", raw bytes") != npos; }, "the line's address")) << x.err();
    const int port = std::stoi(x.err().substr(x.err().find(mark) + mark.size()));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_NO_FATAL_FAILURE(read_until_opening(x, fd, "the opening on TCP"));
    ASSERT_EQ(write(fd, "q", 1), 1);
    const int status = x.wait_end();
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    EXPECT_NE(x.err().find("[exboard] pass: expected texts received"), npos) << x.err();
}

// A session on a terminal recorded as a scenario; the scenario replayed on the same program
// passes, and the line carries the same bytes.
TEST(ScriptedRun, ARecordedSessionReplaysAndPasses) {
    char dir[] = "/tmp/exboard-record-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string yaml = std::string(dir) + "/session.yaml", log1 = std::string(dir) + "/1.log",
                      log2 = std::string(dir) + "/2.log";
    {
        Exboard::Setup setup;
        setup.args = {"--no-status", "--record-scenario", yaml, "--serial-log-file", log1, "--tick-hz", "1000",
                      EXAM_COM_PATH};
        setup.input = Exboard::Input::Terminal;
        Exboard x(setup);
        const auto key = [&](const std::string& k) {
            const std::size_t before = x.out().size();
            x.type(k);
            ASSERT_TRUE(x.wait_for([&] { return x.out().size() > before; }, "the answer to " + k));
        };
        ASSERT_TRUE(x.wait_for([&] { return x.screen().text().find("다음 실험으로 갑니다.") != npos; }, "the opening"));
        // A line's end, and then the q at the next line's start once the line is out.
        const auto line_out = [&](const std::string& shown) {
            return x.wait_for([&] { return x.out().find(shown + "\r\n") != npos; }, "the line " + shown);
        };
        for (const char* k : {"a", "b", "1", "\n"}) key(k);
        ASSERT_TRUE(line_out("ab6ab6"));
        key("q");
        // Each experiment takes keys once its opening is all there.
        const auto opened = [&](const std::string& banner) {
            return x.wait_for(
                [&] {
                    const std::string t = x.screen().text();
                    const std::size_t at = t.find(banner);
                    return at != npos && t.find("다음 실험으로 갑니다.", at) != npos;
                },
                banner);
        };
        ASSERT_TRUE(opened("Exam2 -----"));
        for (const char* k : {"x", "y", "q"}) key(k);
        ASSERT_TRUE(opened("Exam2_A -----"));
        for (const char* k : {"h", "i", "\r"}) key(k);
        ASSERT_TRUE(line_out("HIhi"));
        x.type("q");
        const int status = x.wait_end();
        ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << x.err();
    }
    const std::string recorded = file_text(yaml);
    EXPECT_NE(recorded.find("- write-serial: 'x"), npos) << recorded;   // x alone, or x and y back to back
    EXPECT_NE(recorded.find("- expect-exit: 0"), npos) << recorded;
    const Ended replay = piped({"-q", "--scenario", yaml, "--serial-log-file", log2, "--tick-hz", "1000"}, "");
    EXPECT_EQ(replay.status, 0) << replay.err << recorded;
    EXPECT_TRUE(file_text(log1) == file_text(log2)) << "the replay's line differs";
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// --serial unix:PATH, as QEMU has: the same line on a unix socket, removed at the end.
TEST(ScriptedRun, AUnixSocketLine) {
    char dir[] = "/tmp/exboard-unix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/board.sock";
    Exboard::Setup setup;
    setup.args = {"--serial", "unix:" + path, "--expect-text", "Exam2 -----", "--timeout", "30s", "--tick-hz", "1000",
                  EXAM_COM_PATH};
    Exboard x(setup);
    ASSERT_TRUE(x.wait_for([&] { return x.err().find(", raw bytes") != npos; }, "the socket")) << x.err();
    EXPECT_NE(x.err().find("serial line on unix socket " + path), npos) << x.err();
    const int fd = testunix::connect_unix(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(read_until_opening(x, fd, "the opening on the socket"));
    ASSERT_EQ(write(fd, "q", 1), 1);
    const int status = x.wait_end();
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << x.err();
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket was left behind";
    rmdir(dir);
}

// A second exboard on a unix: path that the first listens on is refused in one line, status 2,
// and takes nothing from the first: its socket stays, and it still waits for its client, which
// gets the program from its first byte.
TEST(ScriptedRun, AUnixSocketInUseIsNotTakenOver) {
    char dir[] = "/tmp/exboard-unix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/board.sock";
    Exboard::Setup setup;
    setup.args = {"--serial", "unix:" + path, "--expect-text", "Exam2 -----", "--timeout", "30s", "--tick-hz", "1000",
                  EXAM_COM_PATH};
    Exboard first(setup);
    ASSERT_TRUE(first.wait_for([&] { return first.err().find(", raw bytes") != npos; }, "the socket")) << first.err();
    {
        Exboard second(setup);
        const int status = second.wait_end();
        ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(second.err(), "exboard: --serial unix:" + path + ",wait=on: unix:" + path +
                                    ": a socket that another process listens on (another exboard?); not taking it over\n");
    }
    const int fd = testunix::connect_unix(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string got;
    ASSERT_TRUE(first.wait_for(
        [&] { return !childtest::read_waiting(fd, got) || got.size() >= examtest::special_opening().size(); },
        "the opening on the socket", {fd}));
    EXPECT_EQ(got.compare(0, examtest::special_opening().size(), examtest::special_opening()), 0)
        << "the first exboard started before its client came: " << examtest::visible(got);
    ASSERT_EQ(write(fd, "q", 1), 1);
    const int status = first.wait_end();
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << first.err();
    rmdir(dir);
}

// A file asked for that could not be written (here a full disk: /dev/full takes nothing) makes
// the status 2 whatever the run's own, with a line naming the file and the error; the run's own
// verdict is still said.
struct WriteCase {
    std::vector<std::string> args;
    std::string verdict;   // a line of the run's own report that must still come ("" for none)
    std::string name;
    bool to_the_end = true;   // the program runs to its farewell (a pass at Exam2 stops it there)
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class FileNotWritten : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FileNotWritten, MakesTheStatusTwoAndSaysWhy) {
    const WriteCase& c = GetParam();
    const Ended e = piped(c.args, WHOLE);
    EXPECT_EQ(e.status, 2) << e.err;
    EXPECT_NE(e.err.find("exboard: could not write /dev/full: No space left on device\n"), npos) << e.err;
    if (!c.verdict.empty()) EXPECT_NE(e.err.find(c.verdict), npos) << e.err;
    EXPECT_EQ(e.out.find("감사합니다.") != npos, c.to_the_end) << e.out;
}

INSTANTIATE_TEST_SUITE_P(
    ScriptedRun, FileNotWritten,
    ::testing::Values(
        WriteCase{{"--serial-log-file", "/dev/full"}, "", "serial_log"},
        WriteCase{{"--serial-input-log-file", "/dev/full"}, "", "serial_input_log"},
        WriteCase{{"--trace-file", "/dev/full"}, "", "trace"},
        WriteCase{{"--vcd-file", "/dev/full"}, "", "vcd"},
        WriteCase{{"--record-scenario", "/dev/full"}, "", "scenario"},
        WriteCase{{"--timeout", "60s", "--expect-text", "Exam2 -----", "--junit-file", "/dev/full"},
                  "[exboard] pass: expected texts received", "junit_of_a_pass", false},
        WriteCase{{"--timeout", "60s", "--expect-text", "Exam9", "--serial-log-file", "/dev/full"},
                  "exboard: failed in the wait for --expect-text", "serial_log_of_a_failure"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// The folder of a file written at the end (the waveform) goes away while the run is on: it is
// named, with the error, and the status is 2. (The recorded scenario, like the trace and the
// logs, is written as the run goes, into the file opened at its start.)
TEST(ScriptedRun, AFolderGoneBeforeTheEndIsSaid) {
    testdir::ScratchDir dir("vanishing");
    const std::string sub = dir.path + "/out", vcd = sub + "/run.vcd", scenario = sub + "/run.yaml";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    Exboard::Setup setup;
    setup.args = {"--vcd-file", vcd, "--record-scenario", scenario, EXAM_COM_PATH};
    setup.input = Exboard::Input::Pipe;   // nothing typed yet: the run waits for its keys
    Exboard x(setup);
    struct stat st {};
    ASSERT_TRUE(x.wait_for([&] { return lstat(scenario.c_str(), &st) == 0; }, "the files opened"));
    std::filesystem::remove_all(sub);
    x.type(WHOLE);
    x.close_input();
    x.read_output(std::size_t{1} << 20);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << x.err();
    EXPECT_NE(x.err().find("cannot write " + vcd + ": No such file or directory"), npos) << x.err();
}

// An option that cannot apply is refused in one line, and nothing runs.
TEST(ScriptedRun, AnOptionThatCannotApplyIsRefused) {
    const Ended e = piped({"--timeout", "5s", "--idle-exit", "3s"}, "");
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
    EXPECT_NE(e.err.find("--idle-exit"), npos) << e.err;
    EXPECT_EQ(e.out, "");
}

}  // namespace
}  // namespace exboard
