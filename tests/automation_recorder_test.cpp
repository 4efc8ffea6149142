// --record-scenario writes its steps as the run goes and keeps only what its next step needs,
// however long the run; what it writes replays the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "automation/options.h"
#include "automation/scenario.h"
#include "automation/scenario_recorder.h"
#include "board/board.h"

namespace exboard {
namespace {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The texts of a recording's wait-serial steps, in order, as the scenario loader reads them.
std::vector<std::string> waited_texts(const std::string& yaml) {
    const Scenario s = parse_scenario(yaml, "recorded.yaml", TimeConfig{});
    std::vector<std::string> texts;
    for (const Step& step : s.steps)
        if (step.kind == StepKind::WaitSerial) texts.push_back(step.text->bytes);
    return texts;
}

TEST(ScenarioRecorder, WritesEachStepOnceItIsWholeAndCutsLongStretches) {
    std::ostringstream out;
    ScenarioRecorder r(out, "P.COM");
    const std::string head = out.str();
    EXPECT_NE(head.find("steps:\n"), std::string::npos);
    // What comes back before the first key, long enough to be cut.
    std::string sent;
    for (int i = 0; sent.size() < 3 * ScenarioRecorder::RECEIVED_CHUNK + 100; ++i)
        sent += "line " + std::to_string(i) + "\r\n";
    vtime t = 1000;
    for (char c : sent) r.received(t++, static_cast<std::uint8_t>(c));
    // The whole chunks are in the file already; the rest waits for what ends it.
    EXPECT_GE(count_of(out.str(), "wait-serial"), 3u);
    // Two keys back to back, one burst; then the answer to them, and a key later on.
    const vtime last = t - 1, keys = t + 500;
    r.typed(keys, keys + 100, 'a');
    r.typed(keys + 100, keys + 200, 'b');
    const std::string before_answer = out.str();
    EXPECT_EQ(count_of(before_answer, "write-serial"), 0u) << "the burst is written once it has ended";
    r.received(keys + 300, 'A');
    EXPECT_EQ(count_of(out.str(), "write-serial"), 1u);
    r.typed(keys + 4000, keys + 4100, 'q');
    r.finish(0);
    const std::string yaml = out.str();

    // Cut only in whole chunks, and all of it there, in order.
    const std::vector<std::string> texts = waited_texts(yaml);
    ASSERT_GE(texts.size(), 4u);
    std::string joined;
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        EXPECT_LE(texts[i].size(), 2 * ScenarioRecorder::RECEIVED_CHUNK) << i;
        joined += texts[i];
    }
    EXPECT_EQ(joined, sent);
    EXPECT_EQ(texts.back(), "A");
    // The keys after the last byte received before them, the quit key after the answer.
    EXPECT_NE(yaml.find("  - delay: " + std::to_string(keys - last) + " insns\n  - write-serial: 'ab'\n"),
              std::string::npos)
        << yaml.substr(yaml.size() - 300);
    EXPECT_NE(yaml.find("  - wait-serial: 'A'\n  - delay: 3700 insns\n  - write-serial: 'q'\n  - expect-exit: 0\n"),
              std::string::npos)
        << yaml.substr(yaml.size() - 300);
}

// Two minutes of a program that prints without end, recorded and replayed on a fresh board.
TEST(ScenarioRecorder, ALongPrintingRunRecordedReplaysOnAFreshBoard) {
    const fs::path dir = fs::path(::testing::TempDir()) / "exboard_recorder_long";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path yaml = dir / "recorded.yaml";
    {
        Board b;
        b.load_com(Board::read_com_file(PRINT_FOREVER_COM_PATH));
        AutomationOptions o;
        o.record_scenario = yaml.string();
        o.timeout = "120s";
        o.quiet = true;
        std::ostringstream out, err;
        run_automation(b, o, out, err);
        ASSERT_GT(b.terminal().dropped(), 0u) << "too short a run to outgrow the terminal's history";
    }
    std::ifstream in(yaml);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_GT(count_of(text.str(), "wait-serial"), 10u);

    Board b;
    b.load_com(Board::read_com_file(PRINT_FOREVER_COM_PATH));
    AutomationOptions o;
    o.scenario = yaml.string();
    o.timeout = "180s";
    std::ostringstream out, err;
    EXPECT_EQ(run_automation(b, o, out, err), 0) << err.str();
}

}  // namespace
}  // namespace exboard
