// The help's layout: text wrapped at a width, the width found, and every option CLI11 knows
// laid out once, at widths from very narrow to wide.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "automation/options.h"
#include "frontend/help_format.h"
#include "cli/option_runs.h"
#include "frontend/options.h"
#include "help_text.h"
#include "web/web_view.h"

namespace exboard {
namespace {

TEST(WrapText, BreaksAtSpacesWithinTheWidth) {
    struct Case {
        const char* text;
        std::size_t width;
        std::vector<std::string> want;
    } cases[] = {
        {"one two three", 7, {"one two", "three"}},
        {"one two three", 13, {"one two three"}},
        {"one two three", 12, {"one two", "three"}},
        {"one  two   three", 9, {"one two", "three"}},                 // runs of spaces are one
        {"a pseudo-terminal b", 6, {"a", "pseudo-terminal", "b"}},    // a longer word has a line of its own
        {"first\nsecond line", 40, {"first", "second line"}},
        {"first\n\nthird", 40, {"first", "", "third"}},
        {"", 10, {""}},
        {"(default\xC2\xA0" "5) x", 9, {"(default 5)", "x"}},         // held together by a no-break space
        {"\xEA\xB0\x80\xEA\xB0\x80 \xEA\xB0\x80", 4, {"\xEA\xB0\x80\xEA\xB0\x80 \xEA\xB0\x80"}},   // columns, not bytes
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.want) << c.text << " at " << c.width;
}

class ScopedColumns {
public:
    explicit ScopedColumns(const char* value) {
        if (const char* old = std::getenv("COLUMNS")) old_ = old;
        if (value) setenv("COLUMNS", value, 1);
        else unsetenv("COLUMNS");
    }
    ~ScopedColumns() {
        if (old_) setenv("COLUMNS", old_->c_str(), 1);
        else unsetenv("COLUMNS");
    }

private:
    std::optional<std::string> old_;
};

TEST(HelpWidth, TheTerminalsThenColumnsThenEighty) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Case {
        const char* columns;
        std::size_t want;
    } on_a_pipe[] = {{"132", 132}, {"60", 60}, {"20", 20}, {"1000", 1000}, {nullptr, 80}, {"", 80}, {"19", 80},
                     {"1001", 80}, {"0", 80}, {"-90", 80}, {"90x", 80}, {"99999999999999999999", 80}};
    for (const Case& c : on_a_pipe) {
        ScopedColumns env(c.columns);
        EXPECT_EQ(help_width(p[1]), c.want) << (c.columns ? c.columns : "unset");
    }
    close(p[0]);
    close(p[1]);

    int master, slave;
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 97;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    {
        ScopedColumns env("132");
        EXPECT_EQ(help_width(slave), 97u);   // the terminal knows best
        ws.ws_col = 0;                       // a terminal that does not say
        ioctl(master, TIOCSWINSZ, &ws);
        EXPECT_EQ(help_width(slave), 132u);
    }
    close(master);
    close(slave);
}

// An App with the options of the front end, the scripted checks and the page, and a few of
// the other kinds (a positional, a hidden one, one in a group left out of the order, one
// that excludes another).
struct Options {
    CLI::App app{"A tool.\nIt has a second paragraph that goes on for quite a while, to be wrapped."};
    FrontendOptions frontend;
    AutomationOptions automation;
    WebOptions web;
    OptionRuns runs;
    std::vector<std::string> programs;
    bool a = false, b = false, hidden = false;
    Options() {
        app.footer("The footer, also long enough to need wrapping at the narrower widths of the test.");
        app.add_option("program", programs, "The programs")->group("Program");
        add_frontend_options(app, frontend, runs);
        add_automation_options(app, automation, runs);
        add_web_options(app, web, runs);
        CLI::Option* first = app.add_flag("--first-of-two", a, "One of two")->group("Odd ones");
        app.add_flag("--second-of-two", b, "The other")->excludes(first)->group("Odd ones");
        app.add_flag("--secret", hidden, "Not shown")->group("");
    }
};

TEST(HelpFormatter, EveryOptionOnceAtAnyWidth) {
    const std::vector<std::string> order = {"Program", "Scripted checks", "Serial line and terminal"};
    for (std::size_t width : {20, 33, 45, 60, 80, 132, 200}) {
        Options o;
        o.app.formatter(std::make_shared<HelpFormatter>(order, width));
        const std::string text = o.app.help("tool");
        const std::string where = "at " + std::to_string(width);
        std::vector<std::string> groups = o.app.get_groups();
        groups.erase(std::remove(groups.begin(), groups.end(), std::string()), groups.end());
        const helptest::Help h = helptest::read_help(text, groups);
        helptest::expect_within(h, width, where);
        if (width < 26) continue;   // even the headings wrap: only the width to check
        if (width >= 45) helptest::expect_aligned(h, where);   // names wrap below that

        // The ordered groups first, then the others in the order their options came.
        std::vector<std::string> want = order;
        for (const std::string& g : groups)
            if (std::find(want.begin(), want.end(), g) == want.end()) want.push_back(g);
        EXPECT_EQ(h.headings, want) << where;

        for (const CLI::Option* opt : o.app.get_options()) {
            if (opt->get_group().empty()) continue;
            std::vector<std::string> names;
            for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
            for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
            if (names.empty()) names.push_back("PROGRAM...");
            for (const std::string& n : names) EXPECT_EQ(h.count(n), 1u) << n << " " << where << "\n" << text;
            ASSERT_NE(h.find(names.front()), nullptr);
            EXPECT_EQ(h.find(names.front())->group, opt->get_group()) << names.front();
        }
        EXPECT_EQ(text.find("--secret"), std::string::npos) << where;
        EXPECT_NE(h.find("--second-of-two")->text.find("Not with --first-of-two."), std::string::npos) << where;
        EXPECT_NE(h.find("--trace-filter")->text.find("Needs --trace-file."), std::string::npos) << where;
        EXPECT_NE(text.find("Usage: tool [OPTIONS] PROGRAM..."), std::string::npos) << where;
        EXPECT_NE(text.find("wrapped."), std::string::npos) << where;
        EXPECT_NE(text.find("test."), std::string::npos) << where;
    }
}

// The parts of an entry, where CLI11 would print "--x FLOAT:FLOAT in [1 - 2]=5".
TEST(HelpFormatter, AnEntryShowsTheValueNameAndTheDefaultInWords) {
    CLI::App app;
    double rate = 5;
    app.add_option("-r,--rate", rate, "How fast")->check(CLI::Range(1.0, 20.0).description(""))->type_name("MIPS")
        ->capture_default_str();
    bool flag = false;
    app.add_flag("--flag", flag, "A flag\nIts second line.");
    EXPECT_EQ(HelpFormatter::entry(*app.get_option("--rate"), 40, 16),   // no room: the text below
              "  -r, --rate MIPS\n"
              "                How fast (default 5)\n");
    EXPECT_EQ(HelpFormatter::entry(*app.get_option("--rate"), 50, 24),
              "  -r, --rate MIPS       How fast (default 5)\n");
    EXPECT_EQ(HelpFormatter::entry(*app.get_option("--rate"), 30, 8),
              "  -r, --rate MIPS\n"
              "        How fast (default 5)\n");
    EXPECT_EQ(HelpFormatter::entry(*app.get_option("--flag"), 40, 10),
              "  --flag  A flag\n"
              "          Its second line.\n");
}

}  // namespace
}  // namespace exboard
