// The state file's layout, all little-endian:
//
//   "EXBSTATE"  u32 version  u64 payload size  32 bytes: the payload's SHA-256  payload
//
// and the payload, in this order: the program (name, size, SHA-256), the settings, then the
// state part by part, each container as a u64 count and its entries (memory in runs, NUVEK's
// tables by paragraph as their entries in use). Nothing follows it.
#include "board/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "board/byte_codec.h"
#include "board/file_opening.h"
#include "machine/cpu.h"

namespace exboard {

namespace {

// The list holds exactly eight characters with no terminating zero, so it is passed as an array
// and cannot be used as a C string. encode seals with it and decode unseals with it.
constexpr char MAGIC[8] = {'E', 'X', 'B', 'S', 'T', 'A', 'T', 'E'};
using Writer = codec::Writer;
using Reader = codec::Reader<StateFileError>;
// The engine's context blob begins with its size, mode and architecture (a size_t and two
// ints).
constexpr std::size_t ENGINE_CONTEXT_HEAD = sizeof(std::size_t) + 2 * sizeof(int);
// mt19937_64's state as text: 312 numbers of at most 20 digits and their spaces.
constexpr std::size_t MAX_RNG_TEXT = 312 * 21;

// Memory is mostly long runs of one byte: it goes as runs (tag 1, length, the byte) between
// stretches written as they are (tag 0, length, the bytes).
constexpr std::size_t RUN_WORTH = 16;

// Writes the length, then runs and plain stretches until every byte is covered. For example, three
// differing bytes followed by twenty zeros go as tag 0, length 3 and the three bytes, then tag 1,
// length 20 and one zero.
void put_packed(Writer& w, const std::vector<std::uint8_t>& v) {
    w.count(v.size());
    std::size_t i = 0;
    // Each pass moves i on by at least one byte. A plain stretch is never empty: one is written
    // only when fewer than RUN_WORTH equal bytes start at i, so the next run worth its tag begins
    // later. get_packed relies on this, as it refuses a length of zero.
    while (i < v.size()) {
        std::size_t run = 1;
        while (i + run < v.size() && v[i + run] == v[i]) ++run;
        // A run takes 6 bytes (tag, length, value), and breaking a stretch in two for it costs
        // another 5 for the second tag and length. At 16 equal bytes the 11 spent are still fewer
        // than the bytes replaced.
        if (run >= RUN_WORTH) {
            w.u8(1);
            w.u32(static_cast<std::uint32_t>(run));
            w.u8(v[i]);
            i += run;
            continue;
        }
        // A stretch as it is, up to where a run worth its tag begins.
        std::size_t end = i, same = 0;
        // The variable same counts the equal bytes ending at end, and the test end > i keeps v[end
        // - 1] inside this stretch. In the example of three bytes and twenty zeros, same reaches
        // 16 at index 18, and stepping back 15 puts end at 3, the first zero.
        for (; end < v.size(); ++end) {
            same = end > i && v[end] == v[end - 1] ? same + 1 : 1;
            if (same >= RUN_WORTH) {
                end -= RUN_WORTH - 1;
                break;
            }
        }
        w.u8(0);
        w.u32(static_cast<std::uint32_t>(end - i));
        w.bytes(v.data() + i, end - i);
        i = end;
    }
}

// Undoes put_packed. The caller gives the size the memory must have, and a file with any other
// size is refused before anything is reserved. The second argument of count is 0 because the
// packed bytes may be far fewer than the count.
std::vector<std::uint8_t> get_packed(Reader& r, std::size_t size) {
    const std::size_t n = r.count(size, 0);
    if (n != size) r.bad(std::to_string(n) + " bytes, not the board's " + std::to_string(size));
    std::vector<std::uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        const std::uint8_t tag = r.u8();
        const std::uint32_t length = r.u32();
        // The length is checked before any bytes are taken or inserted, so a false one cannot make
        // the vector grow past n. The subtraction cannot wrap, because the loop runs only while
        // v.size() is below n.
        if (length == 0 || length > n - v.size())
            r.bad("a stretch of " + std::to_string(length) + " bytes where " + std::to_string(n - v.size()) +
                  " are left");
        if (tag == 0) {
            const std::uint8_t* b = r.take(length);
            v.insert(v.end(), b, b + length);
        } else if (tag == 1) {
            v.insert(v.end(), length, r.u8());
        } else {
            r.bad("a stretch tagged " + std::to_string(tag));
        }
    }
    return v;
}

// ---- The parts, each written and read in the same order ------------------------------------

void put(Writer& w, const Cpu::State& c) {
    // The state's guard is not written here. apply_state fills it in from the live board, so a
    // decoded state is not complete until it has been through there.
    w.blob(c.registers);
    put_packed(w, c.memory);
    for (std::uint32_t d : c.dr) w.u32(d);
    w.flag(c.dr_trap);
    w.u32(c.executing_linear);
    w.flag(c.executing_valid);
    w.flag(c.guest_tf);
    w.u32(c.step_next);
    w.u64(c.skipped);
    w.flag(c.guest_ran);
    w.u64(c.translated);
    w.flag(c.retranslated);
    w.count(c.translated_keys.size());
    for (std::uint64_t k : c.translated_keys) w.u64(k);
}

void get(Reader& r, Cpu::State& c) {
    r.part("the CPU's registers");
    // The limit of 1 MiB only keeps the blob reasonable. Whether its size and opening bytes suit
    // this engine can be told only beside a live board, so apply_state tests that.
    c.registers = r.blob(1u << 20);
    r.part("the memory");
    c.memory = get_packed(r, Cpu::MEMORY_SIZE);
    r.part("the CPU");
    for (std::uint32_t& d : c.dr) d = r.u32();
    c.dr_trap = r.flag();
    c.executing_linear = r.u32();
    c.executing_valid = r.flag();
    c.guest_tf = r.flag();
    c.step_next = r.u32();
    c.skipped = r.u64();
    c.guest_ran = r.flag();
    c.translated = r.u64();
    c.retranslated = r.flag();
    r.part("the CPU's translated blocks");
    // Each adds an instruction at least to a count the CPU stops a run at.
    const std::size_t n = r.count(2 * Cpu::MAX_TRANSLATED_INSTRUCTIONS, 8);
    for (std::size_t i = 0; i < n; ++i) c.translated_keys.insert(r.u64());
}

// The queue goes as a flat list of keys and entries. The index by_id_ is left out, since reading
// can rebuild it from the same keys.
void put(Writer& w, const Scheduler::State& s) {
    w.u64(s.now_);
    w.u64(s.next_seq_);
    w.count(s.queue_.size());
    for (const auto& q : s.queue_) {
        w.u64(q.first.when);
        w.u64(q.first.seq);
        w.u32(q.second.kind);
        w.u64(q.second.arg);
    }
}

void get(Reader& r, Scheduler::State& s) {
    r.part("the scheduler");
    s.now_ = r.u64();
    s.next_seq_ = r.u64();
    // The second argument is the least an entry can take in the file, here 8 + 8 + 4 + 8 = 28
    // bytes for when, seq, kind and arg. It has to be changed along with the entry's layout.
    const std::size_t n = r.count(1u << 20, 28);
    for (std::size_t i = 0; i < n; ++i) {
        Scheduler::State::Key key;
        key.when = r.u64();
        key.seq = r.u64();
        Scheduler::State::Queued q;
        q.kind = r.u32();
        q.arg = r.u64();
        // With now_ at 1000 and next_seq_ at 5, an event at 1000 is accepted and one at 999 is
        // refused, while the numbers accepted are 1 to 4. now_ and next_seq_ must therefore be
        // read before the queue.
        if (key.when < s.now_) r.bad("an event queued before the present time");
        if (key.seq == 0 || key.seq >= s.next_seq_) r.bad("an event numbered " + std::to_string(key.seq) +
                                                          ", not one the queue gave out");
        // The index by number is the queue's own, rebuilt here, so the two always agree.
        if (!s.by_id_.emplace(key.seq, key).second) r.bad("two events numbered " + std::to_string(key.seq));
        s.queue_.emplace(key, q);
    }
}

void put(Writer& w, const Pic8259::State& p) {
    // The order of this list is the order in the file, and the list of addresses in get must match
    // it. All of these are single bytes, so two swapped names would still read without an error
    // and put the values in the wrong registers.
    for (std::uint8_t v : {p.irr_, p.isr_, p.imr_, p.vector_base_, p.icw3_, p.line_levels_}) w.u8(v);
    w.flag(p.read_isr_);
    w.i32(p.init_step_);
    for (bool b : {p.icw4_needed_, p.single_, p.auto_eoi_, p.level_triggered_, p.special_mask_, p.poll_, p.int_level_})
        w.flag(b);
    w.u32(p.unmodelled_reported_);
}

void get(Reader& r, Pic8259::State& p) {
    r.part("the interrupt controller");
    for (std::uint8_t* v : {&p.irr_, &p.isr_, &p.imr_, &p.vector_base_, &p.icw3_, &p.line_levels_}) *v = r.u8();
    p.read_isr_ = r.flag();
    p.init_step_ = r.i32();
    // The step is stored as a signed number, so both ends are tested: 0 to 4 pass, and -1 or 5 is
    // refused.
    if (p.init_step_ < 0 || p.init_step_ > 4) r.bad("initialisation step " + std::to_string(p.init_step_));
    for (bool* b : {&p.icw4_needed_, &p.single_, &p.auto_eoi_, &p.level_triggered_, &p.special_mask_, &p.poll_,
                    &p.int_level_})
        *b = r.flag();
    p.unmodelled_reported_ = r.u32();
}

void put(Writer& w, const Uart16450::State& u) {
    for (std::uint8_t v : {u.rbr_, u.thr_, u.ier_, u.lcr_, u.mcr_, u.lsr_, u.msr_, u.scr_, u.dll_, u.dlm_, u.tsr_})
        w.u8(v);
    // The origins are narrowed to one byte each, and the transmitter's tsr_origin_ goes before
    // thr_origin_. get reads them in that order.
    w.u8(static_cast<std::uint8_t>(u.tsr_origin_));
    w.u8(static_cast<std::uint8_t>(u.thr_origin_));
    for (bool b : {u.tsr_full_, u.thre_pending_, u.irq_level_}) w.flag(b);
    w.u8(u.status_reported_);
    w.u64(u.tx_event_);
    w.u64(u.tx_start_);
    w.u32(u.overruns_);
}

void get(Reader& r, Uart16450::State& u) {
    r.part("the UART");
    for (std::uint8_t* v : {&u.rbr_, &u.thr_, &u.ier_, &u.lcr_, &u.mcr_, &u.lsr_, &u.msr_, &u.scr_, &u.dll_, &u.dlm_,
                            &u.tsr_})
        *v = r.u8();
    // The 1 is the highest value accepted. An Origin with a higher value would be refused here and
    // in get_state's get_byte until both bounds were raised.
    u.tsr_origin_ = r.enumeration<Origin>(1, "origin");
    u.thr_origin_ = r.enumeration<Origin>(1, "origin");
    for (bool* b : {&u.tsr_full_, &u.thre_pending_, &u.irq_level_}) *b = r.flag();
    u.status_reported_ = r.u8();
    u.tx_event_ = r.u64();
    u.tx_start_ = r.u64();
    u.overruns_ = r.u32();
}

void put(Writer& w, const I386exPortUnit::State& p) {
    // The registers go as raw bytes with no count before them. Their number is fixed by the
    // array's size, so changing the array changes the file's layout and shifts everything after
    // it.
    w.bytes(p.regs_, sizeof p.regs_);
    w.flag(p.led_);
}

void get(Reader& r, I386exPortUnit::State& p) {
    r.part("the port unit");
    std::memcpy(p.regs_, r.take(sizeof p.regs_), sizeof p.regs_);
    p.led_ = r.flag();
}

void put(Writer& w, const Pit8254::State& t) {
    // The number of counters is fixed by the array and is not written. Each counter takes the same
    // fields in the same order, whether or not it is armed.
    for (const Pit8254Counter& c : t.counters_) {
        w.u8(c.control);
        w.u16(c.count);
        w.u8(c.lsb_written);
        w.u16(c.latched);
        w.u8(c.status);
        for (bool b : {c.write_msb_next, c.read_msb_next, c.count_latched, c.status_latched, c.armed, c.reload_pending,
                       c.out_when_idle, c.level})
            w.flag(b);
        for (std::uint64_t v : {c.load, c.reload_at, c.next_load, c.edge}) w.u64(v);
        w.u32(c.period);
        w.u32(c.next_period);
        w.u16(c.frozen);
    }
    w.u32(t.unmodelled_reported_);
    w.u64(t.epoch_);
    w.u64(t.epoch_pulse_);
}

void get(Reader& r, Pit8254::State& t) {
    r.part("the timer unit");
    for (Pit8254Counter& c : t.counters_) {
        c.control = r.u8();
        // Only the low six bits may be set: 63 is accepted and 64 is refused.
        if (c.control > 0x3F) r.bad("a counter's control word " + std::to_string(c.control));
        c.count = r.u16();
        c.lsb_written = r.u8();
        c.latched = r.u16();
        c.status = r.u8();
        for (bool* b : {&c.write_msb_next, &c.read_msb_next, &c.count_latched, &c.status_latched, &c.armed,
                        &c.reload_pending, &c.out_when_idle, &c.level})
            *b = r.flag();
        for (std::uint64_t* v : {&c.load, &c.reload_at, &c.next_load, &c.edge}) *v = r.u64();
        c.period = r.u32();
        c.next_period = r.u32();
        c.frozen = r.u16();
        // A count is 1 to the full range (65536 pulses binary, 10000 BCD): the counters divide by it.
        if (c.armed && (c.period == 0 || c.period > 65536)) r.bad("a counter counting " + std::to_string(c.period));
        if (c.reload_pending && (c.next_period == 0 || c.next_period > 65536))
            r.bad("a counter's next count " + std::to_string(c.next_period));
    }
    t.unmodelled_reported_ = r.u32();
    t.epoch_ = r.u64();
    t.epoch_pulse_ = r.u64();
}

void put(Writer& w, const TickWire::State& t) {
    w.flag(t.level_);
    w.flag(t.out_);
    for (std::uint64_t v : {t.edges_, t.delay_, t.owed_rise_, t.owed_half_, t.half_, t.next_rise_, t.next_fall_, t.event_})
        w.u64(v);
}

void get(Reader& r, TickWire::State& t) {
    r.part("the tick's wire");
    t.level_ = r.flag();
    t.out_ = r.flag();
    for (std::uint64_t* v : {&t.edges_, &t.delay_, &t.owed_rise_, &t.owed_half_, &t.half_, &t.next_rise_, &t.next_fall_,
                             &t.event_})
        *v = r.u64();
}

void put(Writer& w, const SerialLine::State::Pending& p) {
    w.u8(p.byte);
    w.u64(p.earliest);
    w.u64(p.break_length);
}

// Returns the entry by value because it serves two places: the queue, which has entries pushed
// onto it, and the single on_wire_.
SerialLine::State::Pending get_pending(Reader& r) {
    SerialLine::State::Pending p{0, 0, 0};
    p.byte = r.u8();
    p.earliest = r.u64();
    p.break_length = r.u64();
    return p;
}

void put(Writer& w, const SerialLine::State& l) {
    w.count(l.queue_.size());
    for (const auto& p : l.queue_) put(w, p);
    w.flag(l.busy_);
    // on_wire_ is written even when busy_ is false. The layout then has no optional fields, and
    // get can read it without looking at the flag.
    put(w, l.on_wire_);
    for (std::uint64_t v : {l.line_free_at_, l.busy_from_, l.busy_until_, l.sent_, l.breaks_sent_}) w.u64(v);
}

void get(Reader& r, SerialLine::State& l) {
    r.part("the serial line");
    // The queue has no limit of its own here, so the file's largest size serves as one. Each entry
    // takes 17 bytes: one for the byte and 8 for each of the two numbers.
    const std::size_t n = r.count(StateFile::MAX_SIZE, 17);
    for (std::size_t i = 0; i < n; ++i) l.queue_.push_back(get_pending(r));
    l.busy_ = r.flag();
    l.on_wire_ = get_pending(r);
    for (std::uint64_t* v : {&l.line_free_at_, &l.busy_from_, &l.busy_until_, &l.sent_, &l.breaks_sent_}) *v = r.u64();
}

void put(Writer& w, const Nuvek::State::Pending& p) {
    w.u8(p.function);
    w.flag(p.flushed);
    w.flag(p.ctrl_c);
    w.u16(p.done);
    w.blob(p.line);
    w.flag(p.lf_sent);
    w.flag(p.wrote);
}

Nuvek::State::Pending get_call(Reader& r) {
    Nuvek::State::Pending p;
    p.function = r.u8();
    p.flushed = r.flag();
    p.ctrl_c = r.flag();
    p.done = r.u16();
    p.line = r.blob(0x10000);
    p.lf_sent = r.flag();
    p.wrote = r.flag();
    return p;
}

// A std::set is walked in ascending order, so equal sets always give the same bytes.
void put_segments(Writer& w, const std::set<std::uint16_t>& s) {
    w.count(s.size());
    for (std::uint16_t v : s) w.u16(v);
}

std::set<std::uint16_t> get_segments(Reader& r) {
    std::set<std::uint16_t> s;
    const std::size_t n = r.count(0x10000, 2);
    for (std::size_t i = 0; i < n; ++i) s.insert(r.u16());
    // Order and repeats in the file do not matter: the set sorts the values and keeps one of each.
    // This differs from the memory blocks and the waiting calls, where a repeated key is refused.
    return s;
}

void put(Writer& w, const Nuvek::State& k) {
    for (const FarPtr& v : k.boot_vectors_) {
        w.u16(v.segment);
        w.u16(v.offset);
    }
    w.count(k.reported_.size());
    for (const std::string& s : k.reported_) w.str(s);
    w.i32(k.exit_status_);
    w.i32(k.termination_type_);
    w.u16(k.psp_);
    w.count(k.blocks_.size());
    for (const auto& b : k.blocks_) {
        w.u16(b.first);
        w.u8(static_cast<std::uint8_t>(b.second.kind));
        w.u16(b.second.owner);
        w.u16(b.second.size);
    }
    // The tables by paragraph, which are mostly empty: their size, then what is in them.
    w.count(k.free_sizes_.size());
    std::vector<std::uint32_t> used;
    // An entry of -1 is not in use and is left out. The indexes are gathered first because their
    // count must come before them. If only entry 0x2000 holds 5, the file gets a count of 1, then
    // 0x2000 and 5, which is 8 bytes for the entry.
    for (std::size_t i = 0; i < k.free_sizes_.size(); ++i)
        if (k.free_sizes_[i] != -1) used.push_back(static_cast<std::uint32_t>(i));
    w.count(used.size());
    for (std::uint32_t i : used) {
        w.u32(i);
        w.i32(k.free_sizes_[i]);
    }
    put_segments(w, k.join_candidates_);
    w.count(k.block_heads_.size());
    // The same vector is used again for the second table, so the first table's indexes must be
    // cleared or they would be written as heads.
    used.clear();
    for (std::size_t i = 0; i < k.block_heads_.size(); ++i)
        if (k.block_heads_[i]) used.push_back(static_cast<std::uint32_t>(i));
    w.count(used.size());
    for (std::uint32_t i : used) w.u32(i);
    // From here to the end the fields are plain values, sets and calls, with no tables by
    // paragraph. get takes them in this same order.
    w.flag(k.blocks_noted_);
    w.flag(k.blocks_valid_);
    put_segments(w, k.stored_heads_);
    w.i32(k.noted_break_);
    w.u16(k.blocks_from_);
    w.u8(k.call_function_);
    w.u16(k.call_cs_);
    w.u16(k.call_ip_);
    put(w, k.pending_);
    w.count(k.waiting_calls_.size());
    for (const auto& c : k.waiting_calls_) {
        w.u32(c.first);
        put(w, c.second);
    }
    w.str(k.out_);
    w.u64(k.out_done_);
    w.blob(k.con_line_);
    w.u16(k.break_sp_);
    w.u16(k.child_status_);
}

// Fills a freshly constructed state. It sets only what the file names, so the sizes of the two
// tables and the values of their unnamed entries are those the state was constructed with.
void get(Reader& r, Nuvek::State& k) {
    r.part("NUVEK's vectors");
    for (FarPtr& v : k.boot_vectors_) {
        v.segment = r.u16();
        v.offset = r.u16();
    }
    r.part("NUVEK's reports");
    for (std::size_t i = 0, n = r.count(1u << 16, 8); i < n; ++i) k.reported_.insert(r.str(4096));
    r.part("NUVEK");
    k.exit_status_ = r.i32();
    k.termination_type_ = r.i32();
    k.psp_ = r.u16();
    r.part("NUVEK's memory blocks");
    for (std::size_t i = 0, n = r.count(0x10000, 7); i < n; ++i) {
        const std::uint16_t at = r.u16();
        Nuvek::State::Block b;
        b.kind = static_cast<char>(r.u8());
        b.owner = r.u16();
        b.size = r.u16();
        // emplace keeps the first entry when a key is repeated, so without this test a second
        // block at the same paragraph would be dropped silently.
        if (!k.blocks_.emplace(at, b).second) r.bad("two blocks at one paragraph");
    }
    // Both tables are indexed by paragraph: they must have their sizes exactly.
    const std::size_t free_entries = k.free_sizes_.size();
    if (r.count(free_entries, 0) != free_entries) r.bad("the free blocks' table is not the size NUVEK keeps");
    for (std::size_t i = 0, n = r.count(free_entries, 8); i < n; ++i) {
        const std::uint32_t at = r.u32();
        const std::int32_t v = r.i32();
        // The index is tested before it is used to write into the table. This depends on bad not
        // returning, as do the other checks in these readers.
        if (at >= free_entries) r.bad("a free block's entry at " + std::to_string(at));
        if (v < -1 || v > 0xFFFF) r.bad("a free block of " + std::to_string(v) + " paragraphs");
        k.free_sizes_[at] = v;
    }
    k.join_candidates_ = get_segments(r);
    const std::size_t heads = k.block_heads_.size();
    if (r.count(heads, 0) != heads) r.bad("the blocks' heads are not the size NUVEK keeps");
    for (std::size_t i = 0, n = r.count(heads, 4); i < n; ++i) {
        const std::uint32_t at = r.u32();
        if (at >= heads) r.bad("a block's head at paragraph " + std::to_string(at));
        k.block_heads_[at] = true;
    }
    k.blocks_noted_ = r.flag();
    k.blocks_valid_ = r.flag();
    k.stored_heads_ = get_segments(r);
    k.noted_break_ = r.i32();
    // The value is a paragraph from 0 to 0xFFFF, or -1. That extra value is why it is stored as a
    // signed 32-bit number and not as a u16 like the other segments.
    if (k.noted_break_ < -1 || k.noted_break_ > 0xFFFF) r.bad("a break in the chain at " + std::to_string(k.noted_break_));
    k.blocks_from_ = r.u16();
    r.part("NUVEK's calls");
    k.call_function_ = r.u8();
    k.call_cs_ = r.u16();
    k.call_ip_ = r.u16();
    k.pending_ = get_call(r);
    for (std::size_t i = 0, n = r.count(0x10000, 16); i < n; ++i) {
        // The frame is read in a statement of its own. Had both reads been arguments of emplace,
        // C++ would not fix which came first, and the call's bytes could be taken as the frame.
        const std::uint32_t frame = r.u32();
        if (!k.waiting_calls_.emplace(frame, get_call(r)).second) r.bad("two calls waiting on one frame");
    }
    r.part("NUVEK's console");
    k.out_ = r.str();
    const std::uint64_t done = r.u64();
    // The test is made on the 64-bit value, before it is narrowed to size_t. Being equal to the
    // size is allowed and means that everything in out_ has been sent.
    if (done > k.out_.size()) r.bad("more of the console's bytes sent than there are");
    k.out_done_ = static_cast<std::size_t>(done);
    k.con_line_ = r.blob(0x10000);
    k.break_sp_ = r.u16();
    k.child_status_ = r.u16();
}

void put(Writer& w, const Fault& f) {
    w.str(f.what);
    w.u16(f.cs);
    w.u16(f.ip);
    w.str(f.symbol);
    w.str(f.instruction);
    w.flag(f.named);
}

void get(Reader& r, Fault& f) {
    f.what = r.str(4096);
    f.cs = r.u16();
    f.ip = r.u16();
    f.symbol = r.str(4096);
    f.instruction = r.str(4096);
    f.named = r.flag();
}

void put(Writer& w, const BoardState::Run& run) {
    w.u8(static_cast<std::uint8_t>(run.state));
    put(w, run.fault);
    w.i32(run.exit_status);
    for (bool b : {run.waiting_in_service, run.halted, run.spinning, run.call_returned, run.intr, run.last_if})
        w.flag(b);
    w.u64(run.interrupts);
    std::ostringstream rng;
    // The standard library's stream operators write the generator's whole state as text and read
    // it back to an equal one, so the sequence of numbers continues where it stopped.
    rng << run.rng;
    w.str(rng.str());
    w.u64(run.next_preempt);
    w.count(run.strays.size());
    for (const StrayWrite& s : run.strays) {
        w.u32(s.linear);
        w.u32(s.size);
        w.u16(s.cs);
        w.u16(s.ip);
        w.str(s.symbol);
        w.u64(s.when);
    }
    w.u64(run.stray_count);
}

void get(Reader& r, BoardState::Run& run) {
    r.part("the run");
    run.state = r.enumeration<RunState>(static_cast<unsigned>(RunState::Killed), "run state");
    // NotLoaded lies within the enumeration's range, so it passes the line above and needs its own
    // refusal. A state is always that of a loaded program.
    if (run.state == RunState::NotLoaded) r.bad("a board with no program loaded");
    get(r, run.fault);
    run.exit_status = r.i32();
    for (bool* b : {&run.waiting_in_service, &run.halted, &run.spinning, &run.call_returned, &run.intr, &run.last_if})
        *b = r.flag();
    run.interrupts = r.u64();
    std::istringstream rng(r.str(MAX_RNG_TEXT));
    rng >> run.rng;
    // The stream's fail flag is set when the text does not hold the numbers the generator needs.
    // Without this test the run would go on with a generator that was never restored.
    if (rng.fail()) r.bad("hostile timing's generator is not one");
    run.next_preempt = r.u64();
    r.part("the stray writes");
    // An entry takes at least 28 bytes: 4 + 4 + 2 + 2 for the numbers, 8 for the length of an
    // empty symbol and 8 for the time.
    for (std::size_t i = 0, n = r.count(Board::STRAY_WRITES_KEPT, 28); i < n; ++i) {
        StrayWrite s;
        s.linear = r.u32();
        s.size = r.u32();
        s.cs = r.u16();
        s.ip = r.u16();
        s.symbol = r.str(4096);
        s.when = r.u64();
        run.strays.push_back(s);
    }
    run.stray_count = r.u64();
    // The count may exceed the writes kept, since only STRAY_WRITES_KEPT of them are stored, but
    // it cannot be smaller.
    if (run.stray_count < run.strays.size()) r.bad("fewer stray writes counted than kept");
}

// Writes the number of the earliest entry kept, then the entries from there on. A history with
// room for 4 that has taken 10 entries gives first 6 and count 4.
template <class T, class Put>
void put_history(Writer& w, const History<T>& h, Put put_entry) {
    w.u64(h.first());
    w.count(h.kept());
    for (const T& e : h) put_entry(e);
}

template <class T, class Get>
void get_history(Reader& r, History<T>& h, std::size_t entry_bytes, Get get_entry) {
    const std::uint64_t first = r.u64();
    const std::size_t n = r.count(h.capacity(), entry_bytes);
    // The limit keeps first far from the end of 64 bits, so that adding the number of entries to
    // it cannot wrap round.
    if (first > (1ull << 62)) r.bad("a history that starts at " + std::to_string(first));
    // A history drops entries only once it is full.
    if (first > 0 && n != h.capacity()) r.bad("a history that dropped entries before it was full");
    std::vector<T> entries;
    entries.reserve(n);
    // The entries are collected first and handed over together with first, so the history is given
    // its contents and its numbering in a single step.
    for (std::size_t i = 0; i < n; ++i) entries.push_back(get_entry());
    h.assign(static_cast<std::size_t>(first), std::move(entries));
}

// One for each row of a table of parts (the board refuses a state of another shape when it is
// put back).
template <typename T>
void put_rows(Writer& w, const std::vector<T>& rows) {
    w.count(rows.size());
    for (const T& row : rows) put(w, row);
}

template <typename T>
void get_rows(Reader& r, std::vector<T>& rows, const char* what) {
    r.part(what);
    const std::size_t n = r.count(16, 1);
    // Every row starts from a newly constructed T, so nothing that was in the vector before can
    // remain in a field.
    rows.assign(n, T{});
    for (T& row : rows) get(r, row);
}

// The order of these calls is the file's order, and get_state must follow it call for call. The
// file does not name its parts, so a part added, removed or moved on one side only would have its
// bytes read as another's.
void put_state(Writer& w, const BoardState& s) {
    put(w, s.cpu);
    put(w, s.scheduler);
    put_rows(w, s.pics);
    put_rows(w, s.uarts);
    put_rows(w, s.lines);
    put_rows(w, s.timers);
    put(w, s.tick);
    put(w, s.ports);
    put(w, s.nuvek);
    put(w, s.run);
    // One function writes the bytes of both the terminal and the other ports. An entry takes 8 + 1
    // + 1 = 10 bytes, the figure get_state passes to get_history.
    const auto put_byte = [&](const TerminalByte& b) {
        w.u64(b.when);
        w.u8(b.byte);
        w.u8(static_cast<std::uint8_t>(b.origin));
    };
    put_history(w, s.terminal, put_byte);
    w.count(s.other_output.size());
    for (const TerminalHistory& h : s.other_output) put_history(w, h, put_byte);
    put_history(w, s.leds, [&](const LedChange& c) {
        w.u64(c.when);
        w.flag(c.lit);
    });
    put_history(w, s.diagnostics, [&](const std::string& d) { w.str(d); });
}

void get_state(Reader& r, BoardState& s) {
    get(r, s.cpu);
    get(r, s.scheduler);
    get_rows(r, s.pics, "interrupt controllers");
    get_rows(r, s.uarts, "serial units");
    get_rows(r, s.lines, "serial lines");
    // Each serial unit has its own line, so the two tables must be equally long. The units have to
    // be read before this can be tested.
    if (s.lines.size() != s.uarts.size())
        r.bad(std::to_string(s.lines.size()) + " serial lines for " + std::to_string(s.uarts.size()) + " serial units");
    get_rows(r, s.timers, "timer units");
    get(r, s.tick);
    get(r, s.ports);
    get(r, s.nuvek);
    get(r, s.run);
    r.part("what reached the terminal");
    const auto get_byte = [&] {
        TerminalByte b;
        b.when = r.u64();
        b.byte = r.u8();
        b.origin = r.enumeration<Origin>(1, "origin");
        return b;
    };
    get_history(r, s.terminal, 10, get_byte);
    r.part("what the other serial ports sent");
    const std::size_t others = r.count(16, 1);
    // One serial unit's output is in s.terminal and each of the rest has a history here, so three
    // units need two histories. A state with no serial units is refused too, because others + 1 is
    // at least 1.
    if (others + 1 != s.uarts.size())
        r.bad(std::to_string(others) + " other ports' output for " + std::to_string(s.uarts.size()) + " serial units");
    // The histories are made with their capacity before being read, because get_history uses it
    // both as the limit on the count and to judge whether entries could have been dropped.
    s.other_output.assign(others, TerminalHistory{Board::TERMINAL_HISTORY});
    for (TerminalHistory& h : s.other_output) get_history(r, h, 10, get_byte);
    r.part("the LED's changes");
    get_history(r, s.leds, 9, [&] {
        LedChange c;
        c.when = r.u64();
        c.lit = r.flag();
        return c;
    });
    r.part("the board's reports");
    get_history(r, s.diagnostics, 8, [&] { return r.str(1u << 16); });
}

// Names just the three rates that apply_state compares, so that its message shows which of them
// differ.
std::string settings_text(const StateSettings& s) {
    return std::to_string(s.time.cpu_ips) + " instructions/s, tick " + std::to_string(s.time.tick_hz) +
           " Hz, UART clock " + std::to_string(s.time.uart_clock_hz) + " Hz";
}

}  // namespace

