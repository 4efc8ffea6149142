// dos_call.com on a board: the tests set up to eight INT 21h calls (registers as text,
// "AX=0A00 DX=0400"), let them run, and read back the registers and flags each call returned.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"

namespace dostest {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t PSP_LINEAR = 0x0800 * 16;
constexpr std::uint16_t GO = 0x0110, COUNT = 0x0111, DONE = 0x0112, REQUESTS = 0x0120, RESULTS = 0x01A0;
constexpr std::uint16_t CF = 0x0001, ZF = 0x0040;

inline std::string program(const std::string& name) { return std::string(DOS_PROGRAMS_DIR) + "/" + name; }

struct Regs {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0, flags = 0;
};

// "AX=4800 BX=0001": the named registers; the others 0 (DS and ES 0: the PSP).
inline Regs parse_call(const std::string& text) {
    Regs r;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        const std::string name = tok.substr(0, tok.find('='));
        const auto v = static_cast<std::uint16_t>(std::stoul(tok.substr(tok.find('=') + 1), nullptr, 16));
        if (name == "AX") r.ax = v;
        else if (name == "BX") r.bx = v;
        else if (name == "CX") r.cx = v;
        else if (name == "DX") r.dx = v;
        else if (name == "SI") r.si = v;
        else if (name == "DI") r.di = v;
        else if (name == "DS") r.ds = v;
        else if (name == "ES") r.es = v;
        else ADD_FAILURE() << "no register " << name << " in a call";
    }
    return r;
}

// Checks "AX=0008 CF=1 BL=00 ZF=0" against what a call returned; each mismatch is named.
inline std::string mismatches(const std::string& expected, const Regs& got) {
    std::ostringstream out;
    std::istringstream in(expected);
    std::string tok;
    while (in >> tok) {
        const std::string name = tok.substr(0, tok.find('='));
        const unsigned want = static_cast<unsigned>(std::stoul(tok.substr(tok.find('=') + 1), nullptr, 16));
        unsigned have = 0;
        if (name == "AX") have = got.ax;
        else if (name == "AL") have = got.ax & 0xFF;
        else if (name == "AH") have = got.ax >> 8;
        else if (name == "BX") have = got.bx;
        else if (name == "BH") have = got.bx >> 8;
        else if (name == "BL") have = got.bx & 0xFF;
        else if (name == "CX") have = got.cx;
        else if (name == "CH") have = got.cx >> 8;
        else if (name == "CL") have = got.cx & 0xFF;
        else if (name == "DX") have = got.dx;
        else if (name == "DH") have = got.dx >> 8;
        else if (name == "DL") have = got.dx & 0xFF;
        else if (name == "ES") have = got.es;
        else if (name == "DS") have = got.ds;
        else if (name == "CF") have = (got.flags & CF) ? 1 : 0;
        else if (name == "ZF") have = (got.flags & ZF) ? 1 : 0;
        else {
            out << " (no register " << name << ")";
            continue;
        }
        if (have != want) out << " " << name << " is " << std::hex << std::uppercase << have << " not " << want;
    }
    return out.str();
}

class DosHarness {
public:
    explicit DosHarness(exboard::BoardConfig config = {}) : board_(config) {
        board_.load_program(exboard::Board::read_program_file(program("dos_call.com")));
    }
    exboard::Board& board() { return board_; }

    // Types `before` and lets it arrive, then starts the calls and types `after`. Returns
    // the registers of each call that came back (a call that ends the program has none).
    std::vector<Regs> run(const std::vector<std::string>& calls, const std::string& before = "",
                          const std::string& after = "", exboard::vtime limit = 50'000'000) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Regs r = parse_call(calls[i]);
            const std::uint16_t words[8] = {r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.ds, r.es};
            Bytes b;
            for (std::uint16_t w : words) {
                b.push_back(static_cast<std::uint8_t>(w));
                b.push_back(static_cast<std::uint8_t>(w >> 8));
            }
            board_.write_memory(PSP_LINEAR + REQUESTS + 16 * i, b);
        }
        board_.write_memory(PSP_LINEAR + COUNT, {static_cast<std::uint8_t>(calls.size())});
        if (!before.empty()) {
            board_.type(before);
            board_.run_until([&] { return board_.typing_idle(); }, limit);
            board_.run_for(board_.time().tick_period());
        }
        board_.write_memory(PSP_LINEAR + GO, {1});
        if (!after.empty()) board_.type(after);
        board_.run_until([&] { return board_.read_memory(PSP_LINEAR + DONE, 1)[0] != 0; }, limit);
        // What the calls wrote is still on the line for a moment.
        if (board_.state() == exboard::RunState::Running) board_.run_for(2 * board_.time().tick_period());
        std::vector<Regs> out;
        if (board_.read_memory(PSP_LINEAR + DONE, 1)[0] == 0) return out;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Bytes b = board_.read_memory(PSP_LINEAR + RESULTS + 18 * i, 18);
            auto w = [&](int k) { return static_cast<std::uint16_t>(b[2 * k] | (b[2 * k + 1] << 8)); };
            out.push_back({w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7), w(8)});
        }
        return out;
    }

private:
    exboard::Board board_;
};

}  // namespace dostest
