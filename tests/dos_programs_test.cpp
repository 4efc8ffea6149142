// Small console programs in the manner of the classic DOS examples (tests/dos/*.asm, built by
// nasm), run as a user runs them: each scenario beside them through `exboard --scenario`.
// And the .EXE loader: what an MZ program finds at its start, and the headers it refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "dos_harness.h"
#include "machine/cpu.h"

namespace dostest {
namespace {

namespace fs = std::filesystem;
using exboard::Board;
using exboard::LoadError;
using exboard::ProgramFile;
using exboard::Reg;
using exboard::RunState;

struct Ran {
    int status = -1;
    std::string out;   // standard output and error together
};

Ran run_exboard(const std::string& args) {
    Ran r;
    const std::string cmd = std::string(EXBOARD_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = pclose(p);
    if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
    return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// ---- The scenarios -------------------------------------------------------------------------------

// NAME.yaml and NAME-more.yaml run the program NAME.com or NAME.exe.
std::vector<std::string> scenarios() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(TESTS_DIR) / "dos"))
        if (e.path().extension() == ".yaml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string program_for(const std::string& scenario) {
    std::string stem = fs::path(scenario).stem().string();
    stem = stem.substr(0, stem.find('-'));
    for (const char* ext : {".com", ".exe"})
        if (fs::exists(program(stem + ext))) return program(stem + ext);
    return "";
}

class DosScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(DosScenario, Passes) {
    const std::string prog = program_for(GetParam());
    ASSERT_FALSE(prog.empty()) << "no program for " << GetParam();
    const Ran r = run_exboard("--timeout 4000s --scenario " + quoted(GetParam()) + " " + quoted(prog));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("pass: scenario"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, DosScenario, ::testing::ValuesIn(scenarios()), [](const auto& info) {
    std::string n = fs::path(info.param).stem().string();
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

TEST(DosPrograms, EachProgramHasAScenario) {
    for (const char* name : {"hello", "echo", "lineedit", "datetime", "multiseg", "memory", "blocks", "break", "clock"}) {
        bool found = false;
        for (const std::string& s : scenarios()) found = found || program_for(s).find(std::string("/") + name + ".") != std::string::npos;
        EXPECT_TRUE(found) << name;
    }
}

// After a thousand blocks, an MCB changed from outside the program (as a debugger's write
// does) is seen by the next call as DOS would see it: the chain is broken.
TEST(DosPrograms, AnMcbWrittenFromOutsideIsSeenByTheNextCall) {
    for (const bool overwrite : {false, true}) {
        Board b;
        b.load_program(Board::read_program_file(program("blocks.com")));
        ASSERT_TRUE(b.run_until([&] { return b.terminal_text().find("key? ") != std::string::npos; }, 50'000'000));
        if (overwrite) b.write_memory(0x1B000, {'X'});   // block 511's MCB, at 1B00h
        b.type("k");
        ASSERT_TRUE(b.run_until([&] { return b.state() != RunState::Running; }, 50'000'000));
        const std::string out = b.terminal_text();
        const std::string after = out.substr(out.find("key? "), out.find("failed ") - out.find("key? "));
        EXPECT_EQ(after, overwrite ? "key? error 0007\r\nerror 0007\r\nlargest FFFF\r\n"
                                   : "key? ok 1BED\r\nerror 0008\r\nlargest 8412\r\n")
            << (overwrite ? "overwritten" : "as it was");
    }
}

// The exit status of a plain run is the program's own (4Ch's AL).
TEST(DosPrograms, APipedRunEndsWithTheProgramsStatus) {
    const Ran r = run_exboard("--key-interval 0 " + quoted(program("echo.com")) + " < /dev/null");
    EXPECT_NE(r.status, 0);   // echo.com waits for keys: input ended, so it is stopped
    const Ran e = run_exboard(quoted(program("multiseg.exe")) + " < /dev/null");
    EXPECT_EQ(e.status, 42) << e.out;
    EXPECT_NE(e.out.find("Program: A:\\MULTISEG.EXE"), std::string::npos) << e.out;
}

// The trace names each service a program calls.
TEST(DosPrograms, TheTraceNamesTheServices) {
    const std::string trace = ::testing::TempDir() + "dos_memory.trace";
    const Ran r = run_exboard("--timeout 5s --expect-text 'error 0009' --trace-file " + quoted(trace) + " --trace-filter dos " +
                              quoted(program("memory.com")));
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(trace);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* s : {"ah=0x48 allocate", "ah=0x4A resize", "ah=0x49 free", "ah=0x09 write-string", "ah=0x02 write-char"})
        EXPECT_NE(all.find(s), std::string::npos) << s << " in:\n" << all.substr(0, 2000);
    EXPECT_EQ(all.find("unsupported"), std::string::npos);
    std::remove(trace.c_str());
}

// lowstack.com's INT 21h frames wrap round the end of its stack segment (IP at FFFEh, CS at
// 0000h): a run stopped while it waits for a key names the call it waits in, read from the
// frame where the CPU put it.
TEST(DosPrograms, AStoppedRunNamesTheCallerOfAFrameThatWrapsRoundItsSegment) {
    const Ran r = run_exboard("--key-interval 0 " + quoted(program("lowstack.com")) + " < /dev/null");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("low stack\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("waiting in INT 21h function 07h, called at 0800:0115)"), std::string::npos) << r.out;
}

// ---- The .EXE at its start -----------------------------------------------------------------------

std::uint16_t word_at(Board& b, std::uint32_t linear) {
    const Bytes w = b.read_memory(linear, 2);
    return static_cast<std::uint16_t>(w[0] | (w[1] << 8));
}

TEST(ExeLoader, MultisegStartsAtItsEntryWithItsStackAndRelocations) {
    const ProgramFile file = Board::read_program_file(program("multiseg.exe"));
    ASSERT_EQ(file.format, ProgramFile::Format::Exe);
    EXPECT_EQ(file.dos_name, "MULTISEG.EXE");
    Board b;
    b.load_program(file);
    exboard::Cpu& cpu = b.cpu();
    // The header, read back from the file itself.
    auto h = [&](unsigned at) { return static_cast<std::uint16_t>(file.bytes[at] | (file.bytes[at + 1] << 8)); };
    const std::uint16_t load = 0x0810;   // PSP 0800 and its 256 bytes
    EXPECT_EQ(cpu.reg16(Reg::CS), load + h(0x16));
    EXPECT_EQ(cpu.ip(), h(0x14));
    EXPECT_EQ(cpu.reg16(Reg::SS), load + h(0x0E));
    EXPECT_EQ(cpu.reg16(Reg::SP), h(0x10));
    EXPECT_EQ(cpu.reg16(Reg::DS), 0x0800);
    EXPECT_EQ(cpu.reg16(Reg::ES), 0x0800);
    // Each relocated word holds its value in the file plus the load segment.
    const unsigned header = h(0x08) * 16u;
    for (unsigned i = 0; i < h(0x06); ++i) {
        const unsigned off = h(h(0x18) + 4 * i), seg = h(h(0x18) + 4 * i + 2);
        const unsigned at = seg * 16 + off;
        EXPECT_EQ(word_at(b, load * 16u + at), static_cast<std::uint16_t>(h(header + at) + load)) << "relocation " << i;
    }
    // The PSP: INT 20h, the end of its memory (all of it: max alloc FFFF), the environment.
    const std::uint32_t psp = 0x8000;
    EXPECT_EQ(word_at(b, psp), 0x20CD);
    EXPECT_EQ(word_at(b, psp + 2), 0xA000);
    const std::uint16_t env = word_at(b, psp + 0x2C);
    const Bytes e = b.read_memory(env * 16u, 32);
    const std::string env_text(e.begin(), e.end());
    EXPECT_EQ(env_text.substr(0, 10), std::string("PATH=A:\\\0\0", 10));
    EXPECT_EQ(env_text.substr(10, 18), std::string("\x01\0A:\\MULTISEG.EXE\0", 18));
    // The program's block is the last one, its own.
    EXPECT_EQ(b.read_memory(0x7FF0, 5), (Bytes{'Z', 0x00, 0x08, 0x00, 0x98}));
    b.run_until([&] { return b.state() != RunState::Running; }, 10'000'000);
    EXPECT_EQ(b.state(), RunState::Exited);
    EXPECT_EQ(b.exit_status(), 42);
}

// A small valid .EXE: a 32-byte header, then code that exits with status 7 and data.
Bytes small_exe() {
    Bytes f(32, 0);
    const Bytes code = {0xB8, 0x07, 0x4C, 0xCD, 0x21};   // mov ax, 4C07h; int 21h
    f.insert(f.end(), code.begin(), code.end());
    f.resize(32 + 64, 0x90);
    auto put = [&](unsigned at, std::uint16_t v) {
        f[at] = static_cast<std::uint8_t>(v);
        f[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    f[0] = 'M';
    f[1] = 'Z';
    put(0x02, static_cast<std::uint16_t>(f.size() % 512));
    put(0x04, static_cast<std::uint16_t>((f.size() + 511) / 512));
    put(0x08, 2);        // header paragraphs
    put(0x0A, 0x10);     // min alloc: 256 bytes for the stack
    put(0x0C, 0x10);     // max alloc: no more
    put(0x0E, 0x0004);   // SS: behind the 64-byte image
    put(0x10, 0x0100);   // SP
    put(0x18, 0x1C);     // relocation table (empty)
    return f;
}
void put16(Bytes& f, unsigned at, std::uint16_t v) {
    if (f.size() < at + 2) f.resize(at + 2, 0);
    f[at] = static_cast<std::uint8_t>(v);
    f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::string write_file(const std::string& name, const Bytes& bytes) {
    const std::string path = ::testing::TempDir() + "dos_exe_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(ExeLoader, ASmallMaxAllocLeavesTheRestFree) {
    Board b;
    b.load_program(Board::read_program_file(write_file("small.exe", small_exe())));
    // PSP 16 + image 4 + 16 paragraphs: 0x24; the rest of memory is one free block behind it.
    EXPECT_EQ(b.read_memory(0x7FF0, 5), (Bytes{'M', 0x00, 0x08, 0x24, 0x00}));
    EXPECT_EQ(b.read_memory(0x8240, 5), (Bytes{'Z', 0x00, 0x00, 0xDB, 0x97}));
    EXPECT_EQ(word_at(b, 0x8002), 0x0824);
    b.run_until([&] { return b.state() != RunState::Running; }, 1'000'000);
    EXPECT_EQ(b.exit_status(), 7);
}

TEST(ExeLoader, ZmIsAnMzSignatureToo) {
    Bytes f = small_exe();
    f[0] = 'Z';
    f[1] = 'M';
    Board b;
    b.load_program(Board::read_program_file(write_file("zm.exe", f)));
    b.run_until([&] { return b.state() != RunState::Running; }, 1'000'000);
    EXPECT_EQ(b.exit_status(), 7);
}

// Minimum and maximum allocation both 0: the image goes to the top of the program's memory.
TEST(ExeLoader, NoAllocationLoadsHigh) {
    Bytes f = small_exe();
    put16(f, 0x0A, 0);
    put16(f, 0x0C, 0);
    put16(f, 0x0E, 0);       // SS:SP at the end of the image: 0:0040
    put16(f, 0x10, 0x0040);
    Board b;
    b.load_program(Board::read_program_file(write_file("high.exe", f)));
    EXPECT_EQ(b.cpu().reg16(Reg::CS), 0xA000 - 4);
    EXPECT_EQ(b.read_memory((0xA000 - 4) * 16u, 3), (Bytes{0xB8, 0x07, 0x4C}));
    b.run_until([&] { return b.state() != RunState::Running; }, 1'000'000);
    EXPECT_EQ(b.exit_status(), 7);
}

// ---- Bad headers: one line naming what is wrong, status 2, nothing run ---------------------------

struct BadExe {
    const char* name;
    Bytes (*make)();
    const char* says;
};
void PrintTo(const BadExe& c, std::ostream* os) { *os << c.name; }

class ExeRefused : public ::testing::TestWithParam<BadExe> {};

TEST_P(ExeRefused, WithOneLineAndStatusTwo) {
    const std::string path = write_file(std::string(GetParam().name) + ".exe", GetParam().make());
    try {
        Board::read_program_file(path);
        ADD_FAILURE() << "read without complaint";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
    const Ran r = run_exboard(quoted(path) + " < /dev/null");
    EXPECT_EQ(r.status, 2) << r.out;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.rfind("exboard: program " + path + " is an MZ (.EXE) executable, but ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ExeRefused,
    ::testing::Values(
        BadExe{"TruncatedHeader", [] { return Bytes{'M', 'Z', 0x20, 0x00, 0x01, 0x00}; },
               "its MZ header is truncated: the file has 6 bytes of the 28 a header needs"},
        BadExe{"ZeroPages", [] { Bytes f = small_exe(); put16(f, 0x04, 0); return f; }, "a size of 0 pages"},
        BadExe{"LastPageOverAPage", [] { Bytes f = small_exe(); put16(f, 0x02, 600); return f; },
               "600 bytes in the last page, but a page has 512"},
        BadExe{"HeaderSmallerThanItself", [] { Bytes f = small_exe(); put16(f, 0x08, 1); return f; },
               "header size of 1 paragraphs, smaller than the 28-byte header"},
        BadExe{"HeaderLargerThanTheFile", [] { Bytes f = small_exe(); put16(f, 0x08, 6); return f; },
               "a header of 96 bytes and a file of 96 bytes: no room for a program image"},
        BadExe{"TruncatedImage", [] { Bytes f = small_exe(); put16(f, 0x04, 2); put16(f, 0x02, 0); return f; },
               "it is truncated: its MZ header gives 1024 bytes and the file has 96 bytes"},
        BadExe{"RelocationTableOutsideTheHeader",
               [] { Bytes f = small_exe(); put16(f, 0x06, 3); return f; },
               "its relocation table (3 entries at offset 001Ch) lies outside the 32 bytes of its header"},
        BadExe{"RelocationOutsideTheImage",
               [] {
                   Bytes f = small_exe();
                   put16(f, 0x06, 1);
                   put16(f, 0x1C, 0x003F);   // 0000:003F: its second byte is past the 64-byte image
                   put16(f, 0x1E, 0x0000);
                   return f;
               },
               "its relocation 1 of 1, at 0000:003F, lies outside the 64 bytes of its program image"},
        BadExe{"EntryOutsideTheImage", [] { Bytes f = small_exe(); put16(f, 0x16, 0x0004); return f; },
               "its entry point CS:IP = 0004:0000 lies outside the 64 bytes of its program image"},
        BadExe{"TooBigForMemory", [] { Bytes f = small_exe(); put16(f, 0x0A, 0xFFFF); return f; },
               "of memory (its image and 1048560 bytes more), and NUVEK has 622592 bytes free"},
        BadExe{"StackOutsideItsMemory", [] { Bytes f = small_exe(); put16(f, 0x0E, 0x0100); return f; },
               "its stack SS:SP = 0100:0100 lies outside the 320 bytes of memory the program gets"}),
    [](const ::testing::TestParamInfo<BadExe>& i) { return std::string(i.param.name); });

// A .COM through the same path stays what it was: PSP:0100, SS:SP = PSP:FFFE.
TEST(ExeLoader, AComThroughTheProgramPathStartsAsBefore) {
    const ProgramFile f = Board::read_program_file(program("hello.com"));
    EXPECT_EQ(f.format, ProgramFile::Format::Com);
    EXPECT_EQ(f.dos_name, "HELLO.COM");
    Board b;
    b.load_program(f);
    EXPECT_EQ(b.cpu().reg16(Reg::CS), 0x0800);
    EXPECT_EQ(b.cpu().ip(), 0x0100);
    EXPECT_EQ(b.cpu().reg16(Reg::SS), 0x0800);
    EXPECT_EQ(b.cpu().reg16(Reg::SP), 0xFFFE);
    EXPECT_EQ(word_at(b, 0x8002), 0xA000);
    EXPECT_EQ(b.read_memory(0x7FF0, 5), (Bytes{'Z', 0x00, 0x08, 0x00, 0x98}));
}

}  // namespace
}  // namespace dostest
