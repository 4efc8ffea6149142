// Grading a class in one command: several programs with the same scenario, one after another
// or side by side, the summary table, the exit status and the JUnit report (parsed back).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "junit_checker.h"
#include "scratch_dir.h"
#include "automation/artifacts.h"
#include "automation/grading_process.h"
#include "automation/scenario.h"
#include "board/board.h"
#include "command/command_line.h"

#include <CLI/CLI.hpp>
#include <map>
#include <set>

namespace exboard {
namespace {

using boost::property_tree::ptree;
constexpr auto npos = std::string::npos;

// A status of -1 stands for a program that did not exit by itself, such as one ended by a signal,
// so it matches none of the exit statuses the tests expect.
struct Result {
    int status = -1;
    std::string out, err;
};

struct Started {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// Starts exboard with `args`, standard input /dev/null.
Started start_exboard(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(EXBOARD_PATH)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

// Collects both outputs until exboard closes them, and its exit status.
Result finish_exboard(const Started& s) {
    Result r;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{s.out, static_cast<short>(out_open ? POLLIN : 0), 0},
                         {s.err, static_cast<short>(err_open ? POLLIN : 0), 0}};
        if (poll(fds, 2, 120000) <= 0) {
            kill(s.pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) (i ? err_open : out_open) = false;
            else (i ? r.err : r.out).append(buf, static_cast<std::size_t>(n));
        }
    }
    close(s.out);
    close(s.err);
    int status = 0;
    waitpid(s.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs exboard with `args`, standard input /dev/null; both outputs collected.
Result run_exboard(const std::vector<std::string>& args) { return finish_exboard(start_exboard(args)); }

struct Scratch : testdir::ScratchDir {
    Scratch() : ScratchDir("grading") {}
};

// read_xml throws on malformed XML or an absent file, so each test that calls this also checks
// that the report was written and is well formed.
ptree read_junit(const std::string& path) {
    ptree tree;
    boost::property_tree::read_xml(path, tree);
    return tree;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Direct children only, in document order. The pointers lead into `node`, so callers keep the
// parsed tree in a named variable for as long as they use them.
std::vector<const ptree*> children(const ptree& node, const std::string& tag) {
    std::vector<const ptree*> v;
    for (const auto& [name, child] : node)
        if (name == tag) v.push_back(&child);
    return v;
}

// A property that is absent gives "(none)", which fails the comparison with a readable value; a
// suite with no properties element at all makes get_child throw.
std::string property(const ptree& suite, const std::string& name) {
    for (const ptree* p : children(suite.get_child("properties"), "property"))
        if (p->get<std::string>("<xmlattr>.name") == name) return p->get<std::string>("<xmlattr>.value");
    return "(none)";
}

// The table's row for a program.
std::string row_of(const std::string& table, const std::string& program) {
    // The space after the name keeps a path from matching a longer one that begins with it. A
    // program listed twice gives its first row, and no match gives an empty string, in which every
    // later find fails.
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(program + " ", 0) == 0) return line;
    return "";
}

const std::string EXAM2 = std::string(TESTS_DIR) + "/scenarios/exam2.yaml";
// A program that never answers: jmp $.
const std::string SPIN = "\xEB\xFE";

// EXAM.COM passes; a program that hangs times out at step 1; a missing file is an error. The
// table says so in the programs' order, the status is 1, and the JUnit report has one suite
// per program and one case per step.
TEST(Grading, AClassInOneCommand) {
    Scratch dir;
    const std::string spin = dir.write("SPIN.COM", SPIN), missing = dir.path + "/NONE.COM", junit = dir.path + "/j.xml";
    const Result r = run_exboard({"--tick-hz", "1000", "--scenario", EXAM2, "--timeout", "5s", "-j", "2", "--junit-file", junit,
                                  EXAM_COM_PATH, spin, missing, EXAM_COM_PATH});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string exam_row = row_of(r.out, EXAM_COM_PATH), spin_row = row_of(r.out, spin);
    EXPECT_NE(exam_row.find(" pass "), npos) << r.out;
    EXPECT_NE(spin_row.find(" time-out "), npos) << r.out;
    EXPECT_NE(spin_row.find("5.000000000 s"), npos) << r.out;
    EXPECT_NE(spin_row.find("step 1 of "), npos) << r.out;
    EXPECT_NE(row_of(r.out, missing).find(" error "), npos) << r.out;
    EXPECT_NE(r.out.find("2 of 4 passed"), npos) << r.out;
    EXPECT_LT(r.out.find(EXAM_COM_PATH), r.out.find(spin)) << "rows not in the programs' order: " << r.out;

    // The count comes from the scenario file itself, so adding a step there does not break this
    // test.
    const std::size_t steps = load_scenario(EXAM2, TimeConfig{}).steps.size();
    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 4u);
    EXPECT_EQ(suites[0]->get<std::string>("<xmlattr>.name"), EXAM_COM_PATH);
    EXPECT_EQ(suites[1]->get<std::string>("<xmlattr>.name"), spin);
    // Suites 0 and 3 are the two runs of EXAM.COM. `exam_row` is the first run's row, so the
    // fourth suite passes only if its virtual time equals the first's.
    for (int i : {0, 3}) {
        const ptree& s = *suites[i];
        EXPECT_EQ(property(s, "verdict"), "pass");
        EXPECT_EQ(property(s, "exit-status"), "0");
        EXPECT_NE(exam_row.find(property(s, "virtual-time") + " s"), npos) << "table and report differ";
        const auto cases = children(s, "testcase");
        EXPECT_EQ(cases.size(), steps);
        for (const ptree* c : cases) EXPECT_EQ(c->count("failure") + c->count("skipped"), 0u);
    }
    const auto spin_cases = children(*suites[1], "testcase");
    ASSERT_EQ(spin_cases.size(), steps);
    EXPECT_EQ(property(*suites[1], "verdict"), "time-out");
    EXPECT_EQ(property(*suites[1], "virtual-time"), "5.000000000");
    ASSERT_EQ(spin_cases[0]->count("failure"), 1u);
    EXPECT_NE(spin_cases[0]->get<std::string>("failure.<xmlattr>.message").find("time-out"), npos);
    // Step 1 took the whole 5 s, so the remaining steps never had their turn and must be marked
    // skipped, not failed or left out.
    for (std::size_t i = 1; i < steps; ++i) EXPECT_EQ(spin_cases[i]->count("skipped"), 1u) << i;
    EXPECT_EQ(suites[2]->get<std::string>("<xmlattr>.errors"), "1");
}

// A class read as Jenkins and GitLab read its report: programs that pass, fail, time out,
// fault and cannot be loaded, in folders with dots in their names (one of them the same but
// for the dot): the totals add up on every element, each case's classname shows its program
// whole and no two programs share one. A case's time is how long its step took, the virtual
// time it ended at a property of its own.
TEST(Grading, TheReportReadsAsTheViewersReadIt) {
    Scratch dir;
    std::filesystem::create_directories(dir.path + "/class.a/s1");
    std::filesystem::create_directories(dir.path + "/class_a/s1");
    const std::string dotted = dir.path + "/class.a/s1/EXAM.COM", undotted = dir.path + "/class_a/s1/EXAM.COM";
    std::filesystem::copy_file(EXAM_COM_PATH, dotted);
    std::filesystem::copy_file(EXAM_COM_PATH, undotted);
    const std::string spin = dir.write("class.a/SPIN.COM", SPIN);
    const std::string quits = dir.write("class.a/QUITS.COM", "\xB8\x01\x4C\xCD\x21");   // mov ax,4C01h; int 21h
    const std::string faults = dir.write("class.a/UD2.COM", "\x0F\x0B");               // ud2
    const std::string missing = dir.path + "/class.a/NONE.COM", junit = dir.path + "/j.xml";
    const Result r = run_exboard({"--tick-hz", "1000", "--scenario", EXAM2, "--timeout", "5s", "-j", "3", "--junit-file",
                                  junit, dotted, spin, quits, faults, missing, undotted});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(junit_checker::problems(junit), std::vector<std::string>{}) << file_text(junit);

    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 6u);
    const std::vector<std::string> verdicts = {"pass", "time-out", "fail", "fault", "error", "pass"};
    for (std::size_t i = 0; i < suites.size(); ++i) EXPECT_EQ(property(*suites[i], "verdict"), verdicts[i]) << i;
    // Each case names its program's exact file.
    for (const ptree* s : suites)
        for (const ptree* c : children(*s, "testcase"))
            EXPECT_EQ(c->get<std::string>("<xmlattr>.file"), s->get<std::string>("<xmlattr>.name"));

