// The GDB stub's packet layer and commands, from any bytes: the bytes arrive cut at the
// places the input's first bytes say; every packet the reader finds is framed again and
// read back unchanged, then handed to the stub on a held board, whose reply must frame and
// read back too. Nothing may crash, and the board stays held unless a packet let it go.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "debug/address_view.h"
#include "debug/gdb_packet.h"
#include "debug/gdb_stub.h"
#include "debug/monitor.h"

using namespace exboard;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// "$payload#cc" read back must give the payload.
void round_trip(const std::string& payload) {
    gdb::PacketReader r;
    std::vector<gdb::PacketEvent> evs;
    r.feed(gdb::frame(payload), evs);
    check(evs.size() == 1 && evs[0].kind == gdb::PacketEvent::Kind::Packet);
    std::string plain;
    check(gdb::unescape(evs[0].payload, plain) && plain == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t cut = 1 + data[0] % 64;
    data += 1;
    size -= 1;

    Board board;
    board.load_com({0xEB, 0xFE});   // jmp $
    AddressView view;
    view.segment_base = static_cast<std::uint32_t>(board.psp_segment()) << 4;
    Monitor monitor(board, view);
    GdbStub stub(board, view, monitor);
    board.hold();

    gdb::PacketReader reader;
    std::vector<gdb::PacketEvent> evs;
    for (std::size_t at = 0; at < size; at += cut) {
        evs.clear();
        reader.feed(data + at, std::min(cut, size - at), evs);
        for (const gdb::PacketEvent& e : evs) {
            if (e.kind == gdb::PacketEvent::Kind::Stray) {
                // One byte, and none that begins gdb's own traffic.
                check(e.payload.size() == 1 && e.payload[0] != '$' && e.payload[0] != '+' && e.payload[0] != '-' &&
                      e.payload[0] != '\x03');
                continue;
            }
            if (e.kind != gdb::PacketEvent::Kind::Packet) continue;
            check(e.payload.size() <= gdb::MAX_PAYLOAD);
            std::string plain;
            if (gdb::unescape(e.payload, plain)) round_trip(plain);
            const GdbStub::Result r = stub.handle(e.payload);
            if (r.reply) {
                check(r.reply->size() <= 2 * GdbStub::PACKET_SIZE + 64);
                round_trip(*r.reply);
            }
            if (r.after == GdbStub::After::Kill) board.kill();
            if (!board.held() && board.state() == RunState::Running) board.hold();
        }
    }
    stub.forget_all();
    return 0;
}
