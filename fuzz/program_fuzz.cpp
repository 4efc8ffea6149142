// A .COM file from any bytes: read and checked as a file, loaded, run for a bounded time. It
// must be refused with LoadError, or end in a state the board can name: running, exited, or
// faulted with the fault named.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"

using namespace exboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/exboard_fuzz_program_" + std::to_string(getpid()) + ".com";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    std::vector<std::uint8_t> image;
    try {
        image = Board::read_com_file(path);
    } catch (const LoadError& e) {
        if (std::string(e.what()).find(path) == std::string::npos) std::abort();   // names the file
        return 0;
    }
    Board b;
    b.load_com(image);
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