    // The passing program's steps follow one another: each one's time is the virtual time
    // from the end of the one before to its own end, which its property gives.
    long long previous = 0;
    const auto cases = children(*suites[0], "testcase");
    ASSERT_FALSE(cases.empty());
    for (const ptree* c : cases) {
        std::string ended = "(none)";
        for (const ptree* p : children(c->get_child("properties", ptree()), "property"))
            if (p->get<std::string>("<xmlattr>.name") == "virtual-time") ended = p->get<std::string>("<xmlattr>.value");
        const auto end = junit_checker::nanoseconds(ended), took = junit_checker::nanoseconds(c->get<std::string>("<xmlattr>.time"));
        ASSERT_TRUE(end && took) << c->get<std::string>("<xmlattr>.name") << ": ended " << ended;
        EXPECT_EQ(*took, *end - previous) << c->get<std::string>("<xmlattr>.name");
        previous = *end;
    }
    EXPECT_EQ(junit_checker::nanoseconds(property(*suites[0], "virtual-time")).value_or(-1), previous)
        << "the last step does not end the run";
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A program that makes the board report tens of thousands of times (each port it reads that
// has no device) gets the first reports in its grade and the count of the rest, not all of them.
TEST(Grading, AProgramsReportsAreCutToTheFirstAndCounted) {
    const Result r = run_exboard({"--timeout", "5s", "--expect-text", "never printed", PORT_SCAN_COM_PATH, PORT_SCAN_COM_PATH});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(r.err, "no device at port"), 2 * 20u) << r.err.substr(0, 2000);
    EXPECT_EQ(count_of(r.err, " more reports from the board)"), 2u) << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 20'000u);
}

// Side by side or one after another, the verdicts and virtual times are the same.
TEST(Grading, SideBySideGivesWhatOneAfterAnotherGives) {
    Scratch dir;
    const std::string spin = dir.write("SPIN.COM", SPIN);
    const std::vector<std::string> args = {"--tick-hz", "1000", "--scenario", EXAM2, "--timeout", "3s", EXAM_COM_PATH, spin, EXAM_COM_PATH, spin};
    std::vector<std::string> one = args, four = args;
    one.insert(one.begin(), {"-j", "1"});
    four.insert(four.begin(), {"-j", "4"});
    const Result a = run_exboard(one), b = run_exboard(four);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    // The whole output is compared byte for byte, so the table can hold nothing that depends on
    // the number of jobs, on real time or on which program finishes first.
    EXPECT_EQ(a.out, b.out);
}

// A step that fails: its case carries the reason and the last lines received; the ones after
// it are skipped. A single run writes the report too, and keeps its own exit status.
TEST(Grading, ASingleRunWritesTheReportWithTheLastLines) {
    Scratch dir;
    const std::string scenario = dir.write("s.yaml",
                                          "version: 1\nsteps:\n"
                                          "  - wait-serial: \"갑니다.\\r\\n\"\n"
                                          "  - write-serial: q\n"
                                          "  - wait-serial: {text: 'Exam9', timeout: 1s}\n"
                                          "  - expect-exit: 0\n");
    const std::string junit = dir.path + "/one.xml";
    const Result r = run_exboard({"-q", "--scenario", scenario, "--junit-file", junit, EXAM_COM_PATH});
    EXPECT_EQ(r.status, 1) << r.err;
    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 1u);
    const auto cases = children(*suites[0], "testcase");
    ASSERT_EQ(cases.size(), 4u);
    EXPECT_EQ(cases[0]->count("failure"), 0u);
    EXPECT_EQ(cases[1]->count("failure"), 0u);
    ASSERT_EQ(cases[2]->count("failure"), 1u);
    const std::string message = cases[2]->get<std::string>("failure.<xmlattr>.message");
    EXPECT_NE(message.find("\"Exam9\" was not received within 1s"), npos) << message;
    // The message is an attribute of the failure element; the received lines are in its body text.
    const std::string text = cases[2]->get<std::string>("failure");
    EXPECT_NE(text.find("last lines received"), npos) << text;
    EXPECT_NE(text.find("Exam2 ----- Interrupt"), npos) << text;
    EXPECT_EQ(cases[3]->count("skipped"), 1u);
    // The wait for Exam9 uses up exactly its own 1s timeout in virtual time, so the value can be
    // compared as text.
    EXPECT_EQ(cases[2]->get<std::string>("<xmlattr>.time"), "1.000000000");
    EXPECT_EQ(property(*suites[0], "verdict"), "fail");

