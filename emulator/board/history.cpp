#include "board/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "board/board_state.h"
#include "machine/cpu.h"
#include "machine/reg.h"

namespace exboard {

namespace {

constexpr std::size_t PAGE = 4096;
using Page = std::vector<std::uint8_t>;

// The registers a debugger may set, in the order a Registers input holds them.
constexpr Reg SAVED_REGS[] = {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX, Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP,
                              Reg::EFLAGS, Reg::CS, Reg::SS, Reg::DS, Reg::ES, Reg::FS, Reg::GS, Reg::EIP};

}  // namespace

struct BoardHistory::Impl {
    Board& board;
    HistoryConfig config;
    std::vector<std::function<void(const std::string&)>> notices;

    // What one port of a board sent (its record, as TerminalHistory keeps it), kept once for
    // every snapshot: each snapshot holds only where its record began and ended. Trimmed in
    // front to what the oldest snapshot still needs.
    struct Tape {
        std::size_t base = 0;   // the record's position of entries.front()
        std::deque<TerminalByte> entries;
        std::size_t end() const { return base + entries.size(); }
    };
    // A board the history keeps: the first (the one it watches), then those that follow it.
    struct Member {
        Board* board = nullptr;
        std::vector<Tape> tapes;   // one for each serial port, SIO0 first
        vtime present_at = 0;      // where it was when the present was left (a follower)
    };
    std::vector<Member> members;
    // What joins the boards and is none of theirs: each saves it and gives back what puts it back.
    std::vector<std::function<std::function<void()>()>> links;

    struct Snapshot {
        vtime at = 0;
        std::uint64_t seq = 0;                          // inputs logged before it was taken
        struct Record {
            std::size_t first = 0, size = 0;           // the positions kept, in the port's tape
            std::size_t capacity = 0;
            std::shared_ptr<const std::vector<TerminalByte>> own;   // when the tape could not hold it
        };
        // One board's part: its state with memory, NUVEK's free sizes and the ports' records
        // left empty.
        struct Part {
            std::shared_ptr<BoardState> state;
            std::vector<std::shared_ptr<const Page>> pages;
            // NUVEK's index of free sizes (half a MiB), shared while it stays the same.
            std::shared_ptr<const std::vector<std::int32_t>> free_sizes;
            std::vector<Record> records;
        };
        std::vector<Part> parts;                        // members' order
        std::vector<std::function<void()>> links;      // what puts the links back
        std::size_t own_bytes = 0;
    };
    std::vector<Snapshot> snaps;
    struct Logged {
        std::uint64_t seq;
        std::size_t member;   // whose input
        vtime first_at;       // the first board's time when it was given
        BoardInput input;
    };
    std::vector<Logged> inputs;     // in the order given
    std::uint64_t next_seq = 0;
    struct Cut {
        vtime at;
        bool by_end;   // the call ran to its caller's end there
    };
    std::vector<Cut> cuts;

    bool past = false;
    vtime present_at = 0;
    std::uint64_t present_seq = 0;
    std::uint64_t present_interrupts = 0;   // taken by the present (it may be at a handler)
    // Inputs at or after this sequence number are still to be given in the past.
    std::uint64_t replay_seq = 0;
    bool moving = false;   // the history itself runs the board
    std::chrono::steady_clock::time_point next_snapshot_host{};
    // An instant of a replay at which the run went on from one slice to the next with its run
    // hooks called (a snapshot's, a cut's, an input's): the followers are brought up there. A
    // replay that goes on from anywhere else (where a move left the board) is inside one of the
    // run's slices, with the followers where they were during it.
    vtime known_top = 0;
    std::optional<vtime> no_follow_at;

    Impl(Board& b, HistoryConfig c) : board(b), config(c) {
        if (config.interval == 0) config.interval = std::max<vtime>(1, board.time().cpu_ips / 10);
        if (config.max_snapshots < 4) config.max_snapshots = 4;
        add_member(b);
    }

