// A program file from any bytes, a .COM or an MZ (.EXE): read and checked as a file, loaded,
// run for a bounded time. It must be refused with LoadError naming the file, or end in a
// state the board can name: running, exited, or faulted with the fault named. An MZ file that
// is accepted must have been planned inside the memory NUVEK has.
//
// Each run is also held to bounds of cost, as a runaway program must not cost more than a
// working one: the virtual time it took, the host time it took, how much the process grew
// while it ran, and the CPU's table of decoded blocks. A run past one of them aborts with a
// line saying which bound and by how much.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "machine/cpu.h"
#include "nuvek/mz.h"
#include "nuvek/nuvek.h"

using namespace exboard;

namespace {

// Virtual time a run gets: long enough for a program that runs off its end to get far.
constexpr vtime SPAN = 300'000;
// The bounds. The host time is generous for a sanitizer build on a busy machine; a runaway
// used to take 20 s of host time a virtual second, and to grow by a gigabyte.
constexpr double MAX_HOST_SECONDS = 20.0;
constexpr long MAX_GROWTH_MB = 256;

long resident_mb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

[[noreturn]] void over(const char* what, double got, double bound) {
    std::fprintf(stderr, "program_fuzz: the run went past its bound on %s: %.3f, at most %.3f\n", what, got, bound);
    std::abort();
}

}  // namespace

// Memory the sanitizer holds back after it is freed (256 MB by default) would read as growth
// of the run that freed it: a little is enough to catch a use after free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/exboard_fuzz_program_" + std::to_string(getpid()) + ".bin";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    ProgramFile program;
    try {
        program = Board::read_program_file(path);
    } catch (const LoadError& e) {
        if (std::string(e.what()).find(path) == std::string::npos) std::abort();   // names the file
        return 0;
    }
    if (program.format == ProgramFile::Format::Exe) {
        ExeImage exe;
        if (!check_mz(program.bytes, Nuvek::PSP_SEGMENT, Nuvek::MEMORY_TOP_SEGMENT, &exe).empty()) std::abort();
        const std::uint32_t end = static_cast<std::uint32_t>(Nuvek::PSP_SEGMENT) + exe.block_paragraphs;
        if (end > Nuvek::MEMORY_TOP_SEGMENT) std::abort();
        if (exe.load_segment < Nuvek::PSP_SEGMENT + 0x10 ||
            static_cast<std::uint32_t>(exe.load_segment) * 16 + exe.module.size() > end * 16)
            std::abort();
    }
    const long before_mb = resident_mb();
    const auto t0 = std::chrono::steady_clock::now();
    {
        Board b;
        b.load_program(program);
        b.run_for(SPAN);
        switch (b.state()) {
            case RunState::Running:
            case RunState::Exited: break;
            case RunState::Faulted:
                if (b.fault().what.empty()) std::abort();
                break;
            default: std::abort();
        }
        // What an exit or a stop by name still sends out is drained: a few frames of the line.
        const vtime slack = b.time().from_seconds(0.01);
        if (b.now() > SPAN + slack) over("virtual time (instructions)", double(b.now()), double(SPAN + slack));
        if (b.cpu().blocks_kept() > Cpu::MAX_KEPT_BLOCKS)
            over("decoded blocks kept", double(b.cpu().blocks_kept()), double(Cpu::MAX_KEPT_BLOCKS));
        const long grown = resident_mb() - before_mb;
        if (grown > MAX_GROWTH_MB) over("growth of the resident size while it ran (MB)", double(grown), double(MAX_GROWTH_MB));
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (host > MAX_HOST_SECONDS) over("host time (s)", host, MAX_HOST_SECONDS);
    return 0;
}