    // Passing, the whole program: every expected text a case of its own.
    const Result p = run_exboard({"-q", "--expect-text", "Exam2 -----", "--expect-text", "ExamSpecial", "--timeout", "2s",
                                  "--scenario", dir.write("q.yaml", "version: 1\nsteps:\n  - wait-serial: \"갑니다.\\r\\n\"\n  - write-serial: q\n"),
                                  "--junit-file", junit, EXAM_COM_PATH});
    EXPECT_EQ(p.status, 0) << p.err;
    // The second run writes to the same path, so its report must replace the first one.
    const ptree passed = read_junit(junit);
    const auto pass_cases = children(passed.get_child("testsuites.testsuite"), "testcase");
    // Two scenario steps and two expected texts make four cases. The steps come first, so index 2
    // is the first --expect-text.
    ASSERT_EQ(pass_cases.size(), 4u);
    EXPECT_EQ(pass_cases[2]->get<std::string>("<xmlattr>.name"), "expect-text \"Exam2 -----\"");
}

// The processes `pid` has started, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> v;
    for (pid_t c; in >> c;) v.push_back(c);
    return v;
}

// The CPU time a process has used, in seconds; -1 once it is gone.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {   // utime and stime are fields 14 and 15
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One testsuite element of a JUnit report, as text: "" when there is none for `program`.
std::string suite_text(const std::string& junit, const std::string& program, std::size_t nth = 0) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= nth; ++i) {
        at = junit.find("<testsuite name=\"" + program + "\"", i ? at + 1 : 0);
        if (at == npos) return "";
    }
    const auto end = junit.find("</testsuite>", at);
    return end == npos ? "" : junit.substr(at, end - at);
}

// A table row's cells, the padding between them left out.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> v;
    std::size_t at = 0;
    while (at < row.size()) {
        const auto gap = row.find("  ", at);
        v.push_back(row.substr(at, gap == npos ? npos : gap - at));
        if (gap == npos) break;
        at = row.find_first_not_of(' ', gap);
    }
    return v;
}

// The grader's child that runs the busy program: the one that has used two seconds of CPU.
// By then it has long had its output (it prints within the first hundredth of a second of
// virtual time, which the host runs far faster than that), and EXAM.COM's children have long
// ended. -1 when none comes.
pid_t busy_child(pid_t grader) {
    for (int polls = 0; polls < 12000; ++polls) {
        for (pid_t child : children_of(grader))
            if (cpu_seconds_of(child) >= 2) return child;
        poll(nullptr, 0, 10);
    }
    return -1;
}

struct Crash {
    const char* name;
    int signal;
    const char* says;
    const char* jobs;
};
void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class GradingCrash : public ::testing::TestWithParam<Crash> {};

// A program's board that dies, here by a signal sent to the process grading it once that has
// been busy a while, is graded error with the signal, the virtual time and what had been
// received; the programs beside it are graded as they are without it, and the table and the
// JUnit report are written.
TEST_P(GradingCrash, IsAnErrorAndTheOthersAreGradedAsBefore) {
    const Crash& c = GetParam();
    Scratch dir;
    const std::string busy = PRINTS_THEN_COUNTS_COM_PATH, junit = dir.path + "/crash.xml", alone = dir.path + "/alone.xml";
    const std::vector<std::string> options = {"--tick-hz", "1000", "--scenario", EXAM2, "--timeout", "100000s", "-j", c.jobs};
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--junit-file", junit, EXAM_COM_PATH, busy, EXAM_COM_PATH});
    // The address sanitizer's own handlers would make these an exit with status 1.
    const Started s = start_exboard(args, {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0"});
    const pid_t child = busy_child(s.pid);
    const bool sent = child > 0 && kill(child, c.signal) == 0;
    if (!sent) kill(s.pid, SIGKILL);
    const Result r = finish_exboard(s);
    ASSERT_TRUE(sent) << "no process of the grader's was found running the program; it said:\n" << r.err;
    EXPECT_EQ(r.status, 1) << r.err;

    const std::string why = std::string("the board crashed: ") + c.says + " at virtual time ";
    const std::vector<std::string> row = cells(row_of(r.out, busy));
    ASSERT_EQ(row.size(), 4u) << r.out;
    EXPECT_EQ(row[1], "error");
    EXPECT_EQ(row[3].rfind(why, 0), 0u) << row[3];
    EXPECT_NE(r.out.find("2 of 3 passed"), npos) << r.out;
    EXPECT_NE(r.err.find(why), npos) << r.err;
    EXPECT_NE(r.err.find("  last lines received:\n  | counting from now on\n  | until stopped\n"), npos) << r.err;

    EXPECT_EQ(junit_checker::problems(junit), std::vector<std::string>{}) << file_text(junit);
    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 3u);
    const ptree& crashed = *suites[1];
    EXPECT_EQ(crashed.get<std::string>("<xmlattr>.name"), busy);
    EXPECT_EQ(property(crashed, "verdict"), "error");
    EXPECT_EQ(crashed.get<std::string>("<xmlattr>.errors"), "1");
    const auto cases = children(crashed, "testcase");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0]->get<std::string>("error.<xmlattr>.message").rfind(why, 0), 0u);
    EXPECT_NE(cases[0]->get<std::string>("error").find("| until stopped"), npos);
    // The virtual time the crash is said to have come at is the one the report gives.
    EXPECT_NE(row[3].find(property(crashed, "virtual-time") + " s"), npos) << row[3];

    // EXAM.COM's rows and suites are what a class without the crash gets.
    std::vector<std::string> without = options;
    without.insert(without.end(), {"--junit-file", alone, EXAM_COM_PATH, EXAM_COM_PATH});
    const Result ref = run_exboard(without);
    EXPECT_EQ(ref.status, 0) << ref.err;
    EXPECT_EQ(cells(row_of(r.out, EXAM_COM_PATH)), cells(row_of(ref.out, EXAM_COM_PATH)));
    const std::string got = file_text(junit), want = file_text(alone);
    ASSERT_NE(suite_text(want, EXAM_COM_PATH), "");
    EXPECT_EQ(suite_text(got, EXAM_COM_PATH, 0), suite_text(want, EXAM_COM_PATH, 0));
    EXPECT_EQ(suite_text(got, EXAM_COM_PATH, 1), suite_text(want, EXAM_COM_PATH, 1));
}