    void add_member(Board& b) {
        Member m;
        m.board = &b;
        m.tapes.resize(b.serial_ports());
        members.push_back(std::move(m));
    }

    void say(const std::string& line) {
        for (auto& n : notices) n(line);
    }

    vtime now() const { return board.now(); }

    // ---- Recording -------------------------------------------------------------------------

    // The records that came since the tapes last looked. A record that ran ahead of its tape
    // by more than it keeps (nothing sends that much between two slices) leaves the snapshots
    // that still point before it their own copies.
    void sync_tapes() {
        for (std::size_t k = 0; k < members.size(); ++k) {
            Member& mb = members[k];
            for (unsigned p = 0; p < mb.tapes.size(); ++p) {
                Tape& t = mb.tapes[p];
                const TerminalHistory& live = mb.board->line_output(p);
                if (live.size() <= t.end()) continue;
                if (live.first() > t.end()) {
                    for (Snapshot& s : snaps) materialize(s.parts[k].records[p], t);
                    t.entries.clear();
                    t.base = live.first();
                }
                for (auto it = live.from(t.end()); it != live.end(); ++it) t.entries.push_back(*it);
            }
        }
    }
    static void materialize(Snapshot::Record& r, const Tape& t) {
        if (r.own) return;
        auto v = std::make_shared<std::vector<TerminalByte>>();
        for (std::size_t i = std::max(r.first, t.base); i < r.size && i < t.end(); ++i) v->push_back(t.entries[i - t.base]);
        r.first = r.size - v->size();
        r.own = std::move(v);
    }

    void take_snapshot() {
        sync_tapes();
        Snapshot s;
        s.at = now();
        s.seq = next_seq;
        const Snapshot* prev = snaps.empty() ? nullptr : &snaps.back();
        for (std::size_t k = 0; k < members.size(); ++k) {
            Board& b = *members[k].board;
            Snapshot::Part part;
            part.state = std::make_shared<BoardState>(b.save_state());
            const Snapshot::Part* before = prev ? &prev->parts[k] : nullptr;
            std::vector<std::uint8_t>& mem = part.state->cpu.memory;
            const std::size_t n = mem.size() / PAGE;
            part.pages.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* p = mem.data() + i * PAGE;
                if (before && i < before->pages.size() && std::memcmp(before->pages[i]->data(), p, PAGE) == 0) {
                    part.pages[i] = before->pages[i];
                } else {
                    part.pages[i] = std::make_shared<const Page>(p, p + PAGE);
                    s.own_bytes += PAGE;
                }
            }
            std::vector<std::uint8_t>().swap(mem);
            std::vector<std::int32_t>& sizes = part.state->nuvek.free_sizes_;
            if (before && *before->free_sizes == sizes) {
                part.free_sizes = before->free_sizes;
            } else {
                part.free_sizes = std::make_shared<const std::vector<std::int32_t>>(sizes);
                s.own_bytes += sizes.size() * sizeof(std::int32_t);
            }
            std::vector<std::int32_t>().swap(sizes);
            // The ports' records are in the tapes: the snapshot keeps where they were.
            for (unsigned p = 0; p < members[k].tapes.size(); ++p) {
                TerminalHistory& r = p == 0 ? part.state->terminal : part.state->other_output[p - 1];
                part.records.push_back({r.first(), r.size(), r.capacity(), nullptr});
                r = TerminalHistory(1);
            }
            BoardState& st = *part.state;
            s.own_bytes += sizeof(BoardState) + st.cpu.registers.size() + st.leds.kept() * sizeof(LedChange) +
                           part.records.size() * sizeof(Snapshot::Record);
            for (const auto& d : st.diagnostics) s.own_bytes += d.size() + sizeof(std::string);
            s.own_bytes += st.nuvek.block_heads_.size() / 8 + st.scheduler.queue_.size() * 4 * sizeof(void*) * 2;
            s.parts.push_back(std::move(part));
        }
        for (const auto& l : links) s.links.push_back(l());
        snaps.push_back(std::move(s));
        thin();
    }

