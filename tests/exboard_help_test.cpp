// exboard --help as a newcomer reads it: at the width of their terminal (or $COLUMNS when it is
// piped), every option once, in a group named for what it is for, saying which runs it is for.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "help_text.h"

namespace {

using helptest::Help;

// Only reached when something is broken: printing the help takes milliseconds.
constexpr int SAFETY_MS = 60000;

const std::vector<std::string> GROUPS = {"Program",   "Serial line and terminal", "Piped input",
                                         "Scripted checks", "Grading", "Recording and trace",
                                         "Debugging", "Web page", "Board", "Help"};

struct HelpRun {
    int status = -1;
    std::string out;
};

// exboard --help with `columns` as $COLUMNS (unset when empty), its standard output a pipe or,
// with `pty_cols`, a pseudo-terminal of that width.
HelpRun run_help(const std::string& columns, unsigned pty_cols = 0) {
    int master = -1, write_end = -1, read_end = -1;
    if (pty_cols) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = static_cast<unsigned short>(pty_cols);
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        write_end = slave;
        read_end = master;
    } else {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        read_end = p[0];
        write_end = p[1];
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (columns.empty()) unsetenv("COLUMNS");
        else setenv("COLUMNS", columns.c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(write_end, 1);
        dup2(null, 2);
        close(read_end);
        close(write_end);
        execl(EXBOARD_PATH, EXBOARD_PATH, "--help", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(write_end);
    HelpRun r;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SAFETY_MS);
    for (;;) {
        pollfd p{read_end, POLLIN, 0};
        if (poll(&p, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "exboard --help did not end";
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        char buf[4096];
        const ssize_t n = read(read_end, buf, sizeof buf);
        if (n <= 0) break;   // the pipe's end, or EIO once the pty's other side has closed
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(read_end);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::size_t widest(const Help& h) {
    std::size_t w = 0;
    for (const std::string& line : h.lines) w = std::max(w, line.size());
    return w;
}

// The layout at each width: within it, aligned, every group there once and in order, and the
// width actually used (a line comes within 15 columns of it).
TEST(ExboardHelp, FitsTheWidthItIsGiven) {
    struct Case {
        std::string columns;
        unsigned pty_cols;
        std::size_t width;
    } cases[] = {
        {"60", 0, 60},
        {"80", 0, 80},
        {"132", 0, 132},
        {"", 0, 80},          // nothing to go by
        {"wide", 0, 80},      // not a number
        {"5", 0, 80},         // no plausible width
        {"200", 70, 70},      // a terminal's own width comes first
        {"", 100, 100},
    };
    for (const Case& c : cases) {
        const std::string where = "COLUMNS=" + c.columns + (c.pty_cols ? " on a pty of " + std::to_string(c.pty_cols) : "");
        const HelpRun r = run_help(c.columns, c.pty_cols);
        ASSERT_EQ(r.status, 0) << where;
        const Help h = helptest::read_help(r.out, GROUPS);
        helptest::expect_within(h, c.width, where);
        helptest::expect_aligned(h, where);
        EXPECT_GE(widest(h) + 15, c.width) << where << ": the help does not use the width";
        EXPECT_EQ(h.headings, GROUPS) << where;
        EXPECT_GE(h.entries.size(), 40u) << where;
    }
}

// Each option once, and what each says about itself legible: value names, not C++ types or
// validators' ranges; defaults as "(default X)"; what an option needs in words.
TEST(ExboardHelp, EachOptionOnceAndLegible) {
    const Help h = helptest::read_help(run_help("80").out, GROUPS);
    std::map<std::string, std::size_t> seen;
    for (const auto& e : h.entries)
        for (const std::string& n : e.names) ++seen[n];
    for (const auto& [name, times] : seen) EXPECT_EQ(times, 1u) << name;
    const std::regex noise(R"(\b(FLOAT|UINT|INT|REQUIRED)\b|:[A-Z]+ in \[|=| \.\.\.|Needs:|Excludes:)");
    for (const auto& e : h.entries) {
        EXPECT_FALSE(std::regex_search(e.left, noise)) << e.left;
        EXPECT_FALSE(std::regex_search(e.text, std::regex(R"(Needs:|Excludes:| in \[)"))) << e.left << ": " << e.text;
    }
    ASSERT_NE(h.find("--cpu-mips"), nullptr);
    EXPECT_EQ(h.find("--cpu-mips")->left, "--cpu-mips MIPS");
    EXPECT_NE(h.find("--cpu-mips")->text.find("(default 5)"), std::string::npos) << h.find("--cpu-mips")->text;
    ASSERT_NE(h.find("--trace-filter"), nullptr);
    EXPECT_NE(h.find("--trace-filter")->text.find("Needs --trace-file."), std::string::npos);
    EXPECT_EQ(h.find("--timeout-exit-code")->left, "--timeout-exit-code N");
    EXPECT_EQ(h.find("-j")->left, "-j, --jobs N");
    EXPECT_NE(h.find("-j")->text.find("(default 1)"), std::string::npos);
}

// An option not for every run says for which: outside the board's settings and the help
// itself, each entry names the runs it is for (or the option it goes with).
TEST(ExboardHelp, EachOptionSaysWhichRunsItIsFor) {
    const Help h = helptest::read_help(run_help("100").out, GROUPS);
    const std::regex runs(R"(Interactive only|Piped runs|Scripted runs|Grading only|Not when grading|Every run|(With|Needs) -)");
    for (const auto& e : h.entries) {
        if (e.group == "Board" || e.group == "Help" || e.group == "Program") continue;
        EXPECT_TRUE(std::regex_search(e.text, runs)) << e.left << " does not say which runs it is for: " << e.text;
    }
    // The introduction, before the usage line, names the kinds of run the entries refer to.
    std::string intro;
    for (std::size_t i = 0; i < h.lines.size() && h.lines[i].rfind("Usage:", 0) != 0; ++i) intro += h.lines[i] + " ";
    for (const char* kind : {"interactive", "piped", "scripted", "grading"})
        EXPECT_NE(intro.find(kind), std::string::npos) << kind << " is not in: " << intro;
}

// -q and --no-status both make exboard say less: each says what it silences, and points to
// the other for what it leaves alone.
TEST(ExboardHelp, QuietAndNoStatusCannotBeTakenForEachOther) {
    const Help h = helptest::read_help(run_help("80").out, GROUPS);
    const helptest::Entry* quiet = h.find("-q");
    const helptest::Entry* no_status = h.find("--no-status");
    ASSERT_TRUE(quiet && no_status);
    for (const char* says : {"[exboard] lines on stderr", "failures are still reported", "--no-status", "Scripted runs"})
        EXPECT_NE(quiet->text.find(says), std::string::npos) << "-q does not say " << says << ": " << quiet->text;
    for (const char* says : {"status line on the terminal's bottom row", "-q", "Interactive only"})
        EXPECT_NE(no_status->text.find(says), std::string::npos) << "--no-status does not say " << says << ": "
                                                                  << no_status->text;
}

// The README's table of options and the help list the same options, in the same groups.
TEST(ExboardHelp, TheReadmeTableHasTheSameOptionsAndGroups) {
    const Help h = helptest::read_help(run_help("80").out, GROUPS);
    std::ifstream in(std::string(TESTS_DIR) + "/../README.md");
    std::map<std::string, std::string> table;   // option -> group
    bool inside = false;
    std::string group;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| group | option | runs |", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.empty() || line[0] != '|') break;
        if (line.rfind("| ---", 0) == 0) continue;
        // | group | `--a`, `--b` | runs | what |
        std::vector<std::string> cells;
        std::stringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
        ASSERT_GE(cells.size(), 3u) << line;
        const std::string named = cells[0].substr(helptest::leading_spaces(cells[0]));
        if (!named.empty()) group = named.substr(0, named.find_last_not_of(' ') + 1);
        const std::regex option("`(-[-a-zA-Z0-9]+)`");
        for (std::sregex_iterator m(cells[1].begin(), cells[1].end(), option), end; m != end; ++m)
            table[(*m)[1]] = group;
    }
    ASSERT_GT(table.size(), 30u) << "no table of options found in the README";
    std::set<std::string> in_help;
    for (const auto& e : h.entries)
        for (const std::string& n : e.names) {
            if (n[0] != '-') continue;   // the program, not an option
            in_help.insert(n);
            const auto row = table.find(n);
            if (row == table.end()) ADD_FAILURE() << n << " is not in the README's table";
            else EXPECT_EQ(row->second, e.group) << n;
        }
    for (const auto& [name, g] : table) EXPECT_TRUE(in_help.count(name)) << name << " is in the README but not in --help";
}

}  // namespace