INSTANTIATE_TEST_SUITE_P(Signals, GradingCrash,
                         ::testing::Values(Crash{"SegfaultSideBySide", SIGSEGV, "SIGSEGV (segmentation fault)", "3"},
                                           Crash{"BusErrorOneAtATime", SIGBUS, "SIGBUS (bus error)", "1"},
                                           Crash{"Killed", SIGKILL, "SIGKILL (killed)", "2"}),
                         [](const ::testing::TestParamInfo<Crash>& i) { return std::string(i.param.name); });

// A board whose process makes no progress at all (stopped here; blocked, it would be the same)
// is stopped after 20 s without using any CPU time and graded error; the others are graded.
TEST(Grading, ABoardThatUsesNoCpuFor20sIsStopped) {
    const std::string busy = PRINTS_THEN_COUNTS_COM_PATH;
    const Started s = start_exboard({"--tick-hz", "1000", "--scenario", EXAM2, "--timeout", "100000s", busy, EXAM_COM_PATH});
    const pid_t child = busy_child(s.pid);
    const bool stopped = child > 0 && kill(child, SIGSTOP) == 0;
    if (!stopped) kill(s.pid, SIGKILL);
    const Result r = finish_exboard(s);
    ASSERT_TRUE(stopped) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> row = cells(row_of(r.out, busy));
    ASSERT_EQ(row.size(), 4u) << r.out;
    EXPECT_EQ(row[1], "error");
    EXPECT_EQ(row[3].rfind("the board hung (its process used no CPU time for 20 s; it was stopped) at virtual time ", 0), 0u)
        << row[3];
    EXPECT_NE(r.err.find("  | until stopped\n"), npos) << r.err;
    EXPECT_NE(row_of(r.out, EXAM_COM_PATH).find(" pass "), npos) << r.out;
}

// The bounds each graded program's process runs under, made small: a board that goes past one
// is graded error, naming the bound, and the program beside it is graded as it is.
struct BoundCase {
    const char* name;
    GradeLimits limits;
    const char* says;   // the reason starts with it
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

GradeLimits bounded(std::uint64_t address_space, double cpu_seconds) {
    GradeLimits l;
    l.address_space = address_space;
    l.stall_cpu_seconds = 1000;
    l.idle_seconds = 1000;
    l.cpu_seconds = cpu_seconds;
    return l;
}

class GradingBounds : public ::testing::TestWithParam<BoundCase> {};

// Program "busy": a board that runs `l: inc ax / add bx, ax / jmp l` for 1000 s of virtual
// time (some seconds of host CPU time). Program "eats": a board whose process keeps taking memory
// (a stand-in for a board that would: none of the board's own stores grows without bound).
// Program "good": prints and exits.
TEST_P(GradingBounds, ABoardPastItsBoundIsAnErrorNamingItAndTheOthersAreGraded) {
    const BoundCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (c.limits.address_space) GTEST_SKIP() << "no address-space bound under AddressSanitizer";
#endif
    const GradeInChild grade = [](std::size_t, const std::string& program, GradeProgress& progress) {
        GradeRecord r;
        r.program = program;
        if (program == "eats") {
            // 64 GiB in all, were it never stopped.
            std::vector<std::unique_ptr<char[]>> taken;
            for (int i = 0; i < 4096; ++i) {
                taken.emplace_back(new char[16 << 20]);
                taken.back()[0] = 1;
            }
            r.verdict = "pass";
            return r;
        }
        Board b;
        b.load_com(program == "busy" ? std::vector<std::uint8_t>{0x40, 0x01, 0xC3, 0xEB, 0xFB}
                                     : std::vector<std::uint8_t>{0xB4, 0x02, 0xB2, 'g', 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21});
        const vtime end = b.time().from_seconds(1000);
        while (b.state() == RunState::Running && b.now() < end) {
            b.run_for(b.time().from_seconds(0.01));
            progress.ran(b.now());
        }
        r.verdict = b.state() == RunState::Exited ? "pass" : "time-out";
        r.end = b.now();
        return r;
    };
    std::map<std::string, GradeRecord> got;
    grade_in_children({c.name[0] == 'c' ? "busy" : "eats", "good"}, 2, TimeConfig{}, c.limits, grade,
                      [&](std::size_t, GradeRecord r) { got[r.program] = std::move(r); });
    const std::string bad = c.name[0] == 'c' ? "busy" : "eats";
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[bad].verdict, "error");
    EXPECT_EQ(got[bad].reason.rfind(c.says, 0), 0u) << got[bad].reason;
    EXPECT_EQ(got["good"].verdict, "pass") << got["good"].reason;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, GradingBounds,
    ::testing::Values(BoundCase{"cpu", bounded(0, 1), "the board ran too slowly (it used 1 s of host CPU time"},
                      BoundCase{"memory", bounded(2ull << 30, 1000),
                                "the board ran out of memory (a graded program's board has 2048 MiB of address space)"}),
    [](const ::testing::TestParamInfo<BoundCase>& i) { return std::string(i.param.name); });

// A grader killed outright takes its children with it: none is left running its program.
TEST(Grading, TheChildrenEndWithTheGrader) {
    const std::string busy = PRINTS_THEN_COUNTS_COM_PATH;
    const Started s = start_exboard({"--timeout", "100000s", "-j", "2", busy, busy});
    const pid_t child = busy_child(s.pid);
    kill(s.pid, SIGKILL);
    finish_exboard(s);
    ASSERT_GT(child, 0) << "no process of the grader's was found running the program";
    // Reaped by init once it has gone; until then /proc still lists it, a zombie or not.
    bool gone = false;
    for (int polls = 0; polls < 6000 && !gone; ++polls) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        gone = !std::getline(stat, line) || line.find(") Z ") != npos;
        if (!gone) poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(gone) << "the grader's child " << child << " still runs";
    if (!gone) kill(child, SIGKILL);
}

