// Programs that go wrong, through the board's API and through the exboard command line: each
// run must end with a clear message that names what went wrong, and the command line with the
// exit status it documents (2 a program it refuses, 3 a guest fault, 42 or --timeout-exit-code
// a run stopped by its virtual-time limit).
//
// The small programs are hand-assembled 16-bit code, loaded as .COM files at 0800:0100.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devices/pic8259.h"
#include "machine/cpu.h"
#include "board/board.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- The programs ---------------------------------------------------------------------------------

// Never returns to DOS.
const Bytes SPINS = {
    0xEB, 0xFE,              // 0100 jmp 0100
};

// Masks every interrupt, at the controller and in the CPU, and spins.
const Bytes MASKS_ALL_AND_SPINS = {
    0xB0, 0xFF,              // 0100 mov al, 0FFh
    0xE6, 0x21,              // 0102 out 21h, al     ; every IRQ masked in the PIC
    0xFA,                    // 0104 cli
    0xEB, 0xFE,              // 0105 jmp 0105
};

// Only the CPU's interrupt flag: ticks keep coming and are never taken.
const Bytes CLEARS_IF_AND_SPINS = {
    0xFA,                    // 0100 cli
    0xEB, 0xFE,              // 0101 jmp 0101
};

// Writes all over the memory below itself: the vector table, NUVEK's code and data. The next
// tick then goes through vector 8, now FFFF:FFFF.
const Bytes SCRIBBLES_OVER_MEMORY = {
    0x31, 0xC0,              // 0100 xor ax, ax
    0x8E, 0xC0,              // 0102 mov es, ax
    0x31, 0xFF,              // 0104 xor di, di
    0xB9, 0x00, 0x40,        // 0106 mov cx, 4000h   ; 16384 words: linear 0 to 7FFF
    0xB8, 0xFF, 0xFF,        // 0109 mov ax, 0FFFFh
    0xFC,                    // 010C cld
    0xF3, 0xAB,              // 010D rep stosw
    0xEB, 0xFE,              // 010F jmp 010F
};
constexpr std::uint16_t SCRIBBLER_STORE_IP = 0x010D;

// Bytes that are no program: the first instruction faults. Each is an invalid opcode on the
// 386 (the 486 model Unicorn runs agrees).
struct Garbage { const char* name; Bytes bytes; };
void PrintTo(const Garbage& g, std::ostream* os) { *os << g.name; }
const Garbage GARBAGE[] = {
    {"FF_slash7", {0xFF, 0xFF, 0x3A, 0x91, 0x07}},   // FF /7 is no instruction
    {"FE_slash7", {0xFE, 0xF8, 0x12}},               // FE /7 neither
    {"MovToCs", {0x8E, 0xC8, 0x00}},                 // mov cs, ax
    {"LesFromRegister", {0xC4, 0xC0}},               // les ax, ax: a memory operand is required
    {"LockNop", {0xF0, 0x90}},                       // lock on an instruction that cannot take it
    {"Ud2", {0x0F, 0x0B, 0xCC}},                     // the defined invalid opcode
};

std::string hex4(std::uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// ---- Through the board's API ------------------------------------------------------------------------

Board& booted(Board& b, const Bytes& program) {
    b.load_com(program);
    return b;
}

TEST(BadProgramsBoard, AnMzExecutableIsRefusedByName) {
    const std::string path = ::testing::TempDir() + "bad_programs_mz.exe";
    {
        std::ofstream f(path, std::ios::binary);
        const char header[] = {'M', 'Z', 0x50, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20, 0x00};
        f.write(header, sizeof header);
        f << std::string(500, '\0');
    }
    try {
        Board::read_com_file(path);
        FAIL() << "an MZ executable was read as a .COM";
    } catch (const LoadError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(path), std::string::npos) << m;
        EXPECT_NE(m.find("MZ (.EXE) executable"), std::string::npos) << m;
        EXPECT_NE(m.find("not a .COM program"), std::string::npos) << m;
    }
    std::remove(path.c_str());
}

class BadProgramsGarbage : public ::testing::TestWithParam<Garbage> {};