ProgramIdentity ProgramIdentity::of(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    ProgramIdentity p;
    p.name = name;
    p.size = bytes.size();
    p.digest = sha256(bytes);
    return p;
}

// Takes from the configuration only what a state file keeps. apply copies the same five members
// back, so a setting added to one must be added to the other.
StateSettings StateSettings::of(const BoardConfig& c) {
    StateSettings s;
    s.time = c.time;
    s.max_quantum = c.max_quantum;
    s.preempt_seed = c.preempt_seed;
    s.preempt_max_slice = c.preempt_max_slice;
    s.tick_jitter = c.tick_jitter;
    return s;
}

// Gives an empty string when all is within bounds, otherwise a message on the first setting that
// is not. Both ends of a range are allowed. A tick_hz of 0 gives "ticks a second 0, not between 1
// and 100000". preempt_seed is not in the table, as any value of it will do.
std::string StateSettings::out_of_bounds() const {
    struct Bound {
        const char* what;
        std::uint64_t value, lo, hi;
    };
    // The command line's own bounds (--cpu-mips, --tick-hz, --uart-clock, --max-slice).
    const Bound bounds[] = {
        {"instructions a second", time.cpu_ips, 1'000, 10'000'000'000ull},
        {"ticks a second", time.tick_hz, 1, 100'000},
        {"the UART's clock", time.uart_clock_hz, 1'000, 100'000'000},
        {"the longest slice", max_quantum, 1, 10'000'000},
        {"the longest hostile slice", preempt_max_slice, 1, 10'000'000},
        {"the tick's jitter", tick_jitter, 0, 10'000'000'000ull},
    };
    for (const Bound& b : bounds)
        if (b.value < b.lo || b.value > b.hi)
            return std::string(b.what) + " " + std::to_string(b.value) + ", not between " + std::to_string(b.lo) +
                   " and " + std::to_string(b.hi);
    // The two ranges overlap, so each rate can pass alone and the pair still be wrong: 1000
    // instructions and 1000 ticks a second are both within bounds but are refused together. Past
    // this test a tick has more than one instruction's time.
    if (time.tick_hz >= time.cpu_ips) return "ticks a second not below the instructions a second";
    return {};
}

void StateSettings::apply(BoardConfig& c) const {
    c.time = time;
    c.max_quantum = max_quantum;
    c.preempt_seed = preempt_seed;
    c.preempt_max_slice = preempt_max_slice;
    c.tick_jitter = tick_jitter;
}

std::vector<std::uint8_t> StateFile::encode() const {
    Writer w;
    put_program_and_settings(w, program, settings);
    put_state(w, state);

    // Sealing comes last because the header carries the payload's size and digest, which are known
    // only once the whole payload is written.
    return codec::seal(MAGIC, VERSION, w.out);
}

StateFile StateFile::decode(const std::uint8_t* data, std::size_t size) {
    Reader r = codec::unseal<StateFileError>(data, size, MAGIC, VERSION, "an exboard state file");
    StateFile f;
    get_program_and_settings(r, f.program, f.settings);
    get_state(r, f.state);
    // Bytes left over mean that the payload and this reader disagree on the layout, even though
    // every field read so far was acceptable.
    if (r.left() != 0) r.bad(std::to_string(r.left()) + " bytes left over after the state");
    return f;
}

namespace codec {

// Writes beside the target and renames at the end, so a file already at path stays whole until the
// new one is complete. The temporary has the same directory and so the same file system, which
// rename needs. On a failure after opening, the temporary is removed.
void write_whole_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(path + ": cannot be written (" + std::strerror(errno) + ")");
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than it was offered, so the loop goes on from done until all
        // are written. A call interrupted by a signal before writing anything is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first, because close and unlink may change it before the message is
            // made.
            const int e = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error(path + ": cannot be written (" + std::strerror(e) + ")");
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so its result counts. If it fails, the ||
    // skips the rename and the file at path is left as it was.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(path + ": cannot be written (" + std::strerror(e) + ")");
    }
}

// Tries the same temporary name with the same flags as write_whole_file, then removes it. A file
// already at path is neither opened nor changed.
void check_writable(const std::string& path) {
    const std::string temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(path + ": cannot be written (" + std::strerror(errno) + ")");
    ::close(fd);
    ::unlink(temporary.c_str());
}

std::vector<std::uint8_t> read_bounded_file(const std::string& path, std::size_t max, const char* kind) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": cannot be read (" + std::strerror(errno) + ")");
    struct stat st;
    // The test is made on the open descriptor, not on the path, so it concerns the very file that
    // is read below. Directories and devices are refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path + ": not a file");
    }
    // Read up to a chunk past the bound, so that a file too large is told without reading it all.
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(path + ": cannot be read (" + std::strerror(e) + ")");
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // A file of exactly max bytes is accepted. The test follows each chunk, so at most max
        // plus 65536 bytes are ever held. In the message, the shift by 20 turns bytes into MiB.
        if (bytes.size() > max) {
            ::close(fd);
            throw std::runtime_error(path + ": larger than any " + kind + " (" + std::to_string(max >> 20) + " MiB)");
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace codec

// Callers see only StateFileError for a runtime error. One that is already of that type is caught
// first and passed on as it is, and the others are rewrapped with their text.
void StateFile::write(const std::string& path) const {
    try {
        codec::write_whole_file(path, encode());
    } catch (const StateFileError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw StateFileError(e.what());
    }
}

void StateFile::check_writable(const std::string& path) {
    try {
        codec::check_writable(path);
    } catch (const std::runtime_error& e) {
        throw StateFileError(e.what());
    }
}

StateFile StateFile::read(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = codec::read_bounded_file(path, MAX_SIZE, "state file");
    } catch (const std::runtime_error& e) {
        throw StateFileError(e.what());
    }
    // Decoding has a try block of its own because decode does not know the path, which is added
    // here. The messages from read_bounded_file already begin with it and would otherwise show it
    // twice.
    try {
        return decode(bytes.data(), bytes.size());
    } catch (const StateFileError& e) {
        throw StateFileError(path + ": " + e.what());
    }
}

