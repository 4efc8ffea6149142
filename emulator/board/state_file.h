// The board's state as a file: save a run at any moment and start another exboard from it.
//
// The file names the program it belongs to (its name, size and SHA-256) and the board's
// settings that shape a run (the instruction rate, the tick, the UART's clock, the slices and
// hostile timing's seed); the state itself follows, every part of it (board_state.h). It is
// versioned and carries a digest of what it holds, so that a damaged file is told from a good
// one. Reading is for hostile bytes: every length is checked against a bound and against what
// is left of the file before anything is made from it, and a file that is not one of ours,
// is cut short, damaged, of another version, or for another program is refused with a
// StateFileError whose one line says which.
//
// The CPU's registers are the CPU engine's own context, as the board keeps them: a file is
// read back by an exboard built on the same engine (its version is in the file, and checked).
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_state.h"
#include "board/digest.h"

namespace exboard {

struct StateFileError : std::runtime_error { using std::runtime_error::runtime_error; };

// Which program a file belongs to.
struct ProgramIdentity {
    std::string name;    // as it was given, for messages
    std::uint64_t size = 0;
    Digest digest{};
    static ProgramIdentity of(const std::string& name, const std::vector<std::uint8_t>& bytes);
    bool same_program(const ProgramIdentity& o) const { return size == o.size && digest == o.digest; }
};

// The settings a state depends on: a state read under other ones would not run as it ran.
struct StateSettings {
    TimeConfig time;
    vtime max_quantum = 0;
    std::uint64_t preempt_seed = 0;
    vtime preempt_max_slice = 0;
    vtime tick_jitter = 0;
    static StateSettings of(const BoardConfig& config);
    // Puts these into `config`, leaving what does not shape the run (fast-forward) as it is.
    void apply(BoardConfig& config) const;
    // "" for settings the command line could have given, else what is out of its bounds.
    std::string out_of_bounds() const;
};

struct StateFile {
    static constexpr std::uint32_t VERSION = 1;
    // Far above any state (memory and tables go packed: tens of KiB, 1.5 MiB at worst), far
    // below what would hurt to read.
    static constexpr std::size_t MAX_SIZE = 64u << 20;

    ProgramIdentity program;
    StateSettings settings;
    BoardState state;

    std::vector<std::uint8_t> encode() const;
    // Throws StateFileError naming what is wrong with the bytes.
    static StateFile decode(const std::uint8_t* data, std::size_t size);

    // Writes the file whole or not at all (a temporary file renamed over it); throws
    // StateFileError naming the file and why it could not be written.
    void write(const std::string& path) const;
    // Throws the StateFileError write() would for a folder that is not there or not writable,
    // so that a run is not made for nothing; `path` itself is left as it is.
    static void check_writable(const std::string& path);
    // Throws StateFileError: "PATH: what is wrong".
    static StateFile read(const std::string& path);
};

// The board's state now, as a file for `program` under `config`.
StateFile capture_state(const Board& board, const ProgramIdentity& program, const BoardConfig& config);

// Puts a file's state on `board`, which has loaded `program` under the file's settings. Throws
// StateFileError when the file is for another program, or the board refuses the state (it
// names why); the board is unchanged then.
void apply_state(Board& board, const StateFile& file, const ProgramIdentity& program);

}  // namespace exboard