// A program file that is not one is graded error by its size or type, without being read; the
// others are graded.
TEST(Grading, FilesThatCannotBeProgramsAreErrorsWithoutBeingRead) {
    Scratch dir;
    const std::string huge = dir.write("HUGE.COM", std::string("\x90"));
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(6ull << 30)), 0);
    const Result r = run_exboard({"--tick-hz", "1000", "--scenario", EXAM2, huge, "/dev/zero", EXAM_COM_PATH});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(cells(row_of(r.out, huge)),
              (std::vector<std::string>{huge, "error", "-",
                                        "program " + huge + " is 6442450944 bytes; a .COM program can be at most 65280 bytes"}))
        << r.out;
    EXPECT_EQ(cells(row_of(r.out, "/dev/zero")),
              (std::vector<std::string>{"/dev/zero", "error", "-",
                                        "program /dev/zero is a character device, not a regular file"}))
        << r.out;
    EXPECT_NE(row_of(r.out, EXAM_COM_PATH).find(" pass "), npos) << r.out;
}

// The options of a single run (its line, terminal and files) cannot apply to a class.
TEST(Grading, OptionsForOneRunAreRefused) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--serial", "pty"}, {"--serial-log-file", "/tmp/x.log"}, {"--echo"},
          {"--record-scenario", "/tmp/x.yaml"}}) {
        std::vector<std::string> args = extra;
        // Two programs make this a class; the same file twice is enough.
        args.insert(args.end(), {EXAM_COM_PATH, EXAM_COM_PATH});
        const Result r = run_exboard(args);
        EXPECT_EQ(r.status, 2) << extra[0];
        // The first newline is also the last character, so the message is a single line. Empty
        // output would pass here too, as npos equals size() - 1 when the size is 0; the next check
        // rules that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(extra[0]), npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// exboard's own options, as main() defines them.
struct ExboardOptions {
    CLI::App app;
    CommandLine line;
    ExboardOptions() { define_command_line(app, line); }
};

// Whatever option is added, it says where it applies: grading and the help go by that.
TEST(Grading, EveryOptionDeclaresItsRuns) {
    ExboardOptions exboard;
    const auto options = exboard.app.get_options();
    ASSERT_GT(options.size(), 10u);
    for (const CLI::Option* o : options)
        EXPECT_TRUE(exboard.line.runs.declared(o)) << OptionRuns::called(*o) << " does not say which runs it is for";
}

// Every option not for grading, as exboard defines them, is refused when two programs are
// graded: one line naming it, status 2, nothing run and no file written. The values given
// go by the option's type (a new kind of value needs one here).
TEST(Grading, EveryOptionNotForGradingIsRefused) {
    Scratch dir;
    const std::string file = dir.path + "/not-written";
    const std::map<std::string, std::string> sample = {
        {"FILE", file},       {"DIR", dir.path},     {"SPEC", "pty"},           {"euc-kr|raw", "raw"},
        {"MAPS", "crlf"},     {"KEY", "a"},          {"DURATION", "1s"},        {"KINDS", "io"},
        {"tcp:[HOST]:PORT", "tcp::0"}, {"[HOST:]PORT", "0"}, {"off|warn|error", "error"}, {"NAME", "overrun"}, {"PORTS", "SIO0"}};
    ExboardOptions exboard;
    const auto args_for = [&](const CLI::Option& o, std::vector<std::string>& args) {
        args.push_back(OptionRuns::called(o));
        if (o.get_expected_max() == 0) return true;   // a flag
        const auto value = sample.find(o.get_type_name());
        if (value == sample.end()) {
            ADD_FAILURE() << OptionRuns::called(o) << ": no sample value for " << o.get_type_name();
            return false;
        }
        args.push_back(value->second);
        return true;
    };
    int refused = 0;
    for (const CLI::Option* o : exboard.app.get_options()) {
        if (o->get_positional() || (exboard.line.runs.runs(o) & RUN_GRADING) != 0) continue;
        std::vector<std::string> args;
        std::set<std::string> given = {OptionRuns::called(*o)};
        bool ok = args_for(*o, args);
        for (const CLI::Option* needed : o->get_needs()) {   // CLI11 refuses the option without these
            ok = args_for(*needed, args) && ok;
            given.insert(OptionRuns::called(*needed));
        }
        if (!ok) continue;
        args.insert(args.end(), {EXAM_COM_PATH, EXAM_COM_PATH});
        const Result r = run_exboard(args);
        ++refused;
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        const std::string tail = " is for a single run; it cannot apply to the 2 programs graded\n";
        bool named = false;
        for (const std::string& name : given) named = named || r.err == "exboard: " + name + tail;
        EXPECT_TRUE(named) << args[0] << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(file)) << args[0] << " wrote " << file;
    }
    EXPECT_GT(refused, 0);
}

// The options for grading (the checks, -j, the board's settings) pass the same look: given
// alone with two programs, none is taken for an option of a single run.
TEST(Grading, NoOptionForGradingIsTakenForOneOfASingleRun) {
    const std::map<std::string, std::string> sample = {{"DURATION", "1s"}, {"N", "2"},       {"TEXT", "Hi"},
                                                       {"FILE", "/tmp/x"}, {"MIPS", "5"},    {"HZ", "100000"},
                                                       {"SEED", "7"},      {"DIR", "/tmp/x"},
                                                       {"off|warn|error", "error"}, {"NAME", "overrun"}};
    ExboardOptions exboard;
    for (const CLI::Option* o : exboard.app.get_options()) {
        if (o->get_positional() || o == exboard.app.get_help_ptr() || o == exboard.app.get_version_ptr()) continue;
        if ((exboard.line.runs.runs(o) & RUN_GRADING) == 0) continue;
        const std::string name = OptionRuns::called(*o);
        std::vector<std::string> args{"exboard", name};
        if (o->get_expected_max() != 0) {
            const auto value = sample.find(o->get_type_name());
            if (value == sample.end()) {
                ADD_FAILURE() << name << ": no sample value for " << o->get_type_name();
                continue;
            }
            args.push_back(value->second);
        }
        args.insert(args.end(), {"a.com", "b.com"});
        ExboardOptions fresh;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        ASSERT_NO_THROW(fresh.app.parse(static_cast<int>(argv.size()), argv.data())) << name;
        EXPECT_EQ(first_not_for_grading(fresh.app, fresh.line.runs), "") << name;
        EXPECT_EQ(fresh.line.programs.size(), 2u) << name;
    }
}

