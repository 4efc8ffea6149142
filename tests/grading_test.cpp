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

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "automation/scenario.h"

namespace exboard {
namespace {

using boost::property_tree::ptree;
constexpr auto npos = std::string::npos;

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs exboard with `args`, standard input /dev/null; both outputs collected.
Result run_exboard(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(EXBOARD_PATH)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result r;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out[0], static_cast<short>(out_open ? POLLIN : 0), 0},
                         {err[0], static_cast<short>(err_open ? POLLIN : 0), 0}};
        if (poll(fds, 2, 120000) <= 0) {
            kill(pid, SIGKILL);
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
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct Scratch : testdir::ScratchDir {
    Scratch() : ScratchDir("grading") {}
};

ptree read_junit(const std::string& path) {
    ptree tree;
    boost::property_tree::read_xml(path, tree);
    return tree;
}

std::vector<const ptree*> children(const ptree& node, const std::string& tag) {
    std::vector<const ptree*> v;
    for (const auto& [name, child] : node)
        if (name == tag) v.push_back(&child);
    return v;
}

std::string property(const ptree& suite, const std::string& name) {
    for (const ptree* p : children(suite.get_child("properties"), "property"))
        if (p->get<std::string>("<xmlattr>.name") == name) return p->get<std::string>("<xmlattr>.value");
    return "(none)";
}

// The table's row for a program.
std::string row_of(const std::string& table, const std::string& program) {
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

    const std::size_t steps = load_scenario(EXAM2, TimeConfig{}).steps.size();
    const ptree tree = read_junit(junit);
    const auto suites = children(tree.get_child("testsuites"), "testsuite");
    ASSERT_EQ(suites.size(), 4u);
    EXPECT_EQ(suites[0]->get<std::string>("<xmlattr>.name"), EXAM_COM_PATH);
    EXPECT_EQ(suites[1]->get<std::string>("<xmlattr>.name"), spin);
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
    for (std::size_t i = 1; i < steps; ++i) EXPECT_EQ(spin_cases[i]->count("skipped"), 1u) << i;
    EXPECT_EQ(suites[2]->get<std::string>("<xmlattr>.errors"), "1");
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
    const std::string text = cases[2]->get<std::string>("failure");
    EXPECT_NE(text.find("last lines received"), npos) << text;
    EXPECT_NE(text.find("Exam2 ----- Interrupt"), npos) << text;
    EXPECT_EQ(cases[3]->count("skipped"), 1u);
    EXPECT_EQ(cases[2]->get<std::string>("<xmlattr>.time"), "1.000000000");
    EXPECT_EQ(property(*suites[0], "verdict"), "fail");

    // Passing, the whole program: every expected text a case of its own.
    const Result p = run_exboard({"-q", "--expect-text", "Exam2 -----", "--expect-text", "ExamSpecial", "--timeout", "2s",
                                  "--scenario", dir.write("q.yaml", "version: 1\nsteps:\n  - wait-serial: \"갑니다.\\r\\n\"\n  - write-serial: q\n"),
                                  "--junit-file", junit, EXAM_COM_PATH});
    EXPECT_EQ(p.status, 0) << p.err;
    const ptree passed = read_junit(junit);
    const auto pass_cases = children(passed.get_child("testsuites.testsuite"), "testcase");
    ASSERT_EQ(pass_cases.size(), 4u);
    EXPECT_EQ(pass_cases[2]->get<std::string>("<xmlattr>.name"), "expect-text \"Exam2 -----\"");
}

// The options of a single run (its line, terminal and files) cannot apply to a class.
TEST(Grading, OptionsForOneRunAreRefused) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--serial", "pty"}, {"--serial-log-file", "/tmp/x.log"}, {"--echo"},
          {"--record-scenario", "/tmp/x.yaml"}}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {EXAM_COM_PATH, EXAM_COM_PATH});
        const Result r = run_exboard(args);
        EXPECT_EQ(r.status, 2) << extra[0];
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(extra[0]), npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace exboard
