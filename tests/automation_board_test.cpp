// The automation on the real board running the real EXAM.COM: the scenario files of the
// whole sequence, failures as a user sees them, exit statuses, and recordings that are the
// same byte for byte from one run to the next.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "automation/options.h"
#include "automation/text.h"
#include "automation_vcd_reader.h"
#include "board/board.h"

namespace exboard {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status;
    std::string out, err;
    std::string terminal;
    vtime ended;
};

std::vector<std::uint8_t> exam_com() { return Board::read_com_file(EXAM_COM_PATH); }

RunResult run(const AutomationOptions& options, const std::vector<std::uint8_t>& image = exam_com()) {
    Board board;
    board.load_com(image);
    board.load_symbols(EXAM_ELF_PATH);
    std::ostringstream out, err;
    RunResult r;
    r.status = run_automation(board, options, out, err);
    r.out = out.str();
    r.err = err.str();
    r.terminal = board.terminal_text();
    r.ended = board.now();
    return r;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A scratch directory of the test's own, emptied first.
fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(::testing::TempDir()) / ("exboard_automation_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path write_scenario(const fs::path& dir, const std::string& yaml) {
    fs::path p = dir / "scenario.yaml";
    std::ofstream(p) << yaml;
    return p;
}

std::vector<std::string> scenario_files() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(TESTS_DIR) / "scenarios"))
        if (e.path().extension() == ".yaml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class ScenarioFile : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenarioFile, PassesOnExamCom) {
    AutomationOptions o;
    o.scenario = GetParam();
    o.timeout = "120s";
    o.quiet = true;
    const RunResult r = run(o);
    EXPECT_EQ(r.status, EXIT_PASS) << r.err;
    EXPECT_EQ(r.err, "");
    // The echo on standard output is the terminal's text for people: the farewell in UTF-8.
    EXPECT_NE(r.out.find("감사합니다."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioFile, ::testing::ValuesIn(scenario_files()), [](const auto& info) {
    return fs::path(info.param).stem().string();
});

TEST(AutomationOnBoard, TheSequenceHasItsScenarios) {
    const auto files = scenario_files();
    for (const char* name : {"sequence.yaml", "exam_special.yaml", "exam2.yaml", "exam2a.yaml"})
        EXPECT_NE(std::find_if(files.begin(), files.end(), [&](const std::string& f) { return fs::path(f).filename() == name; }),
                  files.end())
            << name;
}

TEST(AutomationOnBoard, AWrongTextFailsNamingTheStepAndWhatCame) {
    const fs::path dir = scratch("wrong_text");
    const fs::path file = write_scenario(dir, R"(version: 1
steps:
  - wait-serial: 'ExamSpecial'
  - wait-serial: {text: 'Exam3', timeout: 2s}
)");
    AutomationOptions o;
    o.scenario = file.string();
    const RunResult r = run(o);
    EXPECT_EQ(r.status, EXIT_FAIL);
    EXPECT_NE(r.err.find("exboard: failed in step 2 of 2 (wait-serial \"Exam3\", " + file.string() + ":4)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\"Exam3\" was not received within 2s; received since the previous match: \" ----- NUVEK를 사용"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("virtual time: 2."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("last lines received:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  | 라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\n"), std::string::npos) << r.err;
    // The step passed before it is in the status lines.
    EXPECT_NE(r.err.find("step 1 of 2 (wait-serial \"ExamSpecial\""), std::string::npos) << r.err;
}

TEST(AutomationOnBoard, AWrongLedOrToggleCountFails) {
    const fs::path dir = scratch("wrong_led");
    AutomationOptions o;
    o.quiet = true;
    o.scenario = write_scenario(dir, R"(version: 1
steps:
  - wait-serial: "갑니다.\r\n"
  - expect-pin: {part-id: led, value: 1}
)").string();
    RunResult r = run(o);
    EXPECT_EQ(r.status, EXIT_FAIL);
    EXPECT_NE(r.err.find("step 2 of 2 (expect-pin led = 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the LED is dark (0), expected lit (1)"), std::string::npos) << r.err;

    o.scenario = write_scenario(dir, R"(version: 1
steps:
  - wait-serial: "갑니다.\r\n"
  - write-serial: q
  - wait-serial: "갑니다.\r\n"
  - expect-toggles: {min: 0}
  - write-serial: 'abc'
  - wait-serial: 'ABC'
  - expect-toggles: 3
)").string();
    r = run(o);
    EXPECT_EQ(r.status, EXIT_FAIL);
    EXPECT_NE(r.err.find("the LED changed 1 time since step 4 of 7 (expect-toggles at least 0"), std::string::npos) << r.err;
}

TEST(AutomationOnBoard, ExitStatuses) {
    AutomationOptions o;
    o.quiet = true;
    o.timeout = "5s";
    o.expect_text = {"ExamSpecial", "라인의 처음에"};   // UTF-8 on the command line, EUC-KR on the line
    RunResult r = run(o);
    EXPECT_EQ(r.status, EXIT_PASS) << r.err;
    EXPECT_LT(r.ended, vtime{5'000'000});   // stops as soon as both have come

    o.expect_text = {"never"};
    r = run(o);
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_NE(r.err.find("exboard: time-out in the wait for --expect-text"), std::string::npos) << r.err;
    EXPECT_EQ(r.ended, vtime{25'000'000});

    o.timeout = "1000";   // a bare number is milliseconds
    o.timeout_exit_code = 9;
    r = run(o);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.ended, vtime{5'000'000});

    AutomationOptions f;
    f.quiet = true;
    f.fail_text = {"kbhit"};
    r = run(f);
    EXPECT_EQ(r.status, EXIT_FAIL);
    EXPECT_NE(r.err.find("forbidden text \"kbhit\" received"), std::string::npos) << r.err;
}

TEST(AutomationOnBoard, GuestFaultAndTheProgramsOwnEnd) {
    AutomationOptions o;
    o.quiet = true;
    o.timeout = "1s";
    RunResult r = run(o, {0xFF, 0xFF});   // FF /7: no such instruction
    EXPECT_EQ(r.status, EXIT_GUEST_FAULT) << r.err;
    EXPECT_NE(r.err.find("exboard: guest fault"), std::string::npos) << r.err;

    r = run(o, {0xB8, 0x00, 0x4C, 0xCD, 0x21});   // mov ax, 4C00h; int 21h
    EXPECT_EQ(r.status, EXIT_PASS) << r.err;
    r = run(o, {0xB8, 0x05, 0x4C, 0xCD, 0x21});   // exit status 5
    EXPECT_EQ(r.status, EXIT_FAIL);
    EXPECT_NE(r.err.find("the program ended with exit status 5"), std::string::npos) << r.err;
}

TEST(AutomationOnBoard, ConfigurationErrorsRunNothing) {
    const fs::path dir = scratch("config");
    AutomationOptions o;
    o.scenario = write_scenario(dir, "version: 1\nsteps:\n  - wait-serial: ok\n  - set-control: {part-id: btn1}\n").string();
    RunResult r = run(o);
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_NE(r.err.find(o.scenario + ":4: unknown step 'set-control'"), std::string::npos) << r.err;
    EXPECT_EQ(r.ended, 0u);

    AutomationOptions t;
    t.timeout = "1s";
    t.trace_file = (dir / "no" / "such" / "dir" / "trace.txt").string();
    r = run(t);
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_NE(r.err.find("cannot write " + t.trace_file), std::string::npos) << r.err;
    EXPECT_EQ(r.ended, 0u);

    AutomationOptions bad;
    bad.timeout = "soon";
    r = run(bad);
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_NE(r.err.find("bad duration \"soon\""), std::string::npos) << r.err;

    AutomationOptions scenario_missing;
    scenario_missing.scenario = (dir / "missing.yaml").string();
    EXPECT_EQ(run(scenario_missing).status, EXIT_USAGE);
}

TEST(AutomationOnBoard, AFileThatCannotBeWrittenIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    AutomationOptions o;
    o.quiet = true;
    o.expect_text = {"ExamSpecial"};
    o.serial_log_file = "/dev/full";
    o.trace_file = "/dev/full";
    const RunResult r = run(o);
    EXPECT_EQ(r.status, EXIT_USAGE);
    EXPECT_NE(r.err.find("could not write /dev/full: No space left on device"), std::string::npos) << r.err;
}

struct Recorded {
    RunResult result;
    std::string log, input, trace, vcd;
};

Recorded record(const fs::path& dir) {
    AutomationOptions o;
    o.scenario = (fs::path(TESTS_DIR) / "scenarios" / "sequence.yaml").string();
    o.serial_log_file = (dir / "serial.bin").string();
    o.serial_input_log_file = (dir / "typed.bin").string();
    o.trace_file = (dir / "trace.txt").string();
    o.trace_filter = "all";
    o.vcd_file = (dir / "wave.vcd").string();
    Recorded rec;
    rec.result = run(o);
    rec.log = read_file(o.serial_log_file);
    rec.input = read_file(o.serial_input_log_file);
    rec.trace = read_file(o.trace_file);
    rec.vcd = read_file(o.vcd_file);
    return rec;
}

TEST(AutomationOnBoard, RecordingsAreTheSameRunAfterRun) {
    const Recorded a = record(scratch("rec_a"));
    const Recorded b = record(scratch("rec_b"));
    ASSERT_EQ(a.result.status, EXIT_PASS) << a.result.err;
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.input, b.input);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.vcd, b.vcd);
    EXPECT_EQ(a.result.err, b.result.err);   // the status lines, with their virtual times
    EXPECT_EQ(a.result.out, b.result.out);
}

TEST(AutomationOnBoard, RecordingsSayWhatHappened) {
    const Recorded r = record(scratch("rec_content"));
    ASSERT_EQ(r.result.status, EXIT_PASS) << r.result.err;
    // The serial logs hold the raw bytes each way.
    EXPECT_EQ(r.log, r.result.terminal);
    EXPECT_EQ(r.input, "ab09\nqabcqabc\rq");
    EXPECT_NE(r.log.find(utf8_to_euckr("\r\n감사합니다.")), std::string::npos);

    // The trace names the program's handlers and shows each kind of event.
    for (const char* pattern : {
             R"( vector vector=0x1C handler=[0-9A-F]{4}:[0-9A-F]{4} <tick_hook>)",
             R"( vector vector=0x0C handler=[0-9A-F]{4}:[0-9A-F]{4} <sio_rx_isr>)",
             R"( irq    vector=0x0C irq=4 from=[0-9A-F]{4}:[0-9A-F]{4}.* handler=[0-9A-F]{4}:[0-9A-F]{4} <sio_rx_isr>)",
             R"( irq    vector=0x1C int from=)",
             R"( dos    ah=0x4C exit from=)",
             R"( io     out port=0xF872 size=1 value=0xFF)",
             R"( led    on)",
             R"( uart   rx 0x61 'a' start=\d+)",
             R"( uart   tx 0x61 'a' by=program start=\d+)",
             R"( signal irq4 1)",
         }) {
        EXPECT_TRUE(std::regex_search(r.trace, std::regex(pattern))) << pattern;
    }
    // Every line starts with instructions and seconds that agree (5,000,000 a second).
    std::istringstream lines(r.trace);
    std::string line;
    std::size_t n = 0;
    while (std::getline(lines, line) && n < 2000) {
        if (line[0] == '#') continue;   // the legend
        unsigned long long insns = 0, whole = 0, nanos = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%llu %llu.%llu", &insns, &whole, &nanos), 3) << line;
        EXPECT_EQ(whole * 1'000'000'000ull + nanos, insns * 200) << line;
        ++n;
    }

    // The waveform's lines decode back to the bytes each way.
    const testing::Waves w = testing::parse_vcd(r.vcd);
    const std::uint64_t bit_ns = TimeConfig{}.frame_time(13) * 200 / 10;
    EXPECT_EQ(testing::decode_line(w, "rxd", bit_ns), r.input);
    EXPECT_EQ(testing::decode_line(w, "txd", bit_ns), r.log);
    EXPECT_EQ(w.at("led", ~0ull), "0");
}

int exboard_status(const std::string& args) {
    const std::string cmd = std::string(EXBOARD_PATH) + " " + args + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(AutomationOnBoard, TheCommandLine) {
    const std::string com = EXAM_COM_PATH;
    const std::string sequence = (fs::path(TESTS_DIR) / "scenarios" / "sequence.yaml").string();
    EXPECT_EQ(exboard_status("-q --scenario " + sequence + " " + com), 0);
    EXPECT_EQ(exboard_status("-q --expect-text never --timeout 200ms " + com), 42);
    EXPECT_EQ(exboard_status("-q --fail-text ExamSpecial " + com), 1);
    EXPECT_EQ(exboard_status("--timeout soon " + com), 2);
    EXPECT_EQ(exboard_status("--trace-filter io " + com), 2);
    EXPECT_EQ(exboard_status("--scenario /nonexistent.yaml " + com), 2);
}

}  // namespace
}  // namespace exboard
