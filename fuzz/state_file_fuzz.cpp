// A state file from any bytes: read, and when it reads, put on a board and run for a bounded
// time. It must be refused with StateFileError, or end in a state the board can name. The
// header's size and digest are made to fit the bytes after it, so that mutations reach the
// reader of the state itself rather than stopping at the digest.
//
// The CPU engine's context is the one part the reader cannot check field by field (it is the
// engine's own layout, see state_file.h): once a file reads, its registers are the board's own,
// and everything else in it (memory, devices, scheduler, line, NUVEK, histories) is as fuzzed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/digest.h"
#include "board/state_file.h"

using namespace exboard;

namespace {

constexpr vtime SPAN = 200'000;
constexpr std::size_t HEADER = 8 + 4 + 8 + 32;

// A .COM that waits for a key and echoes it, for ever: a board with NUVEK booted.
const std::vector<std::uint8_t> PROGRAM = {0xB4, 0x01, 0xCD, 0x21, 0xEB, 0xFA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() >= HEADER && std::memcmp(bytes.data(), "EXBSTATE", 8) == 0) {
        const std::uint64_t payload = bytes.size() - HEADER;
        for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
        const Digest d = sha256(bytes.data() + HEADER, bytes.size() - HEADER);
        std::memcpy(bytes.data() + 20, d.data(), d.size());
    }
    StateFile file;
    try {
        file = StateFile::decode(bytes.data(), bytes.size());
    } catch (const StateFileError& e) {
        if (std::strlen(e.what()) == 0 || std::strchr(e.what(), '\n')) std::abort();   // one line, saying what
        return 0;
    }
    BoardConfig config;
    file.settings.apply(config);
    Board b(config);
    ProgramFile program;
    program.bytes = PROGRAM;
    program.dos_name = "FUZZ.COM";
    b.load_program(program);
    file.state.cpu.registers = b.save_state().cpu.registers;
    file.program = ProgramIdentity::of("FUZZ.COM", PROGRAM);
    try {
        apply_state(b, file, file.program);
    } catch (const StateFileError&) {
        return 0;
    }
    b.type("ab");
    b.run_for(SPAN);
    switch (b.state()) {
        case RunState::Running:
        case RunState::Exited:
        case RunState::Killed: break;
        case RunState::Faulted:
            if (b.fault().what.empty()) std::abort();
            break;
        default: std::abort();
    }
    return 0;
}
