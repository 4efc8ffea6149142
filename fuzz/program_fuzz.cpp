// A program file from any bytes, a .COM or an MZ (.EXE): read and checked as a file, loaded,
// run for a bounded time. It must be refused with LoadError naming the file, or end in a
// state the board can name: running, exited, or faulted with the fault named. An MZ file that
// is accepted must have been planned inside the memory NUVEK has.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "nuvek/mz.h"
#include "nuvek/nuvek.h"

using namespace exboard;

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
    Board b;
    b.load_program(program);
    b.run_for(20'000);
    switch (b.state()) {
        case RunState::Running:
        case RunState::Exited: break;
        case RunState::Faulted:
            if (b.fault().what.empty()) std::abort();
            break;
        default: std::abort();
    }
    return 0;
}
