// The program's source lines: the line table of an ELF twin read as binutils' addr2line reads
// it, a check's report naming the line of the mistake in every view of it, and line tables
// made wrong refused by name, the symbols kept.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "automation/trace.h"
#include "board/board.h"
#include "board/line_table.h"
#include "board/symbols.h"
#include "checks/checks.h"
#include "debug/address_view.h"
#include "debug/monitor.h"
#include "exboard_child.h"
#include "scratch_dir.h"

namespace exboard {
namespace {

const std::string FIXTURE_COM = RBR_EMPTY_READ16_COM_PATH;
const std::string FIXTURE_ELF = FIXTURE_COM.substr(0, FIXTURE_COM.size() - 4) + ".elf";
const std::string FIXTURE_SOURCE = std::string(TESTS_DIR) + "/programs16/rbr_empty_read.cpp";

// The line of the fixture's source that holds `mark`.
unsigned line_of(const std::string& mark) {
    std::ifstream in(FIXTURE_SOURCE);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(mark) != std::string::npos) return n;
    ADD_FAILURE() << FIXTURE_SOURCE << " has no line with \"" << mark << "\"";
    return 0;
}

struct Section {
    std::vector<std::uint8_t> bytes;
    long offset = -1;   // in the file
};

// A section of an ELF file, read with libelf.
Section section_of(const std::string& path, const std::string& name) {
    Section out;
    elf_version(EV_CURRENT);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr shdr;
        gelf_getshdr(scn, &shdr);
        const char* n = elf_strptr(elf, names, shdr.sh_name);
        if (!n || name != n) continue;
        Elf_Data* d = elf_getdata(scn, nullptr);
        const auto* p = static_cast<const std::uint8_t*>(d->d_buf);
        out.bytes.assign(p, p + d->d_size);
        out.offset = static_cast<long>(shdr.sh_offset);
    }
    elf_end(elf);
    ::close(fd);
    return out;
}

LineTable::Bytes bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(SourceLines, ExamElfReadsAsAddr2lineReadsIt) {
    SymbolTable syms;
    std::string why;
    ASSERT_TRUE(syms.load(EXAM_ELF_PATH, &why)) << why;
    ASSERT_TRUE(syms.has_lines()) << syms.lines_error();
    EXPECT_EQ(syms.lines_error(), "");
    const auto start = syms.find("__text_start"), end = syms.find("__text_end");
    ASSERT_TRUE(start && end);
    // Every third byte of the code, C++ and assembly alike, asked of addr2line at once.
    std::vector<std::uint32_t> addresses;
    std::string list;
    for (std::uint32_t a = start->address; a < end->address; a += 3) {
        addresses.push_back(a);
        char b[16];
        std::snprintf(b, sizeof b, "0x%x ", a);
        list += b;
    }
    std::istringstream answers(run("addr2line -e " + std::string(EXAM_ELF_PATH) + " " + list));
    std::size_t compared = 0, with_line = 0;
    for (const std::uint32_t a : addresses) {
        std::string expected;
        ASSERT_TRUE(std::getline(answers, expected)) << "addr2line gave no answer for 0x" << std::hex << a;
        if (const auto d = expected.find(" (discriminator"); d != std::string::npos) expected.resize(d);
        if (expected.rfind("??", 0) == 0 || expected.size() < 2 || expected.compare(expected.size() - 2, 2, ":0") == 0 ||
            expected.back() == '?')
            expected.clear();
        else
            expected = expected.substr(expected.find_last_of('/') + 1);
        EXPECT_EQ(syms.source_line(a), expected) << "at 0x" << std::hex << a;
        ++compared;
        if (!expected.empty()) ++with_line;
    }
    EXPECT_GT(with_line, compared / 2) << "addr2line knows the lines of most of EXAM.COM's code";
}

// The older line table (DWARF 4: its own header, files numbered from 1) says the same of the
// same program.
TEST(SourceLines, TheOlderLineTableSaysTheSame) {
    const std::string older = FIXTURE_COM.substr(0, FIXTURE_COM.size() - 4) + "-dwarf4.elf";
    const Section v4 = section_of(older, ".debug_line"), v5 = section_of(FIXTURE_ELF, ".debug_line");
    const Section v5_str = section_of(FIXTURE_ELF, ".debug_line_str");
    ASSERT_GT(v4.bytes.size(), 10u);
    ASSERT_EQ(v4.bytes[4] | v4.bytes[5] << 8, 4);
    LineTable a, b;
    std::string why;
    ASSERT_TRUE(a.parse(bytes(v4.bytes), {}, {}, &why)) << why;
    ASSERT_TRUE(b.parse(bytes(v5.bytes), bytes(v5_str.bytes), {}, &why)) << why;
    SymbolTable syms;
    ASSERT_TRUE(syms.load(FIXTURE_ELF, &why)) << why;
    const auto f = syms.find("read_without_looking");
    ASSERT_TRUE(f.has_value());
    std::size_t with_line = 0;
    for (std::uint32_t at = 0x100; at < f->address + f->size; ++at) {
        EXPECT_EQ(a.describe(at), b.describe(at)) << "at 0x" << std::hex << at;
        if (!a.describe(at).empty()) ++with_line;
    }
    EXPECT_GT(with_line, 0u);
    EXPECT_EQ(a.describe(0x90), "");
}

