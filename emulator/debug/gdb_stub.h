// The commands of GDB's remote protocol, on a board: one packet in, its reply out. The
// framing (acknowledgements, checksums, Ctrl-C) is gdb_packet.h's; the socket and the
// threads are gdb_server.h's. Everything here runs on the board's thread with the board held.
//
// Registers are the i386 core set of the target description (target_xml()): the general
// registers as the CPU has them, except that EIP is the PC in the present AddressView (IP
// while CS is the program's segment) and ESP and EBP are offsets in the view when SS is not
// the program's segment; the segment registers as they are; x87 registers read as zeros and
// ignore writes (the board has no FPU); then IP and FLAGS, 16 bits, as the CPU has them.
//
// NUVEK's names reach gdb as a library (qXfer:libraries) whose file gdb reads through the
// host I/O packets (vFile): nuvek_elf.h.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "debug/address_view.h"

namespace exboard {

class Monitor;
class BoardHistory;

class GdbStub {
public:
    GdbStub(Board& board, AddressView& view, Monitor& monitor);

    enum class After { Reply, Resume, Detach, Kill };
    struct Result {
        After after = After::Reply;
        std::optional<std::string> reply;   // none: no reply now (c, s: the stop reply comes later; k)
    };
    Result handle(const std::string& packet);
    // With a history, gdb may run the board backwards (bs, bc) and forward again.
    void set_history(BoardHistory* history);
    // What the history said since it was last asked (a future dropped), for gdb's console.
    std::string take_notices() { return std::move(notices_); }

    // The stop reply for why the board is held now ("T05thread:01;" and the like).
    std::string stop_reply(const DebugStop& why) const;
    // Removes every breakpoint and watchpoint gdb set (a detach or a lost connection).
    void forget_all();

    static const std::string& target_xml();
    static constexpr unsigned REGISTER_COUNT = 34;
    static constexpr std::size_t PACKET_SIZE = 0x1000;   // told to gdb in qSupported

private:
    std::string read_registers() const;
    std::string read_register(unsigned n) const;
    bool write_register(unsigned n, const std::vector<std::uint8_t>& bytes);
    bool set_register(unsigned n, const std::vector<std::uint8_t>& bytes);
    std::string read_memory(std::uint64_t address, std::uint64_t length) const;
    std::string write_memory(std::uint64_t address, const std::vector<std::uint8_t>& bytes);
    std::string breakpoint(bool insert, const std::string& args);
    std::string xfer(const std::string& packet) const;
    std::string libraries_xml() const;
    std::string host_io(const std::string& packet);
    std::string stop_reply_text(const DebugStop& why) const;
    std::string resume_packet(const std::string& packet, bool& resumed);
    std::string reverse(bool step);

    Board& board_;
    AddressView& view_;
    Monitor& monitor_;
    BoardHistory* history_ = nullptr;
    std::string notices_;
    // Breakpoints by linear address, counted (gdb may place a software and a hardware one at
    // the same place); watchpoints by (type, linear, length).
    std::map<std::uint32_t, int> breakpoints_;
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, int> watchpoints_;
    // The library list as gdb is reading it, and the name of NUVEK's symbol file in the one
    // it last read (a stop after the view changed tells gdb to read it again).
    mutable std::string libraries_;
    mutable std::string listed_library_;
    // Files gdb opened with vFile:open (copies of NUVEK's symbol file), by descriptor.
    static constexpr std::size_t MAX_OPEN_FILES = 8;
    std::map<int, std::string> files_;
    static constexpr int FIRST_FD = 3;
};

}  // namespace exboard
