// A replay file from any bytes: read, and when it reads, replayed on a board for a bounded
// time. It must be refused with ReplayError in one line, or replay to its instant (or the
// program's end) without the board growing past its bounds. The header's size and digest are
// made to fit the bytes after it, so that mutations reach the reader of what it holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/digest.h"
#include "board/replay_file.h"

using namespace exboard;

namespace {

constexpr vtime SPAN = 2'000'000;
constexpr std::size_t HEADER = 8 + 4 + 8 + 32;
// A .COM that echoes what it reads, for ever.
const std::vector<std::uint8_t> PROGRAM = {0xB4, 0x01, 0xCD, 0x21, 0xEB, 0xFA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() >= HEADER && std::memcmp(bytes.data(), "EXBREPLY", 8) == 0) {
        const std::uint64_t payload = bytes.size() - HEADER;
        for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
        const Digest d = sha256(bytes.data() + HEADER, bytes.size() - HEADER);
        std::memcpy(bytes.data() + 20, d.data(), d.size());
    }
    ReplayFile replay;
    try {
        replay = ReplayFile::decode(bytes.data(), bytes.size());
    } catch (const ReplayError& e) {
        if (std::strlen(e.what()) == 0 || std::strchr(e.what(), '\n')) std::abort();
        return 0;
    }
    // The run's length is the file's; a fuzzed one is cut to a bounded span.
    replay.stop_at = std::min(replay.stop_at, SPAN);
    while (!replay.typed.empty() && replay.typed.back().start > replay.stop_at) replay.typed.pop_back();
    BoardConfig config;
    replay.settings.apply(config);
    Board b(config);
    ProgramFile program;
    program.bytes = PROGRAM;
    program.dos_name = "FUZZ.COM";
    b.load_program(program);
    const ProgramIdentity identity = ProgramIdentity::of("FUZZ.COM", PROGRAM);
    replay.program = identity;
    replay.replay(b, identity);
    if (b.state() == RunState::Running && b.now() != replay.stop_at) std::abort();   // held where it failed
    return 0;
}
