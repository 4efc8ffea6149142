#include "board/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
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

    struct Snapshot {
        vtime at = 0;
        std::uint64_t seq = 0;                          // inputs logged before it was taken
        std::shared_ptr<BoardState> state;              // memory left empty: in `pages`
        std::vector<std::shared_ptr<const Page>> pages;
        // NUVEK's index of free sizes (half a MiB), shared while it stays the same.
        std::shared_ptr<const std::vector<std::int32_t>> free_sizes;
        std::size_t own_bytes = 0;
    };
    std::vector<Snapshot> snaps;
    struct Logged {
        std::uint64_t seq;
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

    Impl(Board& b, HistoryConfig c) : board(b), config(c) {
        if (config.interval == 0) config.interval = std::max<vtime>(1, board.time().cpu_ips / 10);
        if (config.max_snapshots < 4) config.max_snapshots = 4;
    }

    void say(const std::string& line) {
        for (auto& n : notices) n(line);
    }

    vtime now() const { return board.now(); }

    // ---- Recording -------------------------------------------------------------------------

    void take_snapshot() {
        Snapshot s;
        s.at = now();
        s.seq = next_seq;
        s.state = std::make_shared<BoardState>(board.save_state());
        std::vector<std::uint8_t>& mem = s.state->cpu.memory;
        const std::size_t n = mem.size() / PAGE;
        s.pages.resize(n);
        const Snapshot* prev = snaps.empty() ? nullptr : &snaps.back();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = mem.data() + i * PAGE;
            if (prev && i < prev->pages.size() && std::memcmp(prev->pages[i]->data(), p, PAGE) == 0) {
                s.pages[i] = prev->pages[i];
            } else {
                s.pages[i] = std::make_shared<const Page>(p, p + PAGE);
                s.own_bytes += PAGE;
            }
        }
        std::vector<std::uint8_t>().swap(mem);
        std::vector<std::int32_t>& sizes = s.state->nuvek.free_sizes_;
        if (prev && *prev->free_sizes == sizes) {
            s.free_sizes = prev->free_sizes;
        } else {
            s.free_sizes = std::make_shared<const std::vector<std::int32_t>>(sizes);
            s.own_bytes += sizes.size() * sizeof(std::int32_t);
        }
        std::vector<std::int32_t>().swap(sizes);
        s.own_bytes += sizeof(BoardState) + s.state->cpu.registers.size() +
                       s.state->terminal.kept() * sizeof(TerminalByte) + s.state->leds.kept() * sizeof(LedChange);
        for (const auto& d : s.state->diagnostics) s.own_bytes += d.size() + sizeof(std::string);
        s.own_bytes += s.state->nuvek.block_heads_.size() / 8 +
                       s.state->scheduler.queue_.size() * 4 * sizeof(void*) * 2;
        snaps.push_back(std::move(s));
        thin();
    }

    // Older snapshots go past the span; beyond the count, the one whose loss leaves the
    // smallest gap for its age goes, so that spacing grows with age.
    void thin() {
        const vtime t = now();
        while (snaps.size() > 1 && t - snaps[1].at > config.span) snaps.erase(snaps.begin());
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
                for (std::size_t p = 0; p < next.pages.size(); ++p)
                    if (next.pages[p] == snaps[best].pages[p] && snaps[best - 1].pages[p] != next.pages[p])
                        next.own_bytes += PAGE;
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
    }

    void between_slices() {
        if (moving || board.retracing()) return;
        if (past) {
            if (!board.held()) catch_up();
            return;
        }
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

    void input_given(const BoardInput& in) {
        if (moving) return;
        if (past) new_future();
        inputs.push_back({next_seq++, in});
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
        present_at = now();
        present_seq = next_seq;
        present_interrupts = board.interrupts_delivered();
    }

    // The last snapshot taken before `at`: one taken at `at` itself may be from after an
    // interrupt was taken there, and the instant is had before it.
    const Snapshot& snapshot_before(vtime at) const {
        std::size_t i = snaps.size();
        while (i > 1 && snaps[i - 1].at >= at) --i;
        return snaps[i - 1];
    }

    // The whole state a restore puts back, kept from one restore to the next (going back to
    // the start restores every snapshot in turn): its memory (a MiB) and NUVEK's index (half a
    // MiB) are filled in place, and only with the pages and index that differ from the last
    // restore's, rather than allocated, cleared and copied whole each time.
    BoardState restoring;
    std::vector<std::shared_ptr<const Page>> restored_pages;   // what restoring's memory holds
    std::shared_ptr<const std::vector<std::int32_t>> restored_sizes;

    void restore(const Snapshot& s) {
        std::vector<std::uint8_t> memory = std::move(restoring.cpu.memory);
        std::vector<std::int32_t> sizes = std::move(restoring.nuvek.free_sizes_);
        restoring = *s.state;   // the snapshot's memory and index are empty: they are in its pages
        if (memory.size() != s.pages.size() * PAGE) {
            memory.assign(s.pages.size() * PAGE, 0);
            restored_pages.assign(s.pages.size(), nullptr);
        }
        for (std::size_t i = 0; i < s.pages.size(); ++i) {
            if (restored_pages[i] == s.pages[i]) continue;
            std::memcpy(memory.data() + i * PAGE, s.pages[i]->data(), PAGE);
            restored_pages[i] = s.pages[i];
        }
        if (restored_sizes != s.free_sizes) {
            sizes.assign(s.free_sizes->begin(), s.free_sizes->end());
            restored_sizes = s.free_sizes;
        }
        restoring.cpu.memory = std::move(memory);
        restoring.nuvek.free_sizes_ = std::move(sizes);
        board.restore_state(restoring);
        replay_seq = s.seq;
        // Held boards stay held across a restore; the replay runs it.
        if (board.held()) board.resume();
    }

    void apply(const BoardInput& in) {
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
            for (const Logged* l = next_input(); l && l->input.at <= now(); l = next_input()) {
                replay_seq = l->seq + 1;
                apply(l->input);
            }
            if (now() >= target || board.state() != RunState::Running) return false;
            vtime to = target;
            if (const Logged* l = next_input(); l && l->input.at < to) to = l->input.at;
            auto c = std::upper_bound(cuts.begin(), cuts.end(), now(), [](vtime t, const Cut& x) { return t < x.at; });
            if (c != cuts.end() && c->at < to) to = c->at;
            // The run's slices here were planned up to the end its caller gave.
            while (c != cuts.end() && !c->by_end) ++c;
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
        if (auto m = weak.lock()) m->input_given(in);
    });
    board.on_cut([weak](vtime at, bool sampled) {
        if (auto m = weak.lock()) m->cut(at, sampled);
    });
    impl_->take_snapshot();
}
BoardHistory::~BoardHistory() = default;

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
    m.input_given(in);
}

std::size_t BoardHistory::memory_bytes() const {
    std::size_t n = 0;
    for (const auto& s : impl_->snaps) n += s.own_bytes + s.pages.size() * sizeof(void*) * 2;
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
