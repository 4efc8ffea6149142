// The board's state as a file, as users use it: EXAM.COM run half way through its sequence by
// one exboard that saves its state at the end, a second exboard started from that file running
// the rest; what the second records (serial log, trace, waveform) is what one uninterrupted
// run records from that instant on. Files that are not a good state of this program are
// refused with one line and status 2 before anything runs, and the reader refuses what no
// board could have written.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/board_state.h"
#include "board/state_file.h"
#include "exam_fixture.h"
#include "scratch_dir.h"

namespace {

using exboard::Board;
using exboard::StateFile;
using exboard::StateFileError;

struct Exit {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// exboard with `args`, standard input empty, its outputs into files of `dir`.
Exit exboard(const testdir::ScratchDir& dir, std::vector<std::string> args) {
    const std::string out = dir.path + "/stdout", err = dir.path + "/stderr";
    args.insert(args.begin(), EXBOARD_PATH);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Exit r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The sequence scenario cut in two in the middle of ExamSpecial's line: the first half types
// "ab09\n" and ends when the first echo has come, with the rest of the line still on the wire
// both ways; the second waits for the line's end and types the 'q' the whole scenario types
// there, and goes on with the rest. Both type what the whole one types, when it types it.
std::pair<std::string, std::string> sequence_halves() {
    const std::string whole = slurp(std::string(TESTS_DIR) + "/scenarios/sequence.yaml");
    const std::string typed = "    write-serial: 'ab09\\n'\n", next = "\n  - name: 'Exam2 opens'\n";
    const auto at = whole.find(typed), rest = whole.find(next);
    if (at == std::string::npos || rest == std::string::npos)
        throw std::runtime_error("sequence.yaml is not cut where this test expects");
    return {whole.substr(0, at + typed.size()) + "  - wait-serial: 'a'\n",
            "name: 'the rest of the sequence'\nversion: 1\nsteps:\n  - wait-serial: \"5>\\r\\n\"\n"
            "  - write-serial: q\n" + whole.substr(rest + 1)};
}

std::vector<std::string> recorded(const std::string& stem) {
    return {"--serial-log-file", stem + ".serial", "--trace-file", stem + ".trace", "--vcd-file", stem + ".vcd"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string trace_events(const std::string& trace) {
    std::istringstream in(trace);
    std::string line, out;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

// A waveform's value changes after `after` (its opening values left out), one "time change"
// a line; *first gets the first time stamp of the file.
std::string vcd_changes(const std::string& vcd, std::uint64_t after, std::uint64_t* first = nullptr) {
    std::istringstream in(vcd);
    std::string line, out;
    bool timed = false, dump = false;
    std::uint64_t t = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            t = std::stoull(line.substr(1));
            if (!timed && first) *first = t;
            timed = true;
            continue;
        }
        if (line == "$dumpvars") dump = true;
        if (line[0] == '$') {
            if (line == "$end") dump = false;
            continue;
        }
        if (timed && !dump && t > after) out += std::to_string(t) + " " + line + "\n";
    }
    return out;
}

// Where two texts of lines part: "" when they are equal, else the first line that differs in
// each (a whole waveform is too long for a failure's message).
std::string first_difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    std::istringstream g(got), w(want);
    std::string a, b;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(g, a)), more_b = static_cast<bool>(std::getline(w, b));
        if (!more_a || !more_b || a != b)
            return "line " + std::to_string(line) + ": got \"" + (more_a ? a : "(end)") + "\", want \"" +
                   (more_b ? b : "(end)") + "\"";
    }
}

TEST(StateFile, ASecondExboardStartedFromTheFileRunsOnAsTheFirstWouldHave) {
    testdir::ScratchDir dir("state-file");
    const auto halves = sequence_halves();
    const std::string first = dir.write("first.yaml", halves.first), rest = dir.write("rest.yaml", halves.second);
    const std::string state = dir.path + "/mid.state", d = dir.path + "/";

    const Exit whole = exboard(dir, std::vector<std::string>{EXAM_COM_PATH, "--scenario", TESTS_DIR "/scenarios/sequence.yaml"} +
                                       recorded(d + "whole"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Exit a = exboard(dir, std::vector<std::string>{EXAM_COM_PATH, "--scenario", first, "--save-state", state} +
                                   recorded(d + "a"));
    ASSERT_EQ(a.status, 0) << a.err;
    const Exit b = exboard(dir, std::vector<std::string>{EXAM_COM_PATH, "--scenario", rest, "--load-state", state} +
                                   recorded(d + "b"));
    ASSERT_EQ(b.status, 0) << b.err;

    // The second run's terminal gets what the whole run's got after the first's.
    const std::string serial_a = slurp(d + "a.serial"), serial_b = slurp(d + "b.serial");
    ASSERT_FALSE(serial_b.empty());
    EXPECT_EQ(serial_a + serial_b, slurp(d + "whole.serial"));
    // Every event stamped with its instruction count, the same ones at the same counts.
    const std::string events_b = trace_events(slurp(d + "b.trace"));
    ASSERT_FALSE(events_b.empty());
    EXPECT_EQ(first_difference(trace_events(slurp(d + "a.trace")) + events_b, trace_events(slurp(d + "whole.trace"))), "");
    // The waveform from the instant the second run started.
    std::uint64_t start = 0;
    const std::string changes_b = vcd_changes(slurp(d + "b.vcd"), 0, &start);
    ASSERT_GT(start, 0u);
    EXPECT_EQ(first_difference(vcd_changes(slurp(d + "b.vcd"), start), vcd_changes(slurp(d + "whole.vcd"), start)), "");
    EXPECT_NE(vcd_changes(slurp(d + "b.vcd"), start), "");
}

// One good state file of EXAM.COM, saved early in its run, for the refusals below to spoil.
std::string good_state(const testdir::ScratchDir& dir) {
    const std::string path = dir.path + "/good.state";
    const Exit r = exboard(dir, {EXAM_COM_PATH, "--timeout", "0.3s", "--save-state", path});
    if (r.status != 42 || !exists(path)) throw std::runtime_error("no state saved: " + r.err);
    return slurp(path);
}

TEST(StateFile, FilesThatAreNotAGoodStateOfThisProgramAreRefusedBeforeAnythingRuns) {
    testdir::ScratchDir dir("state-refused");
    const std::string good = good_state(dir);
    const std::string other = dir.path + "/other.state";
    ASSERT_EQ(exboard(dir, {ECHO_BY_POLLING_COM_PATH, "--timeout", "0.1s", "--save-state", other}).status, 42);

    auto spoiled = [&](std::size_t at, char by) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ by);
        return s;
    };
    std::string version = good;
    version[8] = 2;
    struct Case {
        const char* what;
        std::string bytes;   // the file's bytes, unless `path` names one
        std::string path;
        std::vector<std::string> extra;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"empty", "", "", {}, "not an exboard state file"},
        {"text", "name: a scenario\nversion: 1\n", "", {}, "not an exboard state file"},
        {"cut inside the header", good.substr(0, 20), "", {}, "cut short: it ends inside the header"},
        {"cut in the middle", good.substr(0, good.size() / 2), "", {}, "cut short"},
        {"one byte short", good.substr(0, good.size() - 1), "", {}, "cut short"},
        {"a byte more", good + "x", "", {}, "1 bytes follow the end"},
        {"a bit flipped", spoiled(good.size() / 2, 0x10), "", {}, "their SHA-256 differs"},
        {"another version", version, "", {}, "a file of version 2; this exboard reads version 1"},
        {"another program's", "", other, {}, "is a state of"},
        {"a setting given that differs", good, "", {"--tick-hz", "50"}, "--tick-hz 50 differs from the 100"},
        {"no such file", "", dir.path + "/missing.state", {}, "cannot be read (No such file or directory)"},
        {"a folder", "", dir.path, {}, "not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.path.empty() ? dir.write("bad.state", c.bytes) : c.path;
        const std::string log = dir.path + "/bad.serial";
        ::unlink(log.c_str());
        const Exit r = exboard(dir, std::vector<std::string>{EXAM_COM_PATH, "--load-state", path, "--timeout", "1s",
                                                            "--serial-log-file", log} + c.extra);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << "the message names the file: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(log)) << "nothing ran, no file was made";
    }
}

TEST(StateFile, ASaveStateWhoseFolderIsNotThereIsRefusedBeforeTheRun) {
    testdir::ScratchDir dir("state-nowhere");
    const std::string log = dir.path + "/run.serial";
    const Exit r = exboard(dir, {EXAM_COM_PATH, "--timeout", "1s", "--serial-log-file", log, "--save-state",
                                 dir.path + "/gone/x.state"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--save-state " + dir.path + "/gone/x.state: cannot be written (No such file or directory)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(log));
}

TEST(StateFile, TheFilesSettingsBecomeTheBoardsAndTheRunGoesOnFromItsInstant) {
    testdir::ScratchDir dir("state-settings");
    const std::string path = dir.path + "/slow.state";
    ASSERT_EQ(exboard(dir, {EXAM_COM_PATH, "--cpu-mips", "2", "--tick-hz", "50", "--timeout", "0.3s",
                            "--save-state", path}).status, 42);
    // Loaded without the options, the board runs at the file's rate from the file's instant,
    // and the time-out counts from there: 0.3 s and 0.5 s more, at 2 MIPS.
    const Exit r = exboard(dir, {EXAM_COM_PATH, "--load-state", path, "--timeout", "0.5s"});
    EXPECT_EQ(r.status, 42);
    EXPECT_NE(r.err.find("0.800000000 s (1600000 instructions)"), std::string::npos) << r.err;
    // The same settings given again are no conflict.
    EXPECT_EQ(exboard(dir, {EXAM_COM_PATH, "--load-state", path, "--cpu-mips", "2", "--timeout", "0.5s"}).status, 42);
}

// Every probe event from a point on, as text: what the trace and the waveform are made of.
struct Events {
    std::string text;
    void attach(Board& b) {
        b.add_probe([this](const exboard::ProbeEvent& e) {
            std::ostringstream o;
            o << e.when << ' ' << int(e.kind) << ' ' << e.write << e.level << ' ' << int(e.size) << ' ' << e.port << ' '
              << e.value << ' ' << e.irq << ' ' << int(e.vector) << ' ' << int(e.number) << ' ' << e.cs << ':' << e.ip
              << ' ' << e.start << ' ' << e.end << ' ' << int(e.origin) << '\n';
            text += o.str();
        });
    }
};

std::string exam_path_text(const Board& b, std::size_t from) {
    std::string s;
    for (auto it = b.terminal().from(from); it != b.terminal().end(); ++it) s.push_back(static_cast<char>(it->byte));
    return s;
}

TEST(StateFile, AStateWithBytesInFlightBothWaysRunsOnFromTheFileAsItRanOn) {
    testdir::ScratchDir dir("state-flight");
    const std::string path = dir.path + "/flight.state";
    const exboard::ProgramFile program = Board::read_program_file(EXAM_COM_PATH);
    const auto identity = exboard::ProgramIdentity::of("EXAM.COM", program.bytes);
    Board first;
    first.load_program(program);
    ASSERT_TRUE(first.run_until([&] { return exam_path_text(first, 0).find(examtest::special_opening()) != std::string::npos; },
                                20 * first.time().cpu_ips));
    first.type("ab09\n");
    // The first echo on its way out, and more typed behind the keys still queued.
    ASSERT_TRUE(first.run_until([&] { return first.snapshot().serial[0].uart.transmitter_busy; }, 10 * first.time().cpu_ips));
    first.type("xy\n");
    first.run_for(3000);
    ASSERT_TRUE(first.snapshot().serial[0].uart.transmitter_busy);
    ASSERT_GT(first.typing_queued(), 0u);
    exboard::capture_state(first, identity, exboard::BoardConfig{}).write(path);
    const std::size_t shown = first.terminal().size();

    Board second;
    second.load_program(program);
    exboard::apply_state(second, StateFile::read(path), identity);
    Events a, b;
    a.attach(first);
    b.attach(second);
    first.run_for(4 * first.time().cpu_ips);
    second.run_for(4 * second.time().cpu_ips);
    EXPECT_EQ(exam_path_text(second, shown), exam_path_text(first, shown));
    EXPECT_NE(exam_path_text(first, shown).find("xyxy\r\n"), std::string::npos) << exam_path_text(first, shown);
    EXPECT_EQ(first_difference(b.text, a.text), "");
    EXPECT_EQ(second.now(), first.now());
}

// ---- The reader, on states no board could have made --------------------------------------

struct Loaded {
    Board board;
    exboard::ProgramIdentity identity;
    Loaded() {
        const exboard::ProgramFile p = Board::read_program_file(EXAM_COM_PATH);
        identity = exboard::ProgramIdentity::of("EXAM.COM", p.bytes);
        board.load_program(p);
    }
};

TEST(StateFile, TheReaderRefusesPartsThatContradictThemselves) {
    Loaded l;
    l.board.run_for(500'000);
    const StateFile good = exboard::capture_state(l.board, l.identity, exboard::BoardConfig{});
    ASSERT_FALSE(good.state.scheduler.queue_.empty());

    using Spoil = void (*)(StateFile&);
    const std::vector<std::pair<Spoil, const char*>> cases = {
        {[](StateFile& f) { f.state.scheduler.queue_.begin()->second.arg = 0, f.state.scheduler.next_seq_ = 1; },
         "the scheduler: an event numbered"},
        {[](StateFile& f) {
             const auto q = *f.state.scheduler.queue_.begin();
             f.state.scheduler.now_ = 10;
             f.state.scheduler.queue_ = {{{0, q.first.seq}, q.second}};
         },
         "the scheduler: an event queued before the present time"},
        {[](StateFile& f) { f.state.cpu.memory.resize(1000); }, "the memory: 1000 bytes"},
        {[](StateFile& f) { f.state.nuvek.out_done_ = f.state.nuvek.out_.size() + 1; }, "more of the console's bytes"},
        {[](StateFile& f) { f.state.nuvek.free_sizes_.pop_back(); }, "the free blocks' table"},
        {[](StateFile& f) { f.state.run.state = exboard::RunState::NotLoaded; }, "a board with no program loaded"},
        {[](StateFile& f) { f.state.run.stray_count = 0, f.state.run.strays.resize(1); }, "fewer stray writes"},
        {[](StateFile& f) { f.state.pics.at(0).init_step_ = 9; }, "initialisation step 9"},
        {[](StateFile& f) {
             f.state.timers.at(0).counters_[1].armed = true;
             f.state.timers.at(0).counters_[1].period = 0;
         },
         "a counter counting 0"},
        {[](StateFile& f) { f.state.lines.pop_back(); }, "serial lines for"},
        {[](StateFile& f) { f.settings.time.tick_hz = 0; }, "settings no board runs with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        StateFile f = good;
        c.first(f);
        const std::vector<std::uint8_t> bytes = f.encode();
        try {
            StateFile::decode(bytes.data(), bytes.size());
            ADD_FAILURE() << "read without a word";
        } catch (const StateFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
        }
    }
    // The good one reads back and is put on a board that loaded the program afresh.
    const std::vector<std::uint8_t> bytes = good.encode();
    const StateFile back = StateFile::decode(bytes.data(), bytes.size());
    Loaded fresh;
    exboard::apply_state(fresh.board, back, fresh.identity);
    EXPECT_EQ(fresh.board.now(), l.board.now());
    EXPECT_EQ(fresh.board.terminal_text(), l.board.terminal_text());
    // Registers whose engine context does not open as this engine's are never handed to it.
    StateFile foreign = back;
    foreign.state.cpu.registers[0] ^= 0x40;
    Loaded third;
    try {
        exboard::apply_state(third.board, foreign, third.identity);
        ADD_FAILURE() << "a foreign engine context was taken";
    } catch (const StateFileError& e) {
        EXPECT_NE(std::string(e.what()).find("not in this CPU engine's layout"), std::string::npos) << e.what();
    }
    EXPECT_EQ(third.board.now(), 0u);
    // On another program's board it is refused, and that board is unchanged.
    Board other;
    other.load_program(Board::read_program_file(ECHO_BY_POLLING_COM_PATH));
    const auto other_id = exboard::ProgramIdentity::of("ECHO.COM", Board::read_program_file(ECHO_BY_POLLING_COM_PATH).bytes);
    EXPECT_THROW(exboard::apply_state(other, back, other_id), StateFileError);
    EXPECT_EQ(other.now(), 0u);
}

}  // namespace

namespace {

TEST(StateFile, MemoryOfEveryShapeComesBackAsItWas) {
    Loaded l;
    l.board.run_for(100'000);
    StateFile f = exboard::capture_state(l.board, l.identity, exboard::BoardConfig{});
    std::vector<std::uint8_t>& m = f.state.cpu.memory;
    const std::size_t end = m.size();
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < 5000; ++i) m[i] = static_cast<std::uint8_t>(x = x * 1103515245u + 12345u) >> 3;
    std::fill(m.begin() + 5000, m.begin() + 5015, 0xAA);          // one short of a run
    std::fill(m.begin() + 5015, m.begin() + 5031, 0x55);          // a run, just
    for (std::size_t i = 5031; i < 5100; i += 2) m[i] = 1, m[i + 1] = 2;
    std::fill(m.end() - 20, m.end(), 0x77);                        // a run to the last byte
    m[end - 21] = 0x01;
    const std::vector<std::uint8_t> bytes = f.encode();
    EXPECT_EQ(StateFile::decode(bytes.data(), bytes.size()).state.cpu.memory, m);
    m.back() = 0x78;                                               // a stretch to the last byte
    const std::vector<std::uint8_t> again = f.encode();
    EXPECT_EQ(StateFile::decode(again.data(), again.size()).state.cpu.memory, m);
}

}  // namespace