TEST_P(BadProgramsGarbage, FaultsAtOnceNamingTheFaultAndWhere) {
    Board b;
    booted(b, GetParam().bytes).run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_EQ(b.fault().what, "invalid opcode");
    EXPECT_EQ(b.fault().cs, b.psp_segment());
    EXPECT_EQ(b.fault().ip, 0x0100);
    EXPECT_LE(b.now(), 1u) << "the first instruction is the fault";
}

INSTANTIATE_TEST_SUITE_P(Bytes, BadProgramsGarbage, ::testing::ValuesIn(GARBAGE),
                         [](const ::testing::TestParamInfo<Garbage>& i) { return std::string(i.param.name); });

TEST(BadProgramsBoard, Int6IsASoftwareInterruptNotAnInvalidOpcode) {
    // int 6 goes through vector 6 like any INT n (NUVEK's lone IRET there), then int 20h ends.
    Board b;
    booted(b, {0xCD, 0x06, 0xCD, 0x20}).run_for(b.time().from_seconds(1));
    EXPECT_EQ(b.state(), RunState::Exited) << b.fault().what;
}

TEST(BadProgramsBoard, ANeverEndingProgramIsStoppedByTheRunLimit) {
    Board b;
    const vtime limit = b.time().from_seconds(2) + 100;
    booted(b, SPINS).run_for(limit);
    EXPECT_EQ(b.state(), RunState::Running);
    EXPECT_EQ(b.now(), limit);
    // The board went on around it: every tick was taken.
    EXPECT_EQ(b.ticks_so_far(), 200u);
    EXPECT_EQ(b.interrupts_delivered(), 200u);
}

TEST(BadProgramsBoard, MaskingEveryInterruptStopsTheTicksReachingTheCpu) {
    struct Case { const char* name; const Bytes* program; std::uint8_t imr; };
    const Case cases[] = {{"PIC and IF", &MASKS_ALL_AND_SPINS, 0xFF}, {"IF only", &CLEARS_IF_AND_SPINS, 0xEE}};
    for (const Case& c : cases) {
        Board b;
        booted(b, *c.program).run_for(b.time().from_seconds(2));
        EXPECT_EQ(b.state(), RunState::Running) << c.name;
        EXPECT_EQ(b.now(), b.time().from_seconds(2)) << c.name;
        EXPECT_EQ(b.ticks_so_far(), 200u) << c.name << ": the timer runs whatever the CPU does";
        EXPECT_EQ(b.interrupts_delivered(), 0u) << c.name;
        EXPECT_EQ(b.pic().imr(), c.imr) << c.name;
        EXPECT_FALSE(b.cpu().interrupts_enabled()) << c.name;
    }
}

TEST(BadProgramsBoard, TheWriteGuardNamesTheFirstStrayWrite) {
    Board b;
    b.load_com(SCRIBBLES_OVER_MEMORY);
    const std::uint32_t segment = segment_base(b.psp_segment());
    b.guard_writes({{segment, segment + 0x10000}}, true);
    b.run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_EQ(b.fault().what, "stray write of 2 bytes at 00000");
    EXPECT_EQ(b.fault().cs, b.psp_segment());
    EXPECT_EQ(b.fault().ip, SCRIBBLER_STORE_IP);
    ASSERT_EQ(b.stray_writes().size(), 1u);
    const StrayWrite& w = b.stray_writes().front();
    EXPECT_EQ(w.linear, 0u);
    EXPECT_EQ(w.size, 2u);
    EXPECT_EQ(w.cs, b.psp_segment());
    EXPECT_EQ(w.ip, SCRIBBLER_STORE_IP);
    // Stopped at the first word: the vector table is still whole past it.
    EXPECT_EQ(b.vector(0x08), b.nuvek_vector(0x08));
}

TEST(BadProgramsBoard, WithoutTheGuardTheScribbledVectorTableFaultsAtTheNextTick) {
    Board b;
    booted(b, SCRIBBLES_OVER_MEMORY).run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_EQ(b.fault().what, "jump into unmapped memory");
    EXPECT_EQ(b.fault().cs, 0xFFFF);
    EXPECT_EQ(b.fault().ip, 0xFFFF);
    EXPECT_EQ(b.interrupts_delivered(), 1u) << "the first tick goes through the scribbled vector";
    EXPECT_EQ(b.now(), b.time().tick_period());
}