    // The most bytes a port has sent since snapshot `s`.
    std::size_t output_since(const Snapshot& s) const {
        std::size_t most = 0;
        for (std::size_t k = 0; k < members.size(); ++k)
            for (std::size_t p = 0; p < members[k].tapes.size(); ++p)
                most = std::max(most, members[k].tapes[p].end() - s.parts[k].records[p].size);
        return most;
    }

    // Older snapshots go past the span; beyond the count, the one whose loss leaves the
    // smallest gap for its age goes, so that spacing grows with age.
    void thin() {
        const vtime t = now();
        while (snaps.size() > 1 && t - snaps[1].at > config.span) snaps.erase(snaps.begin());
        while (snaps.size() > 1 && output_since(snaps.front()) > config.max_output_since) snaps.erase(snaps.begin());
        while (snaps.size() > config.max_snapshots) {
            std::size_t best = 1;
            double best_score = 0;
            for (std::size_t i = 1; i + 1 < snaps.size(); ++i) {
                const double gap = static_cast<double>(snaps[i + 1].at - snaps[i - 1].at);
                const double age = static_cast<double>(std::max<vtime>(1, t - snaps[i].at));
                const double score = gap / age;
                if (i == 1 || score < best_score) {
                    best = i;
                    best_score = score;
                }
            }
            // A page shared only with the snapshot that goes is now the next one's own.
            if (best + 1 < snaps.size()) {
                Snapshot& next = snaps[best + 1];
                for (std::size_t k = 0; k < next.parts.size(); ++k) {
                    const auto& mine = next.parts[k].pages;
                    const auto& gone = snaps[best].parts[k].pages;
                    const auto& older = snaps[best - 1].parts[k].pages;
                    for (std::size_t p = 0; p < mine.size(); ++p)
                        if (mine[p] == gone[p] && older[p] != mine[p]) next.own_bytes += PAGE;
                }
            }
            snaps.erase(snaps.begin() + static_cast<std::ptrdiff_t>(best));
        }
        // The logs before the oldest snapshot are of no more use.
        const vtime oldest = snaps.front().at;
        const std::uint64_t oldest_seq = snaps.front().seq;
        inputs.erase(inputs.begin(), std::find_if(inputs.begin(), inputs.end(),
                                                  [&](const Logged& l) { return l.seq >= oldest_seq; }));
        cuts.erase(cuts.begin(),
                   std::find_if(cuts.begin(), cuts.end(), [&](const Cut& c) { return c.at > oldest; }));
        // Nor the records before what the oldest snapshot kept of them.
        for (std::size_t k = 0; k < members.size(); ++k)
            for (std::size_t p = 0; p < members[k].tapes.size(); ++p) {
                Tape& t = members[k].tapes[p];
                const std::size_t need = snaps.front().parts[k].records[p].first;
                while (t.base < need && !t.entries.empty()) {
                    t.entries.pop_front();
                    ++t.base;
                }
            }
    }