// The state comes from the board but the settings come from config, so the caller must pass the
// configuration that the board is running with.
StateFile capture_state(const Board& board, const ProgramIdentity& program, const BoardConfig& config) {
    StateFile f;
    f.program = program;
    f.settings = StateSettings::of(config);
    f.state = board.save_state();
    return f;
}

// Everything that can be compared is checked before restore_state, the one call here that changes
// the board. Of the settings only the three rates are compared. The slices, seed and jitter in the
// file are neither checked nor applied here.
void apply_state(Board& board, const StateFile& file, const ProgramIdentity& program) {
    if (!file.program.same_program(program))
        throw StateFileError("it is a state of " + codec::printable(file.program.name) + " (" + std::to_string(file.program.size) +
                             " bytes, SHA-256 " + digest_hex(file.program.digest).substr(0, 16) + "...), not of " +
                             codec::printable(program.name) + " (" + std::to_string(program.size) + " bytes, SHA-256 " +
                             digest_hex(program.digest).substr(0, 16) + "...)");
    // This is used only for the message below, which needs the board's rates in the form of
    // StateSettings. The other members come from a default configuration and are not shown.
    const StateSettings now = StateSettings::of(BoardConfig{board.time()});
    if (file.settings.time.cpu_ips != board.time().cpu_ips || file.settings.time.tick_hz != board.time().tick_hz ||
        file.settings.time.uart_clock_hz != board.time().uart_clock_hz)
        throw StateFileError("it was saved at " + settings_text(file.settings) + "; this board runs at " +
                             settings_text(now));
    // The board has loaded the same program afresh: the state counts as one of this load.
    const BoardState live = board.save_state();
    // The file is const and may be applied again, so the guard is changed in a copy.
    BoardState s = file.state;
    s.cpu.guard = live.cpu.guard;
    // The engine's context opens with its own size, mode and architecture, which the engine
    // trusts when it copies the registers back: they must be this engine's, byte for byte.
    const std::size_t head = std::min<std::size_t>(ENGINE_CONTEXT_HEAD, live.cpu.registers.size());
    // The sizes are compared first, and the || stops there if they differ. std::equal can then
    // read head bytes from the saved registers without passing their end.
    if (s.cpu.registers.size() != live.cpu.registers.size() ||
        !std::equal(live.cpu.registers.begin(), live.cpu.registers.begin() + static_cast<std::ptrdiff_t>(head),
                    s.cpu.registers.begin()))
        throw StateFileError("its CPU registers are not in this CPU engine's layout (" +
                             std::to_string(s.cpu.registers.size()) + " bytes, this engine's are " +
                             std::to_string(live.cpu.registers.size()) + ")");
    // The board makes its own checks, such as on the number of rows in each table of parts.
    // Whatever standard exception it throws becomes a StateFileError, so callers have one type to
    // handle.
    try {
        board.restore_state(s);
    } catch (const std::exception& e) {
        throw StateFileError(std::string("the board cannot take it: ") + e.what());
    }
}

}  // namespace exboard