// Points, a hidden step and the steps on what happened inside, for the two echo programs.
const char* const INSIDE_SCENARIO =
    "version: 1\nsteps:\n"
    "  - points: 1\n    wait-serial: 'ready'\n"
    "  - expect-port-write: {port: 0x3F8, count: 0}\n"   // the console's text is not the program's
    "  - write-serial: 'a'\n"
    "  - points: 2\n    wait-port-write: {port: 0x3F8, value: 0x61, timeout: 100ms}\n"
    "  - name: 'input by interrupt'\n    points: 5\n    hidden: true\n"
    "    expect-irq: {irq: 4, event: handled}\n"
    "  - points: 2\n    expect-eoi: 4\n"
    "  - write-serial: 'q'\n"
    "  - points: 1\n    expect-exit: {status: 0, timeout: 100ms}\n";

// The same echo, by an interrupt handler and by polling the UART: a scenario on what happened
// inside tells them apart. The steps' points make each program's score in the table and the
// report; the step that tells them apart is hidden, so the polling program's own report says
// only that a hidden check failed while the teacher's table and report say which and why.
TEST(Grading, AScenarioTellsInputByInterruptFromPolling) {
    Scratch dir;
    const std::string scenario = dir.write("inside.yaml", INSIDE_SCENARIO);
    const std::string junit = dir.path + "/j.xml";
    const Result r = run_exboard({"--scenario", scenario, "--timeout", "5s", "--junit-file", junit,
                                  ECHO_BY_INTERRUPT_COM_PATH, ECHO_BY_POLLING_COM_PATH});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(junit_checker::problems(junit), std::vector<std::string>{}) << file_text(junit);
    const std::vector<std::string> head = cells(r.out.substr(0, r.out.find('\n')));
    ASSERT_GE(head.size(), 4u) << r.out;
    EXPECT_EQ(head[3], "score") << r.out;
    const std::vector<std::string> by_interrupt = cells(row_of(r.out, ECHO_BY_INTERRUPT_COM_PATH));
    const std::vector<std::string> by_polling = cells(row_of(r.out, ECHO_BY_POLLING_COM_PATH));
    ASSERT_GE(by_interrupt.size(), 5u) << r.out;
    ASSERT_GE(by_polling.size(), 5u) << r.out;
    ASSERT_EQ(by_polling.size(), head.size()) << r.out;
    EXPECT_EQ(by_interrupt[1], "pass") << r.out;
    EXPECT_EQ(by_interrupt[3], "11/11") << r.out;
    EXPECT_EQ(by_polling[1], "fail") << r.out;
    EXPECT_EQ(by_polling[3], "3/11") << r.out;
    // The failed step is the last column, after the checks' when they reported.
    EXPECT_EQ(head.back(), "failed step") << r.out;
    EXPECT_NE(by_polling[head.size() - 1].find("step 5 of 8 'input by interrupt' (expect-irq IRQ 4 handled"), npos) << r.out;

    // The student's report.
    const std::string report = r.err.substr(r.err.find(ECHO_BY_POLLING_COM_PATH));
    EXPECT_NE(report.find("failed in step 5 of 8 (a hidden check)\n  a hidden check failed"), npos) << report;
    EXPECT_EQ(report.find("IRQ 4"), npos) << report;
    EXPECT_EQ(report.find("input by interrupt"), npos) << report;

    // The teacher's report.
    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 2u);
    EXPECT_EQ(property(*suites[0], "score"), "11");
    EXPECT_EQ(property(*suites[0], "max-score"), "11");
    EXPECT_EQ(property(*suites[1], "score"), "3");
    EXPECT_EQ(property(*suites[1], "max-score"), "11");
    const auto cases = children(*suites[1], "testcase");
    ASSERT_EQ(cases.size(), 8u);
    ASSERT_EQ(cases[4]->count("failure"), 1u);
    const std::string message = cases[4]->get<std::string>("failure.<xmlattr>.message");
    EXPECT_NE(message.find("IRQ 4 was taken into the program's own handler 0 times since the scenario began"), npos)
        << message;
    EXPECT_NE(cases[4]->get<std::string>("failure").find(message), npos);
    std::map<std::string, std::string> props;
    for (const ptree* p : children(cases[4]->get_child("properties"), "property"))
        props[p->get<std::string>("<xmlattr>.name")] = p->get<std::string>("<xmlattr>.value");
    EXPECT_EQ(props["points"], "5");
    EXPECT_EQ(props["score"], "0");
    EXPECT_EQ(props["hidden"], "true");
}

std::set<std::string> entries_of(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.insert(e.path().string());
    return out;
}

