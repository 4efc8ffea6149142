// The replay file's payload, after its seal (byte_codec.h): the program (name, size,
// SHA-256), the settings, the failing instant and what failed, then the bytes typed, each
// as its instant and the byte.
#include "board/replay_file.h"
#include "board/file_opening.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "board/board_state.h"
#include "board/byte_codec.h"
#include "machine/probe.h"

namespace exboard {

namespace {

constexpr char MAGIC[8] = {'E', 'X', 'B', 'R', 'E', 'P', 'L', 'Y'};
using Reader = codec::Reader<ReplayError>;

std::string identity_text(const ProgramIdentity& p) {
    return codec::printable(p.name) + " (" + std::to_string(p.size) + " bytes, SHA-256 " + digest_hex(p.digest).substr(0, 16) + "...)";
}

}  // namespace

std::vector<std::uint8_t> ReplayFile::encode() const {
    codec::Writer w;
    put_program_and_settings(w, program, settings);
    w.u64(stop_at);
    w.str(failure);
    w.count(typed.size());
    for (const TypedByte& t : typed) {
        w.u64(t.start);
        w.u8(t.byte);
    }
    return codec::seal(MAGIC, VERSION, w.out);
}

ReplayFile ReplayFile::decode(const std::uint8_t* data, std::size_t size) {
    Reader r = codec::unseal<ReplayError>(data, size, MAGIC, VERSION, "an exboard replay file");
    ReplayFile f;
    get_program_and_settings(r, f.program, f.settings);
    r.part("the failure");
    f.stop_at = r.u64();
    f.failure = r.str(1u << 16);
    // A run is bounded by its time-out, which the command line bounds too: a day of virtual
    // time at the highest rate is far beyond any.
    if (f.stop_at > 86'400ull * f.settings.time.cpu_ips) r.bad("an instant " + std::to_string(f.stop_at) + " no run reaches");
    r.part("the keys");
    const std::size_t n = r.count(MAX_INPUTS, 9);
    f.typed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        TypedByte t;
        t.start = r.u64();
        t.byte = r.u8();
        if (!f.typed.empty() && t.start < f.typed.back().start) r.bad("a key typed before the one before it");
        if (t.start > f.stop_at) r.bad("a key typed after the run failed");
        f.typed.push_back(t);
    }
    if (r.left() != 0) r.bad(std::to_string(r.left()) + " bytes left over after the keys");
    return f;
}

void ReplayFile::write(const std::string& path) const {
    try {
        codec::write_whole_file(path, encode());
    } catch (const std::runtime_error& e) {
        throw ReplayError(e.what());
    }
}

ReplayFile ReplayFile::read(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = codec::read_bounded_file(path, MAX_SIZE, "replay file");
    } catch (const std::runtime_error& e) {
        throw ReplayError(e.what());
    }
    try {
        return decode(bytes.data(), bytes.size());
    } catch (const ReplayError& e) {
        throw ReplayError(path + ": " + e.what());
    }
}

void ReplayFile::replay(Board& board, const ProgramIdentity& running) const {
    if (!program.same_program(running))
        throw ReplayError("it replays " + identity_text(program) + ", not " + identity_text(running));
    for (const TypedByte& t : typed) board.type_at(t.start, std::string(1, static_cast<char>(t.byte)));
    if (board.now() < stop_at) board.run_for(stop_at - board.now());
}

TypedLog::TypedLog(Board& board) : board_(board) {
    board.add_probe([seen = seen_](const ProbeEvent& e) {
        if (e.kind == ProbeKind::LineRx) seen->arrived.push_back({e.start, static_cast<std::uint8_t>(e.value)});
        else if (e.kind == ProbeKind::LineBreak) seen->broke = true;
    });
}

std::vector<TypedByte> TypedLog::typed() const {
    const SerialLine::State line = board_.save_state().lines.at(SIO0);
    bool broke = seen_->broke || (line.busy_ && line.on_wire_.break_length > 0);
    std::vector<TypedByte> all = seen_->arrived;
    // What is on the line still: the frame on the wire from its start, those queued behind it
    // no earlier than they were typed for.
    if (line.busy_ && line.on_wire_.break_length == 0) all.push_back({line.busy_from_, line.on_wire_.byte});
    for (const auto& p : line.queue_) {
        if (p.break_length > 0) broke = true;
        all.push_back({std::max(p.earliest, all.empty() ? vtime{0} : all.back().start), p.byte});
    }
    if (broke) throw ReplayError("the run sent a break on the line, which a replay cannot give yet");
    return all;
}

}  // namespace exboard