    void between_slices() {
        if (moving || board.retracing()) return;
        if (past) {
            if (!board.held()) catch_up();
            return;
        }
        sync_tapes();
        if (!snaps.empty() && now() < snaps.back().at + config.interval) return;
        if (!config.paced_by_host) {
            take_snapshot();
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (t0 < next_snapshot_host) return;
        take_snapshot();
        const auto t1 = std::chrono::steady_clock::now();
        next_snapshot_host = t1 + 20 * (t1 - t0);
    }

    void input_given(std::size_t member, const BoardInput& in) {
        if (moving) return;
        if (past) new_future();
        inputs.push_back({next_seq++, member, now(), in});
    }

    void cut(vtime at, bool by_end) {
        if (moving || past) return;
        if (!cuts.empty() && cuts.back().at == at) {
            cuts.back().by_end = cuts.back().by_end || by_end;
            return;
        }
        cuts.push_back({at, by_end});
    }

    // An input in the past: what came after this instant is dropped.
    void new_future() {
        const vtime t = now();
        inputs.erase(std::find_if(inputs.begin(), inputs.end(), [&](const Logged& l) { return l.seq >= replay_seq; }),
                     inputs.end());
        cuts.erase(std::find_if(cuts.begin(), cuts.end(), [&](const Cut& c) { return c.at >= t; }), cuts.end());
        // The run goes on from here, cut here.
        cuts.push_back({t, false});
        while (snaps.size() > 1 && snaps.back().at > t) snaps.pop_back();
        // What the ports sent after here is the dropped future's.
        for (Member& mb : members)
            for (unsigned p = 0; p < mb.tapes.size(); ++p) {
                Tape& tape = mb.tapes[p];
                const std::size_t keep = mb.board->line_output(p).size();
                while (tape.end() > keep && !tape.entries.empty()) tape.entries.pop_back();
            }
        const double dropped = board.time().to_seconds(present_at - t);
        past = false;
        char b[200];
        std::snprintf(b, sizeof b,
                      "history: an input in the past starts a new future at %.6f s; the %.6f s that followed it "
                      "are dropped",
                      board.time().to_seconds(t), dropped);
        say(b);
    }

    // ---- Moving ----------------------------------------------------------------------------

    void freeze_present() {
        if (past) return;
        sync_tapes();
        present_at = now();
        present_seq = next_seq;
        present_interrupts = board.interrupts_delivered();
        for (Member& mb : members) mb.present_at = mb.board->now();
    }

    // The last snapshot taken before `at`: one taken at `at` itself may be from after an
    // interrupt was taken there, and the instant is had before it.
    const Snapshot& snapshot_before(vtime at) const {
        std::size_t i = snaps.size();
        while (i > 1 && snaps[i - 1].at >= at) --i;
        return snaps[i - 1];
    }

    // The whole state a restore puts back, kept for each board from one restore to the next
    // (going back to the start restores every snapshot in turn): its memory (a MiB) and NUVEK's
    // index (half a MiB) are filled in place, and only with the pages and index that differ from
    // the last restore's, rather than allocated, cleared and copied whole each time.
    struct Restoring {
        BoardState state;
        std::vector<std::shared_ptr<const Page>> pages;   // what state's memory holds
        std::shared_ptr<const std::vector<std::int32_t>> sizes;
    };
    std::vector<Restoring> restorings;

    void restore(const Snapshot& s) {
        if (restorings.size() < members.size()) restorings.resize(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            const Snapshot::Part& part = s.parts[k];
            Member& mb = members[k];
            Restoring& kept_state = restorings[k];
            std::vector<std::uint8_t> memory = std::move(kept_state.state.cpu.memory);
            std::vector<std::int32_t> sizes = std::move(kept_state.state.nuvek.free_sizes_);
            kept_state.state = *part.state;   // the part's memory and index are empty: they are in its pages
            if (memory.size() != part.pages.size() * PAGE) {
                memory.assign(part.pages.size() * PAGE, 0);
                kept_state.pages.assign(part.pages.size(), nullptr);
            }
            for (std::size_t i = 0; i < part.pages.size(); ++i) {
                if (kept_state.pages[i] == part.pages[i]) continue;
                std::memcpy(memory.data() + i * PAGE, part.pages[i]->data(), PAGE);
                kept_state.pages[i] = part.pages[i];
            }
            if (kept_state.sizes != part.free_sizes) {
                sizes.assign(part.free_sizes->begin(), part.free_sizes->end());
                kept_state.sizes = part.free_sizes;
            }
            BoardState& state = kept_state.state;
            state.cpu.memory = std::move(memory);
            state.nuvek.free_sizes_ = std::move(sizes);
            for (unsigned p = 0; p < part.records.size(); ++p) {
                const Snapshot::Record& r = part.records[p];
                std::vector<TerminalByte> kept;
                if (r.own) {
                    kept = *r.own;
                } else {
                    const Tape& t = mb.tapes[p];
                    kept.assign(t.entries.begin() + static_cast<std::ptrdiff_t>(r.first - t.base),
                                t.entries.begin() + static_cast<std::ptrdiff_t>(r.size - t.base));
                }
                TerminalHistory& into = p == 0 ? state.terminal : state.other_output[p - 1];
                const std::size_t first = r.size - kept.size();
                into = TerminalHistory(r.capacity);
                into.assign(first, std::move(kept));
            }
            mb.board->restore_state(state);
            // Held boards stay held across a restore; the replay runs it.
            if (mb.board->held()) mb.board->resume();
        }
        for (const auto& put_back : s.links) put_back();
        replay_seq = s.seq;
        known_top = s.at;
    }

    // Brings a follower up to `to` along the run: never past an input of its own still to be
    // given (given at its own instant, before the first board goes on from where it was given).
    void follow(std::size_t k, vtime to) {
        Board& b = *members[k].board;
        const auto from = std::lower_bound(inputs.begin(), inputs.end(), replay_seq,
                                           [](const Logged& l, std::uint64_t seq) { return l.seq < seq; });
        for (auto l = from; l != inputs.end() && l->seq < present_seq_limit(); ++l)
            if (l->member == k) {
                to = std::min(to, l->input.at);
                break;
            }
        if (b.state() == RunState::Running && b.now() < to) b.retrace(to, to);
    }
    void follow_all() {
        if (!moving) return;
        if (no_follow_at) {
            if (*no_follow_at == now()) return;
            no_follow_at.reset();
        }
        for (std::size_t k = 1; k < members.size(); ++k) follow(k, now());
    }

    void apply(const Logged& l) {
        const BoardInput& in = l.input;
        if (l.member != 0) {
            follow(l.member, in.at);
            members[l.member].board->replay_input(in);
            return;
        }
        if (in.kind == BoardInput::Kind::Registers) {
            Cpu& cpu = board.cpu();
            for (std::size_t i = 0; i < std::size(SAVED_REGS) && 4 * i + 3 < in.bytes.size(); ++i) {
                const std::uint32_t v = in.bytes[4 * i] | in.bytes[4 * i + 1] << 8 | in.bytes[4 * i + 2] << 16 |
                                        static_cast<std::uint32_t>(in.bytes[4 * i + 3]) << 24;
                if (is_segment(SAVED_REGS[i])) cpu.set_reg16(SAVED_REGS[i], static_cast<std::uint16_t>(v));
                else cpu.set_reg32(SAVED_REGS[i], v);
            }
            return;
        }
        board.replay_input(in);
    }

    // A stop the run made on the way: a debugger's breakpoint or watchpoint, the monitor's breaks.
    struct Hit {
        vtime at;
        std::uint64_t ordinal;   // among the stops of this replay
        DebugStop why;
    };

    // Runs the recorded run forward from where the board is to `target`, giving the logged
    // inputs and cutting where it was cut. With `stop_at`, ends at the first stop that it
    // accepts; every stop is told to `hits`. Returns true when it stopped so.
    bool replay(vtime target, const std::function<bool(const Hit&)>* stop_at, std::vector<Hit>* hits,
                const ProbeSink* scan) {
        std::uint64_t ordinal = 0;
        auto next_input = [&]() -> const Logged* {
            for (const Logged& l : inputs)
                if (l.seq >= replay_seq && l.seq < present_seq_limit()) return &l;
            return nullptr;
        };
        for (;;) {
            // What was given here, before the next instruction.
            for (const Logged* l = next_input(); l && l->first_at <= now(); l = next_input()) {
                replay_seq = l->seq + 1;
                apply(*l);
                known_top = now();
            }
            if (now() >= target || board.state() != RunState::Running) return false;
            vtime to = target;
            if (const Logged* l = next_input(); l && l->first_at < to) to = l->first_at;
            const auto after = [](vtime t, const Cut& x) { return t < x.at; };
            if (std::binary_search(cuts.begin(), cuts.end(), Cut{now(), false},
                                   [](const Cut& x, const Cut& y) { return x.at < y.at; }))
                known_top = now();
            auto c = std::upper_bound(cuts.begin(), cuts.end(), now(), after);
            if (c != cuts.end() && c->at < to) to = c->at;
            // The run's slices here were planned up to the end its caller gave.
            while (c != cuts.end() && !c->by_end) ++c;
            if (known_top == now()) no_follow_at.reset();
            else no_follow_at = now();
            board.retrace(to, c == cuts.end() ? VTIME_NEVER : c->at, scan);
            if (board.held()) {
                const DebugStop why = board.hold_reason();
                if (why.why != DebugStop::Why::Step && why.why != DebugStop::Why::History) {
                    Hit h{now(), ordinal++, why};
                    if (hits) hits->push_back(h);
                    if (stop_at && (*stop_at)(h)) return true;
                }
                board.resume();
            }
        }
    }
    std::uint64_t present_seq_limit() const { return past ? present_seq : next_seq; }

    void hold_here(DebugStop why) {
        if (board.held()) board.resume();
        board.hold(why);
    }

    struct Moving {
        Impl& m;
        explicit Moving(Impl& i) : m(i) { m.moving = true; }
        ~Moving() { m.moving = false; }
    };

    // Puts the board at `to` from the last snapshot before it, held.
    void reach(HistoryPoint to, DebugStop why) {
        restore(snapshot_before(to.at));
        replay(to.at, nullptr, nullptr, nullptr);
        if (to.after_interrupt && !step_logged_at(to.at)) board.take_pending_interrupt();
        past = to.at < present_at || (to.at == present_at && replay_seq < present_seq);
        hold_here(why);
    }

    bool step_logged_at(vtime at) const {
        for (const Logged& l : inputs)
            if (l.input.at == at && l.input.kind == BoardInput::Kind::Step && l.seq < present_seq_limit()) return true;
        return false;
    }

    // Stops at the first breakpoint or watchpoint on the way (true), or at the present.
    bool catch_up() {
        Moving mv(*this);
        const std::function<bool(const Hit&)> any = [](const Hit&) { return true; };
        if (replay(present_at, &any, nullptr, nullptr)) {
            // A stop on the way, told to the debugger as the stop it is.
            hold_here(board.hold_reason());
            return true;
        }
        at_present();
        return false;
    }
    // Reached the present's instant: the interrupt it had taken there is taken again.
    void at_present() {
        if (now() == present_at && board.interrupts_delivered() < present_interrupts) board.take_pending_interrupt();
        // The followers where the present had them (brought up after the first board's last slice).
        if (now() == present_at)
            for (std::size_t k = 1; k < members.size(); ++k) {
                Board& b = *members[k].board;
                if (b.state() == RunState::Running && b.now() < members[k].present_at)
                    b.retrace(members[k].present_at, members[k].present_at);
            }
        past = false;
    }

    void check_point(vtime at) const {
        if (at < snaps.front().at || at > present_at) {
            char b[160];
            std::snprintf(b, sizeof b, "the history holds %.6f s to %.6f s of virtual time",
                          board.time().to_seconds(snaps.front().at), board.time().to_seconds(present_at));
            throw std::out_of_range(b);
        }
    }
};

BoardHistory::BoardHistory(Board& board, HistoryConfig config) : impl_(std::make_shared<Impl>(board, config)) {
    std::weak_ptr<Impl> weak = impl_;
    board.on_run([weak] {
        if (auto m = weak.lock()) m->between_slices();
    });
    board.on_input([weak](const BoardInput& in) {
        if (auto m = weak.lock()) m->input_given(0, in);
    });
    board.on_cut([weak](vtime at, bool sampled) {
        if (auto m = weak.lock()) m->cut(at, sampled);
    });
    impl_->take_snapshot();
}
BoardHistory::~BoardHistory() = default;

void BoardHistory::follow(Board& other, std::function<std::function<void()>()> link) {
    Impl& m = *impl_;
    if (&other == &m.board) throw std::invalid_argument("a board cannot follow itself");
    for (const Impl::Member& mb : m.members)
        if (mb.board == &other) throw std::invalid_argument("the board follows already");
    const std::size_t k = m.members.size();
    m.add_member(other);
    if (link) m.links.push_back(std::move(link));
    std::weak_ptr<Impl> weak = impl_;
    other.on_input([weak, k](const BoardInput& in) {
        if (auto mm = weak.lock()) mm->input_given(k, in);
    });
    if (k == 1)
        m.board.on_retrace_run([weak] {
            if (auto mm = weak.lock()) mm->follow_all();
        });
    // The history starts again from here, with both boards in its snapshots.
    m.snaps.clear();
    m.inputs.clear();
    m.cuts.clear();
    m.past = false;
    m.take_snapshot();
}

std::function<bool()> BoardHistory::past_flag() const {
    std::weak_ptr<Impl> weak = impl_;
    return [weak] {
        const auto m = weak.lock();
        return m && m->past;
    };
}

void BoardHistory::on_notice(std::function<void(const std::string&)> fn) { impl_->notices.push_back(std::move(fn)); }
const HistoryConfig& BoardHistory::config() const { return impl_->config; }
vtime BoardHistory::start() const { return impl_->snaps.front().at; }
vtime BoardHistory::present() const { return impl_->past ? impl_->present_at : impl_->now(); }
bool BoardHistory::in_past() const { return impl_->past; }

void BoardHistory::go_to(HistoryPoint to) {
    Impl& m = *impl_;
    m.freeze_present();
    m.check_point(to.at);
    Impl::Moving mv(m);
    DebugStop why;
    why.why = DebugStop::Why::History;
    m.reach(to, why);
}

bool BoardHistory::step_back() {
    Impl& m = *impl_;
    m.freeze_present();
    Impl::Moving mv(m);
    const vtime t = m.now();
    const std::uint64_t delivered = m.board.interrupts_delivered();
    DebugStop why;
    why.why = DebugStop::Why::History;
    // At a handler just entered: back to before the interrupt was taken.
    m.reach({t, false}, why);
    if (m.board.interrupts_delivered() < delivered) return true;
    if (t <= m.snaps.front().at) return false;
    m.reach({t - 1, true}, why);
    return true;
}

bool BoardHistory::continue_back() {
    Impl& m = *impl_;
    m.freeze_present();
    Impl::Moving mv(m);
    const vtime t = m.now();
    // The last stop before t, searched from the snapshot before t back to the oldest.
    std::size_t k = m.snaps.size();
    while (k > 1 && m.snaps[k - 1].at >= t) --k;
    vtime upto = t;
    for (;;) {
        const Impl::Snapshot& s = m.snaps[k - 1];
        std::vector<Impl::Hit> hits;
        m.restore(s);
        m.replay(upto, nullptr, &hits, nullptr);
        // A watchpoint stops after its instruction: the instant before it is where it lands.
        const Impl::Hit* last = nullptr;
        for (const Impl::Hit& h : hits) {
            const vtime land = h.why.why == DebugStop::Why::Watchpoint ? h.at - 1 : h.at;
            if (land < t) last = &h;
        }
        if (last) {
            const Impl::Hit hit = *last;
            m.restore(s);
            if (hit.why.why == DebugStop::Why::Watchpoint) {
                m.replay(hit.at - 1, nullptr, nullptr, nullptr);
            } else {
                const std::function<bool(const Impl::Hit&)> nth = [&](const Impl::Hit& h) {
                    return h.ordinal == hit.ordinal;
                };
                m.replay(hit.at, &nth, nullptr, nullptr);
            }
            m.past = true;
            m.hold_here(hit.why);
            return true;
        }
        if (k == 1) break;
        upto = s.at;
        --k;
    }
    DebugStop why;
    why.why = DebugStop::Why::History;
    m.reach({m.snaps.front().at, false}, why);
    return false;
}

bool BoardHistory::back_to_event(const std::function<bool(const ProbeEvent&)>& match, bool before_instruction) {
    Impl& m = *impl_;
    m.freeze_present();
    Impl::Moving mv(m);
    const vtime t = m.now();
    const bool was_past = m.past;
    std::size_t k = m.snaps.size();
    while (k > 1 && m.snaps[k - 1].at >= t) --k;
    vtime upto = t;
    std::optional<vtime> found;
    const ProbeSink scan = [&](const ProbeEvent& e) {
        if (e.when < t && match(e)) found = e.when;
    };
    for (;;) {
        const Impl::Snapshot& s = m.snaps[k - 1];
        m.restore(s);
        m.replay(upto, nullptr, nullptr, &scan);
        if (found) break;
        if (k == 1) break;
        upto = s.at;
        --k;
    }
    DebugStop why;
    why.why = DebugStop::Why::History;
    if (!found) {
        // Nothing: back where it was.
        m.reach({t, false}, why);
        m.past = was_past && t < m.present_at;
        return false;
    }
    const vtime at = before_instruction && *found > m.snaps.front().at ? *found - 1 : *found;
    m.reach({at, false}, why);
    return true;
}

void BoardHistory::step_forward() {
    Impl& m = *impl_;
    if (!m.past) return;
    Impl::Moving mv(m);
    if (m.board.held()) m.board.resume();
    m.replay(m.now() + 1, nullptr, nullptr, nullptr);
    m.past = m.now() < m.present_at || m.replay_seq < m.present_seq;
    if (!m.past) m.at_present();
    DebugStop why;
    why.why = DebugStop::Why::History;
    m.hold_here(why);
}

void BoardHistory::to_present() {
    Impl& m = *impl_;
    if (!m.past) return;
    Impl::Moving mv(m);
    if (m.board.held()) m.board.resume();
    m.replay(m.present_at, nullptr, nullptr, nullptr);
    m.at_present();
    DebugStop why;
    why.why = DebugStop::Why::History;
    m.hold_here(why);
}

bool BoardHistory::catch_up() {
    Impl& m = *impl_;
    if (!m.past) return false;
    if (m.board.held()) m.board.resume();
    return m.catch_up();
}

void BoardHistory::registers_written() {
    Impl& m = *impl_;
    BoardInput in;
    in.kind = BoardInput::Kind::Registers;
    in.at = in.when = m.now();
    const Cpu& cpu = m.board.cpu();
    for (Reg r : SAVED_REGS) {
        const std::uint32_t v = cpu.reg32(r);
        for (int b = 0; b < 4; ++b) in.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    m.input_given(0, in);
}

std::size_t BoardHistory::memory_bytes() const {
    std::size_t n = 0;
    for (const auto& s : impl_->snaps)
        for (const auto& p : s.parts) {
            n += p.pages.size() * sizeof(void*) * 2;
            for (const auto& r : p.records)
                if (r.own) n += r.own->size() * sizeof(TerminalByte);
        }
    for (const auto& s : impl_->snaps) n += s.own_bytes;
    for (const auto& mb : impl_->members)
        for (const auto& t : mb.tapes) n += t.entries.size() * sizeof(TerminalByte);
    for (const auto& l : impl_->inputs) n += sizeof(l) + l.input.bytes.size();
    n += impl_->cuts.size() * sizeof(Impl::Cut);
    return n;
}
std::size_t BoardHistory::snapshots() const { return impl_->snaps.size(); }

double parse_history_seconds(const std::string& text) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        throw std::invalid_argument("--history " + text + ": not a span of time (60s, 2.5s, 500ms, 2m)");
    }
    const std::string unit = text.substr(used);
    double scale = 0;
    if (unit == "s" || unit.empty()) scale = 1;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "m" || unit == "min") scale = 60;
    else throw std::invalid_argument("--history " + text + ": unknown unit '" + unit + "' (s, ms or m)");
    v *= scale;
    if (!(v > 0) || !std::isfinite(v) || v > 24 * 3600)
        throw std::invalid_argument("--history " + text + ": the span must be above 0 and at most a day");
    return v;
}

}  // namespace exboard