// --artifacts keeps each program's files in a folder of its own, whatever the program's path:
// '..', a newline and the same program twice all stay inside, and nothing is made elsewhere.
TEST(Grading, ArtifactsKeepEachProgramsFilesInAFolderOfItsOwn) {
    Scratch dir;
    std::filesystem::create_directories(dir.path + "/sub");
    std::filesystem::create_directories(dir.path + "/a\nb");
    const std::string by_interrupt = dir.path + "/sub/../I.COM", by_polling = dir.path + "/a\nb/P.COM";
    std::filesystem::copy_file(ECHO_BY_INTERRUPT_COM_PATH, dir.path + "/I.COM");
    std::filesystem::copy_file(ECHO_BY_POLLING_COM_PATH, by_polling);
    const std::string scenario = dir.write("inside.yaml", INSIDE_SCENARIO), art = dir.path + "/art";
    const std::set<std::string> before = entries_of(dir.path);
    const Result r = run_exboard({"-q", "--scenario", scenario, "--timeout", "5s", "--artifacts", art, by_interrupt,
                                  by_polling, by_interrupt});
    EXPECT_EQ(r.status, 1) << r.err;

    std::set<std::string> after = entries_of(dir.path);
    for (auto it = after.begin(); it != after.end();)
        it = it->rfind(art, 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before) << "files made outside the artifacts' folder";

    const std::vector<std::string> names = artifact_folder_names({by_interrupt, by_polling, by_interrupt});
    const std::set<std::string> files = {"serial.log", "serial-input.log", "trace.txt", "waveform.vcd", "checks.txt",
                                         "report.txt"};
    std::set<std::string> expected;
    for (const std::string& n : names) {
        expected.insert(art + "/" + n);
        for (const std::string& f : files) expected.insert(art + "/" + n + "/" + f);
    }
    // The polling program fails the scenario: its run to the failure is kept to replay.
    expected.insert(art + "/" + names[1] + "/run.replay");
    EXPECT_EQ(entries_of(art), expected);

    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        const std::string folder = art + "/" + names[i] + "/";
        EXPECT_EQ(file_text(folder + "serial.log"), "ready\r\naq") << folder;
        EXPECT_EQ(file_text(folder + "serial-input.log"), "aq");
        const std::string report = file_text(folder + "report.txt");
        EXPECT_EQ(report.rfind(by_interrupt + ": pass at ", 0), 0u) << report;
        EXPECT_NE(report.find(" s, score 11 of 11\n"), npos) << report;
        EXPECT_NE(file_text(folder + "trace.txt").find("irq    eoi irq=4 ocw2=0x20"), npos);
        EXPECT_NE(file_text(folder + "waveform.vcd").find("$enddefinitions"), npos);
    }
    const std::string polled = file_text(art + "/" + names[1] + "/report.txt");
    EXPECT_EQ(polled.rfind(by_polling + ": fail at ", 0), 0u) << polled;
    EXPECT_NE(polled.find(" s, score 3 of 11\n"), npos) << polled;
    EXPECT_NE(polled.find("a hidden check failed"), npos) << polled;
    EXPECT_EQ(polled.find("IRQ 4"), npos) << polled;

    // A single run keeps the same files, in the same kind of folder.
    const std::string one = dir.path + "/one";
    const Result single = run_exboard({"-q", "--scenario", scenario, "--artifacts", one, by_interrupt});
    EXPECT_EQ(single.status, 0) << single.err;
    const std::string single_folder = one + "/" + artifact_folder_names({by_interrupt}).front() + "/";
    EXPECT_EQ(file_text(single_folder + "serial.log"), "ready\r\naq");
    EXPECT_EQ(file_text(single_folder + "report.txt").rfind(by_interrupt + ": pass at ", 0), 0u)
        << file_text(single_folder + "report.txt");

    // A folder that cannot be made is refused before anything runs.
    const std::string file = dir.write("plain", "x");
    const Result refused = run_exboard({"--scenario", scenario, "--artifacts", file + "/art", by_interrupt, by_polling});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("exboard: --artifacts: cannot make " + file + "/art"), npos) << refused.err;
    EXPECT_EQ(refused.out, "");
}

// ---- The checks in grading --------------------------------------------------------------

// tests/programs/interrupt_mistakes.asm with its byte at 102h set, under `name` in `dir`: 0 is
// the correct program, 1 forgets the EOI, 13 leaves vector 0Ch pointing into itself at its end.
std::string mistake_program(const Scratch& dir, const std::string& name, std::uint8_t mistake) {
    std::string bytes = file_text(INTERRUPT_MISTAKES_COM_PATH);
    bytes.at(2) = static_cast<char>(mistake);
    return dir.write(name, bytes);
}

// Two bytes typed far enough apart for the handler to take the first, and the program's end.
const char* const TWO_BYTES_AND_THE_END = "version: 1\nsteps:\n"
                                          "  - write-serial: 'a'\n  - delay: 50ms\n  - write-serial: 'b'\n"
                                          "  - expect-exit: {status: 0, timeout: 1s}\n";

struct ChecksGrading {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* vec_verdict;
    const char* checks_column;     // the vector program's, "" for no column
    const char* checks_property;   // its suite's, "(none)" for none
    const char* checks_file;       // words of its checks.txt
};

void PrintTo(const ChecksGrading& c, std::ostream* os) { *os << c.name; }

class GradingChecks : public ::testing::TestWithParam<ChecksGrading> {};

// Two programs graded, one leaving a vector behind: each program's count in the table, the
// JUnit report and the artifacts; --checks error fails that one on its own case.
TEST_P(GradingChecks, CountsEachProgramsReportsInTheTableJUnitAndArtifacts) {
    const ChecksGrading& c = GetParam();
    Scratch dir;
    const std::string good = mistake_program(dir, "GOOD.COM", 0), vec = mistake_program(dir, "VEC.COM", 13);
    const std::string scenario = dir.write("s.yaml", TWO_BYTES_AND_THE_END);
    const std::string junit = dir.path + "/j.xml", art = dir.path + "/art";
    std::vector<std::string> args{"--scenario", scenario, "--junit-file", junit, "--artifacts", art};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {good, vec});
    const Result r = run_exboard(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(junit_checker::problems(junit), std::vector<std::string>{}) << file_text(junit);

    const std::vector<std::string> head = cells(r.out.substr(0, r.out.find('\n')));
    const std::vector<std::string> good_row = cells(row_of(r.out, good)), vec_row = cells(row_of(r.out, vec));
    ASSERT_EQ(good_row.size(), head.size()) << r.out;
    ASSERT_EQ(vec_row.size(), head.size()) << r.out;
    EXPECT_EQ(good_row[1], "pass") << r.out;
    EXPECT_EQ(vec_row[1], c.vec_verdict) << r.out;
    const auto column = std::find(head.begin(), head.end(), "checks");
    if (!*c.checks_column) {
        EXPECT_EQ(column, head.end()) << r.out;
    } else {
        ASSERT_NE(column, head.end()) << r.out;
        const std::size_t at = static_cast<std::size_t>(column - head.begin());
        EXPECT_EQ(good_row[at], "0") << r.out;
        EXPECT_EQ(vec_row[at], c.checks_column) << r.out;
    }

    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 2u);
    EXPECT_EQ(property(*suites[1], "checks"), c.checks_property);
    const bool reported = std::string(c.checks_column) == "1";
    EXPECT_EQ(suites[0]->count("system-err"), 0u);
    EXPECT_EQ(suites[1]->count("system-err"), reported ? 1u : 0u);
    if (reported)
        EXPECT_EQ(suites[1]->get<std::string>("system-err").rfind("check vector-not-restored at 0800:", 0), 0u)
            << file_text(junit);
    // Under --checks error, one more case: it passes for the correct program, fails the other.
    const auto case_named = [](const ptree& suite, const std::string& name) -> const ptree* {
        for (const ptree* t : children(suite, "testcase"))
            if (t->get<std::string>("<xmlattr>.name") == name) return t;
        return nullptr;
    };
    const ptree* good_case = case_named(*suites[0], "the checks find no mistake");
    const ptree* vec_case = case_named(*suites[1], "the checks find no mistake");
    const bool error_mode = std::string(c.vec_verdict) == "fail";
    EXPECT_EQ(good_case != nullptr, error_mode);
    ASSERT_EQ(vec_case != nullptr, error_mode);
    if (error_mode) {
        EXPECT_EQ(good_case->count("failure"), 0u);
        ASSERT_EQ(vec_case->count("failure"), 1u);
        EXPECT_NE(vec_case->get<std::string>("failure.<xmlattr>.message")
                      .find("--checks error: the program fails on check vector-not-restored: check vector-not-restored at"),
                  npos)
            << file_text(junit);
        EXPECT_EQ(vec_row.back(), "the checks") << r.out;
    }

    const std::vector<std::string> names = artifact_folder_names({good, vec});
    const std::string vec_checks = file_text(art + "/" + names[1] + "/checks.txt");
    EXPECT_NE(vec_checks.find(c.checks_file), npos) << vec_checks;
    if (reported) EXPECT_EQ(file_text(art + "/" + names[0] + "/checks.txt"), "0 reports\n");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GradingChecks,
    ::testing::Values(
        ChecksGrading{"Warn", {}, 0, "pass", "1", "1", "check vector-not-restored at 0800:0132"},
        ChecksGrading{"Error", {"--checks", "error"}, 1, "fail", "1", "1", "vector 0Ch still pointing at 0800:"},
        ChecksGrading{"OneSwitchedOff", {"--checks-off", "vector-not-restored"}, 0, "pass", "", "0", "0 reports\n"},
        ChecksGrading{"Off", {"--checks", "off"}, 0, "pass", "", "(none)", "the checks were off (--checks off)\n"}),
    [](const ::testing::TestParamInfo<ChecksGrading>& i) { return std::string(i.param.name); });