// The fixture reads RBR with nothing there, twice: each report names its line of the source.
TEST(SourceLines, ReportsOfAMistakeNameItsLineInEveryView) {
    Board board;
    board.load_program(Board::read_program_file(FIXTURE_COM));
    std::string why;
    ASSERT_TRUE(board.load_symbols(FIXTURE_ELF, &why)) << why;
    Checks checks(board);
    const vtime frame = board.time().frame_time(10);
    board.type_at(board.now() + 50 * frame, "a");
    board.type_at(board.now() + 100 * frame, "b");
    board.run_until([&] { return board.state() != RunState::Running; }, board.time().cpu_ips * 2);
    ASSERT_EQ(board.state(), RunState::Exited);
    ASSERT_EQ(checks.count(), 2u);
    const std::string lines[] = {"rbr_empty_read.cpp:" + std::to_string(line_of("// first empty read")),
                                 "rbr_empty_read.cpp:" + std::to_string(line_of("// second empty read"))};
    AddressView view;
    view.segment_base = segment_base(board.program_segment());
    Monitor monitor(board, view);
    monitor.set_checks(&checks);
    const std::string listed = monitor.run("checks");
    TraceContext context;
    context.time = board.time();
    context.symbol = [&board](FarPtr p) { return board.symbols()->describe(p.offset); };
    for (int k = 0; k < 2; ++k) {
        const CheckReport& r = checks.reports()[k];
        EXPECT_EQ(r.name, "rbr-empty-read");
        EXPECT_EQ(r.source, lines[k]);
        // stderr prints text(), and the monitor's `checks` lists it; the trace has a line of its own.
        EXPECT_NE(r.text().find("(" + r.symbol + ", " + lines[k] + "), "), std::string::npos) << r.text();
        EXPECT_NE(listed.find(r.text()), std::string::npos) << listed;
        EXPECT_EQ(r.symbol.rfind("read_without_looking+0x", 0), 0u) << r.symbol;
        const std::string traced = format_check_line(r, context);
        EXPECT_NE(traced.find("<" + r.symbol + "> " + lines[k] + ": "), std::string::npos) << traced;
    }
}

// A program without a line table (EXAM.COM's symbols stripped of it) reports as before.
TEST(SourceLines, WithoutALineTableAReportHasItsSymbolAlone) {
    CheckReport r;
    r.name = "eoi-missing";
    r.place = {0x0800, 0x0123};
    r.symbol = "isr+0x3";
    r.sentence = "s";
    EXPECT_NE(r.text().find("at 0800:0123 (isr+0x3), "), std::string::npos) << r.text();
    r.symbol.clear();
    EXPECT_NE(r.text().find("at 0800:0123, "), std::string::npos) << r.text();
    r.source = "a.cpp:7";
    EXPECT_NE(r.text().find("at 0800:0123 (a.cpp:7), "), std::string::npos) << r.text();
}

// Line tables made wrong one way each, from the fixture's own: refused, naming the fault.
struct Bad {
    const char* name;
    std::size_t at;                       // offset in .debug_line
    std::vector<std::uint8_t> put;        // bytes written there
    std::size_t cut;                      // or the section cut to this many bytes (0: not cut)
    const char* says;
};
void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

class BadLineTable : public ::testing::TestWithParam<Bad> {};

