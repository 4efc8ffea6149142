// A failed run as a file that replays it: the program it ran (name, size, SHA-256), the
// settings that shaped it, every byte typed on the line with the instant its frame began, and
// the instant the run failed at, with what failed. Started from it, a board of the same program
// is given the same keys at the same instants, so it runs the same run, and is held at that
// instant for a debugger or the page to look at.
//
// Reading is for hostile bytes, as for state files (state_file.h): a file that is not a replay,
// is cut short, damaged, of another version or for another program is refused with a
// ReplayError whose one line says which.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/state_file.h"

namespace exboard {

struct ReplayError : std::runtime_error { using std::runtime_error::runtime_error; };

// A byte typed on the line, its frame begun at `start` (or, for one still waiting on the line
// when the run ended, no earlier than `start`).
struct TypedByte {
    vtime start = 0;
    std::uint8_t byte = 0;
};

struct ReplayFile {
    static constexpr std::uint32_t VERSION = 1;
    // A run's time-out bounds what it can type (a byte a frame, about a thousand a second).
    static constexpr std::size_t MAX_INPUTS = 1u << 22;
    static constexpr std::size_t MAX_SIZE = 64u << 20;

    ProgramIdentity program;
    StateSettings settings;
    vtime stop_at = 0;         // where the run failed
    std::string failure;       // what failed, as the run said it
    std::vector<TypedByte> typed;

    std::vector<std::uint8_t> encode() const;
    static ReplayFile decode(const std::uint8_t* data, std::size_t size);   // throws ReplayError
    void write(const std::string& path) const;                               // throws ReplayError
    static ReplayFile read(const std::string& path);                         // "PATH: what is wrong"

    // Puts the keys on `board`, which has loaded `program` afresh under the file's settings, at
    // their instants, and runs it to the failing instant (or to the program's end, if it ends
    // before). Throws ReplayError when the file is for another program.
    void replay(Board& board, const ProgramIdentity& program) const;
};

// What a run types, kept as it goes: every frame that reaches the UART from the terminal, and
// what is still on the line when it is read. A break cannot be replayed (yet): one sent makes
// typed() throw ReplayError saying so.
class TypedLog {
public:
    explicit TypedLog(Board& board);
    std::vector<TypedByte> typed() const;

private:
    struct Seen {
        std::vector<TypedByte> arrived;
        bool broke = false;
    };
    Board& board_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();   // the probe's, whoever goes first
};

}  // namespace exboard