// A single run keeps the checks' reports in its artifacts too, in checks.txt and the trace.
TEST(Grading, ASingleRunsArtifactsKeepItsChecks) {
    Scratch dir;
    const std::string vec = mistake_program(dir, "VEC.COM", 13);
    const std::string scenario = dir.write("s.yaml", TWO_BYTES_AND_THE_END), art = dir.path + "/art";
    const Result r = run_exboard({"-q", "--scenario", scenario, "--artifacts", art, vec});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string folder = art + "/" + artifact_folder_names({vec}).front() + "/";
    const std::string checks = file_text(folder + "checks.txt");
    EXPECT_EQ(checks.rfind("check vector-not-restored at 0800:0132", 0), 0u) << checks;
    EXPECT_NE(checks.find("\n1 report\n"), npos) << checks;
    EXPECT_NE(file_text(folder + "trace.txt").find("vector-not-restored"), npos);
    EXPECT_NE(file_text(folder + "report.txt").find("the checks made 1 report:\n  check vector-not-restored"), npos)
        << file_text(folder + "report.txt");
}

// A scenario asks what the checks found: expect-no-checks fails the program that forgets its
// EOI with the check's own sentence, expect-check passes it and fails the correct one.
TEST(Grading, AScenarioAsksWhatTheChecksFound) {
    Scratch dir;
    const std::string good = mistake_program(dir, "GOOD.COM", 0), no_eoi = mistake_program(dir, "NOEOI.COM", 1);
    const std::string two_bytes = "version: 1\nsteps:\n  - write-serial: 'a'\n  - delay: 50ms\n"
                                  "  - write-serial: 'b'\n  - delay: 50ms\n";
    const struct {
        const char* step;
        const char* failing;    // the program that fails
        const char* passing;
        const char* message;    // part of its failure's message
    } cases[] = {
        {"expect-no-checks:", "NOEOI.COM", "GOOD.COM",
         "the checks made 1 report since the scenario began: check eoi-missing at 0800:0232, "},
        {"expect-check: eoi-missing", "GOOD.COM", "NOEOI.COM", "check eoi-missing (a hardware interrupt's handler "
                                                               "returns while its request is still in service, with "
                                                               "no EOI) made no report since the scenario began"},
    };
    for (const auto& c : cases) {
        const std::string scenario = dir.write("s.yaml", two_bytes + "  - points: 2\n    " + c.step + "\n");
        const std::string junit = dir.path + "/j.xml";
        const Result r = run_exboard({"--scenario", scenario, "--timeout", "5s", "--junit-file", junit, good, no_eoi});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string failing = dir.path + "/" + c.failing, passing = dir.path + "/" + c.passing;
        EXPECT_EQ(cells(row_of(r.out, passing))[1], "pass") << c.step << "\n" << r.out;
        const std::vector<std::string> row = cells(row_of(r.out, failing));
        ASSERT_GE(row.size(), 5u) << r.out;
        EXPECT_EQ(row[1], "fail") << r.out;
        EXPECT_EQ(row[3], "0/2") << r.out;
        EXPECT_NE(row.back().find("step 5 of 5 (" + std::string(c.step).substr(0, std::string(c.step).find(':'))), npos)
            << r.out;
        const ptree tree = read_junit(junit);
        for (const ptree* suite : children(tree.get_child("testsuites"), "testsuite")) {
            if (suite->get<std::string>("<xmlattr>.name") != failing) continue;
            const auto steps = children(*suite, "testcase");
            ASSERT_EQ(steps.size(), 5u);
            ASSERT_EQ(steps[4]->count("failure"), 1u) << file_text(junit);
            const std::string message = steps[4]->get<std::string>("failure.<xmlattr>.message");
            EXPECT_NE(message.find(c.message), npos) << message;
        }
        // The student reads the sentence too.
        EXPECT_NE(r.err.find(c.message), npos) << r.err;
    }
    // The check's sentence, as it is, in the failure of the program without its EOI.
    const std::string scenario = dir.write("s.yaml", two_bytes + "  - expect-no-checks:\n");
    const Result r = run_exboard({"--scenario", scenario, "--timeout", "5s", good, no_eoi});
    EXPECT_NE(r.err.find("returns with IRQ4 still in service and no EOI written for it"), npos) << r.err;
}

}  // namespace
}  // namespace exboard