// Random bytes, run for a bounded time: whatever they do, the board ends in a state it can
// name, never a crash of the emulator. The images run in a child process that reports each
// verdict; when one crashes it, that image is named and a new child goes on with the next.
TEST(BadProgramsBoard, RandomBytesEndInANamedState) {
    constexpr int IMAGES = 120;
    std::mt19937 rng(20240611);
    std::vector<Bytes> images(IMAGES);
    for (Bytes& image : images) {
        image.resize(1 + rng() % 600);
        for (auto& byte : image) byte = static_cast<std::uint8_t>(rng());
    }
    unsigned faulted = 0, exited = 0, running = 0, crashed = 0;
    for (int next = 0; next < IMAGES;) {
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(result[0]);
            for (int i = next; i < IMAGES; ++i) {
                char verdict = '?';
                try {
                    Board b;
                    b.load_com(images[i]);
                    b.run_for(b.time().from_seconds(0.01));
                    if (b.state() == RunState::Faulted) verdict = b.fault().what.empty() ? '?' : 'f';
                    else if (b.state() == RunState::Exited) verdict = 'e';
                    else if (b.state() == RunState::Running) verdict = 'r';
                } catch (...) {
                    verdict = 't';
                }
                if (write(result[1], &verdict, 1) != 1) _exit(1);
            }
            _exit(0);
        }
        close(result[1]);
        char verdict;
        while (next < IMAGES && read(result[0], &verdict, 1) == 1) {
            switch (verdict) {
                case 'f': ++faulted; break;
                case 'e': ++exited; break;
                case 'r': ++running; break;
                case 't': ADD_FAILURE() << "image " << next << ": the run threw"; break;
                default: ADD_FAILURE() << "image " << next << ": a fault with no name, or no state"; break;
            }
            ++next;
        }
        close(result[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (next < IMAGES) {
            std::string head;
            for (std::size_t k = 0; k < images[next].size() && k < 16; ++k) {
                char b[4];
                std::snprintf(b, sizeof b, "%02X", images[next][k]);
                head += b;
            }
            ADD_FAILURE() << "image " << next << " (" << images[next].size() << " bytes from " << head
                          << ") crashed the emulator"
                          << (WIFSIGNALED(status) ? " with signal " + std::to_string(WTERMSIG(status)) : std::string());
            ++crashed;
            ++next;
        }
    }
    EXPECT_GT(faulted, 0u);
    std::printf("random images: %u faulted, %u exited, %u still running at the limit, %u crashed the emulator\n",
                faulted, exited, running, crashed);
}

// ---- Through the command line ------------------------------------------------------------------------

struct CliRun {
    int status = -1;
    std::string out, err;
    bool hung = false;
    long peak_rss_kb = 0;   // exboard's largest resident size
};

// Runs exboard with `args`, standard input from `input` (then closed). A run that outlives
// a generous wall-clock guard is killed and reported as hung: the runs here are all bounded
// in virtual time, so that only happens when something is broken.
CliRun run_exboard(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv;
        std::string exe = EXBOARD_PATH;
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    CliRun r;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > guard) {
            kill(pid, SIGKILL);
            r.hung = true;
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) (i == 0 ? out_open : err_open) = false;
            else (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.peak_rss_kb = usage.ru_maxrss;
    return r;
}

std::string write_program(const std::string& name, const Bytes& bytes) {
    const std::string path = ::testing::TempDir() + "bad_programs_" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

struct CliCase {
    const char* name;
    Bytes program;                    // written to a file, unless `path` names one
    std::vector<std::string> options;
    int status;
    std::vector<std::string> says;    // each must be in standard error
    std::string path = "";
    // Not 0: the file is made this long, sparse (no disk used), and must be refused without
    // being read: exboard's memory stays far below its size.
    std::uint64_t sparse_size = 0;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class BadProgramsCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(BadProgramsCli, EndsWithAClearMessageAndItsExitStatus) {
    const CliCase& c = GetParam();
    const std::string path = c.path.empty() ? write_program(c.name, c.program) : c.path;
    if (c.sparse_size) ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.sparse_size)), 0) << path;
    std::vector<std::string> args = c.options;
    args.push_back(path);
    const CliRun r = run_exboard(args);
    ASSERT_FALSE(r.hung) << "exboard did not end; it said: " << r.err;
    EXPECT_EQ(r.status, c.status) << (r.status < 0 ? "exboard was killed by a signal; it said: " : "") << r.err;
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << "no \"" << s << "\" in: " << r.err;
    if (c.sparse_size) EXPECT_LT(r.peak_rss_kb, 512 * 1024) << "the file was read: " << r.peak_rss_kb << " KiB resident";
    if (c.path.empty()) std::remove(path.c_str());
}