TEST_P(BadLineTable, IsRefusedByName) {
    const Bad& b = GetParam();
    const Section line = section_of(FIXTURE_ELF, ".debug_line");
    const Section line_str = section_of(FIXTURE_ELF, ".debug_line_str");
    ASSERT_GT(line.bytes.size(), 40u);
    // The fixture's table as the compiler wrote it: DWARF 5, 32-bit, one unit.
    ASSERT_EQ(line.bytes[4] | line.bytes[5] << 8, 5);
    LineTable good;
    std::string why;
    ASSERT_TRUE(good.parse(bytes(line.bytes), bytes(line_str.bytes), {}, &why)) << why;
    std::vector<std::uint8_t> v = line.bytes;
    for (std::size_t k = 0; k < b.put.size(); ++k) v.at(b.at + k) = b.put[k];
    if (b.cut) v.resize(b.cut);
    LineTable t;
    EXPECT_FALSE(t.parse(bytes(v), bytes(line_str.bytes), {}, &why));
    EXPECT_NE(why.find(b.says), std::string::npos) << why;
    EXPECT_NE(why.find(".debug_line: the unit at offset 0x0"), std::string::npos) << why;
    EXPECT_TRUE(t.empty());
}

// The header of a DWARF 5 unit: length (4), version (2), address and selector sizes, header
// length (4), minimum instruction length, operations, is_stmt, line base, line range (at 16),
// opcode base (17), the opcodes' twelve lengths, then the directories' format count (30) and
// its first pair, a content type and a form (32).
INSTANTIATE_TEST_SUITE_P(
    LineTableFaults, BadLineTable,
    ::testing::Values(
        Bad{"a_version_unknown", 4, {9, 0}, 0, "version 9 is not one this reader knows"},
        Bad{"a_length_past_the_section", 0, {0xF0, 0xFF, 0, 0}, 0, "more than the"},
        Bad{"a_reserved_length", 0, {0xF0, 0xFF, 0xFF, 0xFF}, 0, "reserved value"},
        Bad{"an_address_size_of_3", 6, {3}, 0, "an address size of 3 bytes"},
        Bad{"a_header_past_the_unit", 8, {0xFF, 0xFF, 0, 0}, 0, "the header's length runs past the unit"},
        Bad{"a_line_range_of_0", 16, {0}, 0, "a line range of 0"},
        Bad{"an_opcode_base_of_0", 17, {0}, 0, "an opcode base of 0"},
        Bad{"a_unit_cut_short", 0, {}, 30, "more than the"},
        Bad{"a_form_unknown", 32, {0x7F}, 0, "form 0x7f"}),
    [](const ::testing::TestParamInfo<Bad>& i) { return std::string(i.param.name); });

// A line advanced by 2^62 twice (as the fuzzer made one) is kept in range, not overflowed
// (the sanitizer build sees an overflow), and the sequence after it is read as written.
TEST(SourceLines, AHugeLineAdvanceIsKeptInRange) {
    const std::vector<std::uint8_t> huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x00};
    std::vector<std::uint8_t> header = {4, 0};   // version 4
    std::vector<std::uint8_t> rest = {1, 1, 1, 0xFB, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1,
                                      0,                             // no directories
                                      'a', '.', 'c', 0, 0, 0, 0, 0};  // one file, and the end
    const std::vector<std::uint8_t> first = {0, 5, 2, 0x00, 0x01, 0, 0};   // set_address 0x100
    std::vector<std::uint8_t> program = first;
    for (int k = 0; k < 2; ++k) {
        program.push_back(3);   // advance_line
        program.insert(program.end(), huge.begin(), huge.end());
    }
    const std::vector<std::uint8_t> tail = {1, 2, 4, 0, 1, 1,                        // copy, +4, end
                                            0, 5, 2, 0x00, 0x02, 0, 0, 3, 41, 1,    // 0x200: line 42
                                            2, 4, 0, 1, 1};
    program.insert(program.end(), tail.begin(), tail.end());
    const std::uint32_t header_length = static_cast<std::uint32_t>(rest.size());
    for (int k = 0; k < 4; ++k) header.push_back(static_cast<std::uint8_t>(header_length >> (8 * k)));
    std::vector<std::uint8_t> unit = header;
    unit.insert(unit.end(), rest.begin(), rest.end());
    unit.insert(unit.end(), program.begin(), program.end());
    std::vector<std::uint8_t> section;
    for (int k = 0; k < 4; ++k) section.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * k)));
    section.insert(section.end(), unit.begin(), unit.end());
    LineTable t;
    std::string why;
    ASSERT_TRUE(t.parse(bytes(section), {}, {}, &why)) << why;
    EXPECT_EQ(t.describe(0x100), "");
    EXPECT_EQ(t.describe(0x200), "a.c:42");
    EXPECT_EQ(t.describe(0x203), "a.c:42");
    EXPECT_EQ(t.describe(0x204), "");
}

