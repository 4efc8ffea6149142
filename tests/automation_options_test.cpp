#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "automation/options.h"
#include "cli/option_runs.h"

namespace exboard {
namespace {

struct Parsed {
    AutomationOptions options;
    std::string program;
};

Parsed parse(std::vector<std::string> args) {
    Parsed p;
    CLI::App app("exboard");
    OptionRuns runs;
    add_automation_options(app, p.options, runs);
    app.add_option("program", p.program);
    args.insert(args.begin(), "exboard");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
    return p;
}

TEST(AutomationOptions, WokwiShapedCommandLine) {
    const Parsed p = parse({"--timeout", "500ms", "--timeout-exit-code", "7", "--expect-text", "감사합니다.",
                            "--expect-text", "Exam2", "--fail-text=-ERR", "--scenario", "run.yaml",
                            "--serial-log-file", "out.bin", "--serial-input-log-file", "in.bin", "--vcd-file", "w.vcd",
                            "--trace-file", "t.txt", "--trace-filter", "io,led", "-q", "EXAM.COM"});
    const AutomationOptions& o = p.options;
    EXPECT_EQ(o.timeout, "500ms");
    EXPECT_EQ(o.timeout_exit_code, 7);
    EXPECT_EQ(o.expect_text, (std::vector<std::string>{"감사합니다.", "Exam2"}));
    EXPECT_EQ(o.fail_text, (std::vector<std::string>{"-ERR"}));
    EXPECT_EQ(o.scenario, "run.yaml");
    EXPECT_EQ(o.serial_log_file, "out.bin");
    EXPECT_EQ(o.serial_input_log_file, "in.bin");
    EXPECT_EQ(o.vcd_file, "w.vcd");
    EXPECT_EQ(o.trace_file, "t.txt");
    EXPECT_EQ(o.trace_filter, "io,led");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(p.program, "EXAM.COM");   // an expected text does not swallow the program
    EXPECT_TRUE(automation_requested(o));
}

TEST(AutomationOptions, Defaults) {
    const Parsed p = parse({"EXAM.COM"});
    EXPECT_EQ(p.options.timeout_exit_code, 42);
    EXPECT_FALSE(p.options.quiet);
    EXPECT_FALSE(automation_requested(p.options));
    EXPECT_FALSE(automation_requested(parse({"--vcd-file", "w.vcd", "EXAM.COM"}).options));
    EXPECT_TRUE(automation_requested(parse({"--timeout", "30000", "EXAM.COM"}).options));
    EXPECT_TRUE(automation_requested(parse({"--fail-text", "x", "EXAM.COM"}).options));
}

TEST(AutomationOptions, BadValuesAreRefusedWhileParsing) {
    EXPECT_THROW(parse({"--timeout", "soon", "EXAM.COM"}), CLI::ValidationError);
    EXPECT_THROW(parse({"--timeout", "-1s", "EXAM.COM"}), CLI::ValidationError);
    EXPECT_THROW(parse({"--timeout-exit-code", "300", "EXAM.COM"}), CLI::ValidationError);
    EXPECT_THROW(parse({"--trace-file", "t", "--trace-filter", "io,bogus", "EXAM.COM"}), CLI::ValidationError);
    EXPECT_THROW(parse({"--trace-filter", "io", "EXAM.COM"}), CLI::RequiresError);
    EXPECT_THROW(parse({"--expect-text", "", "EXAM.COM"}), CLI::ValidationError);
    try {
        parse({"--timeout", "5 parsecs", "EXAM.COM"});
        FAIL();
    } catch (const CLI::ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("parsecs"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace exboard