Bytes mz_header() {
    Bytes b = {'M', 'Z', 0x50, 0x00, 0x02, 0x00};
    b.resize(512, 0);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BadProgramsCli,
    ::testing::Values(
        // A header that gives no header size: refused by name, whether the run is scripted or not.
        CliCase{"MzExecutable", mz_header(), {}, 2, {"MZ (.EXE) executable", "header size of 0 paragraphs"}},
        CliCase{"MzExecutableScripted", mz_header(), {"--timeout", "1s"}, 2, {"header size of 0 paragraphs"}},
        CliCase{"EmptyFile", {}, {}, 2, {"is empty"}},
        CliCase{"TooLargeForACom", Bytes(65281, 0x90), {}, 2, {"65281 bytes", "at most 65280 bytes"}},
        CliCase{"Missing", {}, {}, 2, {"cannot open program", "No such file"}, "/nonexistent/bad_programs.com"},
        CliCase{"Directory", {}, {}, 2, {"is a directory"}, "/"},
        // Files that cannot be programs are refused by their size or type, never read whole.
        CliCase{"SparseFileOfGigabytes", {0x90}, {}, 2, {"6442450944 bytes", "at most 65280 bytes"}, "", 6ull << 30},
        CliCase{"SparseExeOfGigabytes", {'M', 'Z', 0x50, 0x00, 0x02, 0x00}, {"--timeout", "1s"}, 2,
                {"MZ (.EXE) executable of 6442450944 bytes", "1 MiB"}, "", 6ull << 30},
        CliCase{"ExeOneByteOverTheBoardsMemory", {'M', 'Z', 0x50, 0x00, 0x02, 0x00}, {}, 2,
                {"of 1048577 bytes", "1 MiB"}, "", (1ull << 20) + 1},
        CliCase{"ExeOfExactlyTheBoardsMemory", {'M', 'Z', 0x50, 0x00, 0x02, 0x00}, {}, 2,
                {"header size of 0 paragraphs"}, "", 1ull << 20},
        CliCase{"CharacterDevice", {}, {}, 2, {"/dev/zero is a character device, not a regular file"}, "/dev/zero"},
        CliCase{"GarbageFaultsAtOnce", GARBAGE[0].bytes, {}, 3, {"guest fault: invalid opcode at 0800:0100"}},
        CliCase{"GarbageFaultsAtOnceScripted", GARBAGE[2].bytes, {"--timeout", "5s"}, 3,
                {"guest fault: invalid opcode at 0800:0100"}},
        CliCase{"NeverReturnsToDos", SPINS, {"--timeout", "2s"}, 42,
                {"time-out: 2s of virtual time passed", "10000000 instructions"}},
        CliCase{"NeverReturnsOwnStatus", SPINS, {"--timeout", "51ticks", "--timeout-exit-code", "7"}, 7,
                {"time-out"}},
        CliCase{"MasksEveryInterruptAndSpins", MASKS_ALL_AND_SPINS, {"--timeout", "2s"}, 42,
                {"time-out: 2s of virtual time passed"}},
        CliCase{"ClearsIfAndSpins", CLEARS_IF_AND_SPINS, {"--timeout", "2s"}, 42, {"time-out"}},
        CliCase{"ScribblesOverMemory", SCRIBBLES_OVER_MEMORY, {"--timeout", "2s"}, 3,
                {"guest fault: jump into unmapped memory at FFFF:FFFF"}},
        // FF /3 and FF /5 with a register operand (far call or jump through a register) are
        // invalid opcodes; Unicorn 2.0.1 aborts the whole process on them instead.
        CliCase{"FarCallThroughARegister", {0xFF, 0xD8}, {"--timeout", "1s"}, 3,
                {"guest fault: invalid opcode at 0800:0100"}},
        CliCase{"FarJumpThroughARegister", {0xFF, 0xEB}, {"--timeout", "1s"}, 3,
                {"guest fault: invalid opcode at 0800:0100"}}),
    [](const ::testing::TestParamInfo<CliCase>& i) { return std::string(i.param.name); });