// Any cut and any byte changed, by the thousand: refused or read, never a crash, never a read
// outside the section (the sanitizer build sees those).
TEST(SourceLines, CutAndChangedTablesNeverCrash) {
    const Section line = section_of(EXAM_ELF_PATH, ".debug_line");
    const Section line_str = section_of(EXAM_ELF_PATH, ".debug_line_str");
    ASSERT_GT(line.bytes.size(), 100u);
    std::string why;
    for (std::size_t n = 0; n < line.bytes.size(); n += 7) {
        const std::vector<std::uint8_t> cut(line.bytes.begin(), line.bytes.begin() + static_cast<long>(n));
        LineTable t;
        t.parse(bytes(cut), bytes(line_str.bytes), {}, &why);
    }
    std::mt19937 rng(25);
    std::size_t refused = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> v = line.bytes;
        for (int k = 0; k < 4; ++k) v[rng() % v.size()] = static_cast<std::uint8_t>(rng());
        LineTable t;
        why.clear();
        if (!t.parse(bytes(v), bytes(line_str.bytes), {}, &why)) {
            ++refused;
            EXPECT_EQ(why.rfind(".debug_line: ", 0), 0u) << why;
            EXPECT_TRUE(t.empty());
        }
        for (std::uint32_t a = 0x100; a < 0x400; a += 61) t.describe(a);
    }
    EXPECT_GT(refused, 0u);
}

// The fixture's ELF twin copied into `dir`, its line table's version made 7.
std::string with_bad_line_table(const testdir::ScratchDir& dir) {
    const Section line = section_of(FIXTURE_ELF, ".debug_line");
    EXPECT_GT(line.offset, 0);
    const std::string copy = dir.path + "/bad.elf";
    {
        std::ifstream in(FIXTURE_ELF, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(line.offset + 4);
    const char version[2] = {7, 0};
    f.write(version, 2);
    return copy;
}

// An ELF twin whose line table is wrong still gives its symbols, and says why it has no lines.
TEST(SourceLines, AnElfWithABadLineTableKeepsItsSymbols) {
    testdir::ScratchDir dir("source-lines");
    const std::string copy = with_bad_line_table(dir);
    SymbolTable syms;
    std::string why;
    ASSERT_TRUE(syms.load(copy, &why)) << why;
    EXPECT_TRUE(syms.find("read_without_looking").has_value());
    EXPECT_FALSE(syms.has_lines());
    EXPECT_NE(syms.lines_error().find(copy + ": .debug_line: the unit at offset 0x0: version 7"), std::string::npos)
        << syms.lines_error();
    EXPECT_EQ(syms.source_line(syms.find("read_without_looking")->address), "");
}

// exboard itself: with the twin's line table, the reports on stderr name the lines; with one
// it cannot read, it says so once and reports with the symbols alone.
TEST(SourceLines, ExboardReportsWithLinesOrSaysWhyItHasNone) {
    testdir::ScratchDir dir("source-lines");
    const std::string bad = with_bad_line_table(dir);
    const struct {
        std::string elf, says, first;
    } cases[] = {
        {FIXTURE_ELF, "", ", rbr_empty_read.cpp:" + std::to_string(line_of("// first empty read")) + "), "},
        {bad, bad + ": .debug_line: the unit at offset 0x0: version 7 is not one this reader knows (2 to 5) (no source lines)",
         "), "},
    };
    for (const auto& c : cases) {
        childtest::Exboard::Setup s;
        s.args = {FIXTURE_COM, "--elf", c.elf};
        s.input = childtest::Exboard::Input::Pipe;
        s.stdin_bytes = "ab";
        childtest::Exboard x(s);
        x.close_input();
        EXPECT_EQ(childtest::describe_status(x.wait_end()), "exit status 0") << x.err();
        const std::string& err = x.err();
        if (!c.says.empty()) EXPECT_NE(err.find("exboard: " + c.says + "\n"), std::string::npos) << err;
        const auto at = err.find("exboard: check rbr-empty-read at 0800:");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        // "(read_without_looking+0x14, rbr_empty_read.cpp:41), " or "(read_without_looking+0x14), "
        const auto sym = line.find(" (read_without_looking+0x");
        ASSERT_NE(sym, std::string::npos) << line;
        const auto digits = sym + std::string(" (read_without_looking+0x").size();
        const auto after = line.find_first_not_of("0123456789abcdef", digits);
        ASSERT_GT(after, digits) << line;
        EXPECT_EQ(line.compare(after, c.first.size(), c.first), 0) << line;
        if (c.says.empty()) EXPECT_EQ(err.find("(no source lines)"), std::string::npos) << err;
        else EXPECT_EQ(line.find(".cpp:"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace exboard