// A FIFO in a program's place is refused by its type: opening it to read would wait for a
// writer, and reading it would never end.
TEST(BadProgramsCliPiped, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string path = ::testing::TempDir() + "bad_programs_fifo.com";
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    for (const std::vector<std::string>& args : {std::vector<std::string>{path}, {"--timeout", "1s", path, path}}) {
        const CliRun r = run_exboard(args);
        ASSERT_FALSE(r.hung) << r.err;
        EXPECT_EQ(r.status, args.size() == 1 ? 2 : 1) << r.err;
        EXPECT_NE(r.err.find("program " + path + " is a FIFO (named pipe), not a regular file"), std::string::npos)
            << r.err;
    }
    std::remove(path.c_str());
}

// The --elf file is looked at the same way before it is read: a FIFO does not hang the start,
// and a file of gigabytes is refused by its size.
TEST(BadProgramsCliPiped, AnElfFileIsCheckedBeforeItIsRead) {
    const std::string program = write_program("elf_checked.com", {0xB8, 0x00, 0x4C, 0xCD, 0x21});
    const std::string fifo = ::testing::TempDir() + "bad_programs_fifo.elf", huge = ::testing::TempDir() + "bad_programs_huge.elf";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    std::ofstream(huge, std::ios::binary) << "\x7F" "ELF";
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(6ull << 30)), 0) << huge;
    for (const auto& [elf, says] : {std::pair<std::string, std::string>{fifo, fifo + ": not a regular file"},
                                    {huge, huge + ": is 6442450944 bytes, larger than the 256 MiB"}}) {
        const CliRun r = run_exboard({"--elf", elf, program});
        ASSERT_FALSE(r.hung) << r.err;
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_LT(r.peak_rss_kb, 512 * 1024) << r.peak_rss_kb << " KiB resident";
    }
    for (const std::string& f : {program, fifo, huge}) std::remove(f.c_str());
}

// Without --timeout a run goes on until the program ends; a fault still ends it with 3.
TEST(BadProgramsCliPiped, AFaultEndsAPipedRunToo) {
    const std::string path = write_program("piped_garbage", GARBAGE[1].bytes);
    const CliRun r = run_exboard({path}, "abc");
    ASSERT_FALSE(r.hung) << r.err;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("guest fault: invalid opcode at 0800:0100"), std::string::npos) << r.err;
    std::remove(path.c_str());
}


// Symbols come from the program's own ELF twin only. A program of a student's own beside
// exam.elf is not given EXAM's names (its fault at 0100h would be called _start), and
// EXAM.COM's twin is found whatever the case of its name.
TEST(BadProgramsCliPiped, SymbolsComeOnlyFromTheProgramsOwnElf) {
    char dir[] = "/tmp/exboard-elf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    auto copy = [](const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    };
    copy(EXAM_ELF_PATH, d + "/exam.elf");
    {
        std::ofstream f(d + "/UD2.COM", std::ios::binary);
        f.write("\x0F\x0B", 2);
    }
    CliRun other = run_exboard({d + "/UD2.COM"});
    ASSERT_FALSE(other.hung) << other.err;
    EXPECT_EQ(other.status, 3) << other.err;
    EXPECT_NE(other.err.find("invalid opcode at 0800:0100"), std::string::npos) << other.err;
    EXPECT_EQ(other.err.find("_start"), std::string::npos) << "EXAM's symbols were given to another program:\n"
                                                             << other.err;

    // The same bytes named as EXAM.COM beside exam.elf: its symbols name the place.
    std::rename((d + "/UD2.COM").c_str(), (d + "/EXAM.COM").c_str());
    CliRun exam = run_exboard({d + "/EXAM.COM"});
    ASSERT_FALSE(exam.hung) << exam.err;
    EXPECT_EQ(exam.status, 3) << exam.err;
    EXPECT_NE(exam.err.find("_start"), std::string::npos) << exam.err;
    for (const char* f : {"/EXAM.COM", "/exam.elf"}) std::remove((d + f).c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace exboard
