// The real EXAM.COM under hostile timing: CPU slices cut at random instructions, timer ticks
// jittered, keys typed at random moments (printable, control bytes, 0x80-0xFF, bursts longer
// than the receive buffer within one pause), for many virtual minutes and several fixed seeds.
//
// What must hold, seed after seed:
//   - the program never faults and never writes outside its own data, buffers and stack;
//   - every typed byte is accounted for, exactly: echoed (and sent back when its line ended),
//     dropped by a rule of the experiment, lost to overrun as the UART counted it, dropped with
//     the program's full-buffer count, or left where nobody reads it any more;
//   - the terminal receives exactly what a model of the experiments' rules predicts;
//   - the LED toggles as often as the rules say, and the vectors are back at the end.
//
// The model is independent of the program: it sees only what a logic analyser on the board
// would. The UART's receiver is modelled from the frames that arrive and the reads of RBR;
// a read right after the CPU took IRQ4 is the handler's (handlers run with IF clear and read
// RBR first), any other is the main flow's. The batches of the interrupt experiments come
// from the writes of rx_count: the take's clear closes a batch, which holds what the handler
// stored since the previous clear, as the rules say it must. The console service's buffer is
// modelled from its handler's reads and the DOS console reads.
//
// EXAM_COM_UNDER_TEST (and EXAM_ELF_UNDER_TEST, else the .elf beside it) runs the same test
// against another build of the program, such as the fault-injection builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/tick_wire.h"
#include "board/board.h"
#include "machine/cpu.h"
#include "board/symbols.h"
#include "checks/checks.h"
#include "text/charset.h"

namespace exboard {
namespace {

// ---- The program under test -----------------------------------------------------------------

std::string com_under_test() {
    const char* p = std::getenv("EXAM_COM_UNDER_TEST");
    return (p && *p) ? p : EXAM_COM_PATH;
}

std::string elf_under_test() {
    if (const char* p = std::getenv("EXAM_ELF_UNDER_TEST"); p && *p) return p;
    const char* com = std::getenv("EXAM_COM_UNDER_TEST");
    if (!com || !*com) return EXAM_ELF_PATH;
    std::string s = com;
    std::size_t dot = s.rfind('.');
    return (dot == std::string::npos ? s : s.substr(0, dot)) + ".elf";
}

// ---- Texts ---------------------------------------------------------------------------------------

std::string euc_kr(const std::string& utf8) {
    const EncodedText e = encode_euckr(utf8);
    if (e.rejected) throw std::runtime_error("no EUC-KR for: " + utf8 + " (" + describe(*e.rejected) + ")");
    return e.bytes;
}

// A text as console output puts it on the line: EUC-KR, each LF as CR LF. The byte count of
// the stored text is checked, so a mistyped literal fails here and not as a wrong echo.
std::string console_text(const std::string& utf8, std::size_t stored_bytes) {
    std::string euc = euc_kr(utf8);
    if (euc.size() != stored_bytes)
        throw std::logic_error("text is " + std::to_string(euc.size()) + " bytes, not " +
                               std::to_string(stored_bytes) + ": " + utf8);
    std::string out;
    for (char c : euc) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

struct Texts {
    std::string special, exam2, exam2a, exam1, exam1a, farewell;
    Texts() {
        const std::string quit = console_text("\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\n", 50);
        const std::string capital = console_text("\n키보드를 누르면 누른 문자가 대문자로 표시됩니다.", 49);
        const std::string led = console_text("\n키보드를 누를때마다 보드의 LED가 켜지고 꺼집니다.", 50);
        special = console_text("\n\nExamSpecial ----- NUVEK를 사용, 볼랜드-C의 kbhit() 함수 사용.", 63) +
                  console_text("\n문자는 그대로 표시하며 숫자를 치면 5를 더한 숫자가 표시됩니다.", 63) + quit;
        exam2 = console_text("\n\nExam2 ----- Interrupt 를 사용합니다.", 38) + capital + led + quit;
        exam2a = console_text("\n\nExam2_A ----- Interrupt 를 사용합니다.", 40) +
                 console_text("\n키보드를 누르면 누른 문자가 모두 대문자로 표시되며 ", 52) +
                 console_text("\n엔터를 누르면 엔터를 누르기 이전까지의 문자열이 표시됩니다.\n", 61) + quit;
        exam1 = console_text("\n\nExam1 ----- Polling 을 사용합니다.", 36) + capital + led + quit;
        exam1a = console_text("\n\nExam1_A ----- Polling 을 사용합니다.", 38) +
                 console_text("\n키보드를 누르면 누른 문자의 다음 문자가 표시됩니다.", 52) + led +
                 console_text("\n엔터키를 누르면 여태까지 입력한 문자열을 모두 출력합니다..", 59) + quit;
        farewell = console_text("\n감사합니다.", 12);
    }
};

const Texts& texts() {
    static const Texts t;
    return t;
}

// Bytes as C escapes, for messages.
std::string visible(const std::string& s) {
    std::string out;
    char b[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') out.push_back(static_cast<char>(c));
        else { std::snprintf(b, sizeof b, "\\x%02X", c); out += b; }
    }
    return out;
}

// Where two streams part, with some context on both sides.
std::string first_difference(const std::string& expected, const std::string& actual) {
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    if (i == expected.size() && i == actual.size()) return "";
    const std::size_t from = i > 40 ? i - 40 : 0;
    std::ostringstream m;
    m << "streams part at byte " << i << " (expected " << expected.size() << " bytes, got " << actual.size()
      << ")\n  common:   ..." << visible(expected.substr(from, i - from))
      << "\n  expected: " << visible(expected.substr(i, 60)) << "\n  actual:   " << visible(actual.substr(i, 60));
    return m.str();
}

// ---- What became of each typed byte -------------------------------------------------------------

enum class Fate : std::uint8_t {
    Unaccounted,
    Echoed,           // handled by the experiment and echoed
    EndedLine,        // the end-of-line byte: not echoed, the line went out
    LineLimit,        // came with a full line held: ended it and was lost
    QuitKey,          // ended its experiment
    AfterQuit,        // later in the quit key's batch: dropped
    AfterEndedLine,   // Exam2_A: later in a batch than the byte that ended a line: dropped
    SetUpDiscard,     // read and thrown away by the serial set-up
    ClearedAtStart,   // in rx_buf when an interrupt experiment cleared the count on entry
    LeftInBuffer,     // stored by the handler after the last take of the run
    BufferFull,       // came while rx_buf was full: counted in rx_dropped
    ConsoleRingFull,  // came while the console service's buffer was full
    ConsoleUnread,    // in the console service's buffer, never read (no console experiment ran)
    Overrun,          // overwritten in the receiver before anything read it
    LeftInReceiver,   // still waiting in the receiver when the run ended
    AfterExit,        // still on the line when the program had ended
    Count
};

const char* fate_name(Fate f) {
    switch (f) {
        case Fate::Unaccounted: return "unaccounted";
        case Fate::Echoed: return "echoed";
        case Fate::EndedLine: return "ended a line";
        case Fate::LineLimit: return "lost at the line limit";
        case Fate::QuitKey: return "quit key";
        case Fate::AfterQuit: return "dropped after a quit key";
        case Fate::AfterEndedLine: return "dropped after an ended line";
        case Fate::SetUpDiscard: return "discarded by the serial set-up";
        case Fate::ClearedAtStart: return "cleared when an experiment began";
        case Fate::LeftInBuffer: return "left in rx_buf at the end";
        case Fate::BufferFull: return "dropped, rx_buf full (rx_dropped)";
        case Fate::ConsoleRingFull: return "dropped, console buffer full";
        case Fate::ConsoleUnread: return "in the console buffer, never read";
        case Fate::Overrun: return "lost to overrun (UART count)";
        case Fate::LeftInReceiver: return "left in the receiver";
        case Fate::AfterExit: return "on the line when the program ended";
        case Fate::Count: break;
    }
    return "?";
}

enum class Phase { Idle, ExamSpecial, Exam2, Exam2A, Exam1, Exam1A, Ending };

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::Idle: return "start";
        case Phase::ExamSpecial: return "ExamSpecial";
        case Phase::Exam2: return "Exam2";
        case Phase::Exam2A: return "Exam2_A";
        case Phase::Exam1: return "Exam1";
        case Phase::Exam1A: return "Exam1_A";
        case Phase::Ending: return "end of run";
    }
    return "?";
}

// A byte as some reader got it from RBR: a typed byte, or (typed < 0) a second read of the
// byte already taken, which is what a read finds when no new byte has come.
struct Item {
    int typed;
    std::uint8_t byte;
};

constexpr std::uint8_t LF = 0x0A, CR = 0x0D, QUIT = 'q';
constexpr std::size_t RX_BUF_SIZE = 101, LINE_MAX = 70, CONSOLE_RING_CAPACITY = 255;
constexpr std::uint16_t RBR_PORT = 0x3F8, LCR_PORT = 0x3FB;
constexpr std::uint8_t LCR_DLAB = 0x80, SIO_VECTOR = 0x0C, TICK_VECTOR = 0x1C;

std::uint8_t upper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 0x20) : c; }

// ---- The model ------------------------------------------------------------------------------------

class Model {
public:
    explicit Model(Board& board) : b_(board) {
        const SymbolTable* syms = b_.symbols();
        if (!syms) throw std::runtime_error("the program's symbols are needed");
        auto range_of = [&](const char* name) {
            auto s = syms->find(name);
            if (!s) throw std::runtime_error(std::string("the program has no symbol ") + name);
            return std::pair<std::uint32_t, std::uint32_t>{s->address, s->address + s->size};
        };
        take_fn_ = range_of("sio_take_received");
        isr_fn_ = range_of("sio_rx_isr_body");
        exam2_fn_ = range_of("run_exam2");
        exam2a_fn_ = range_of("run_exam2a");
        program_isr_ = {b_.psp_segment(), b_.global_offset("sio_rx_isr")};
        vector_0c_ = b_.vector(SIO_VECTOR);
        const std::uint32_t rx_count = real_linear(b_.psp_segment(), b_.global_offset("rx_count"));
        b_.add_probe([this](const ProbeEvent& e) { on_event(e); });
        b_.cpu().watch_writes(rx_count, rx_count + 2, [this](std::uint32_t, unsigned) { on_rx_count_write(); });
        rx_dropped_at_start_ = b_.read_global("rx_dropped", 2);
        overruns_at_start_ = b_.overrun_count();
    }

    // ---- The driver's side
    void typed(const std::string& bytes) {
        for (char c : bytes) {
            typed_.push_back(static_cast<std::uint8_t>(c));
            fates_.push_back(Fate::Unaccounted);
            sent_back_.push_back(false);
        }
    }
    // The polling experiments are entered by call, with no event to mark them.
    void begin_polling(Phase p) {
        phase_ = p;
        line_.clear();
        quit_ = false;
        expect_console(p == Phase::Exam1 ? texts().exam1 : texts().exam1a);
    }
    void expect_banner_of_sequence() { expect_console(texts().special); }

    Phase phase() const { return phase_; }
    bool quit() const { return quit_; }
    bool console_ring_empty() const { return ring_.empty(); }
    bool rx_buf_empty() const { return rx_buf_.empty(); }
    std::size_t typed_count() const { return typed_.size(); }
    std::size_t arrived() const { return arrived_; }
    vtime take_after_tick() const { return take_after_tick_; }
    // When the serial set-ups read RBR to throw a byte away.
    const std::vector<vtime>& setup_reads() const { return setup_reads_; }

    // Everything that is left over when the run is over goes where it stays.
    void finish() {
        for (const Item& it : rx_buf_) settle(it, Fate::LeftInBuffer);
        rx_buf_.clear();
        for (const Item& it : ring_) settle(it, Fate::ConsoleUnread);
        ring_.clear();
        if (rbr_full_) settle(Item{rbr_item_, 0}, Fate::LeftInReceiver);
        rbr_full_ = false;
        if (b_.state() == RunState::Exited)
            for (std::size_t i = arrived_; i < fates_.size(); ++i) fates_[i] = Fate::AfterExit;
        for (std::size_t i = 0; i < fates_.size(); ++i)
            if (fates_[i] == Fate::Unaccounted)
                error("typed byte " + std::to_string(i) + " (" + visible(std::string(1, static_cast<char>(typed_[i]))) +
                      ") has no fate" + (i >= arrived_ ? " (it never arrived)" : ""));
    }

    // ---- Results
    const std::vector<std::string>& errors() const { return errors_; }
    const std::string& expected_all() const { return expected_all_; }
    const std::string& expected_console() const { return expected_console_; }
    const std::string& expected_program() const { return expected_program_; }
    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t overruns_at_start() const { return overruns_at_start_; }
    std::uint64_t buffer_full() const { return buffer_full_; }
    std::uint32_t rx_dropped_at_start() const { return rx_dropped_at_start_; }
    std::uint64_t expected_toggles() const { return expected_toggles_; }
    std::uint64_t toggles() const { return toggles_; }
    std::uint64_t rereads() const { return rereads_; }
    std::uint64_t rereads_handled() const { return rereads_handled_; }
    std::uint64_t batches() const { return batches_; }
    std::uint64_t largest_batch() const { return largest_batch_; }
    std::uint64_t sent_back() const { return std::count(sent_back_.begin(), sent_back_.end(), true); }
    std::vector<std::uint64_t> fate_counts() const {
        std::vector<std::uint64_t> n(static_cast<std::size_t>(Fate::Count), 0);
        for (Fate f : fates_) ++n[static_cast<std::size_t>(f)];
        return n;
    }

private:
    void error(const std::string& what) {
        if (errors_.size() < 20)
            errors_.push_back("at " + std::to_string(b_.now()) + " in " + phase_name(phase_) + ": " + what);
    }
    void settle(const Item& it, Fate f) {
        if (it.typed < 0) return;
        Fate& slot = fates_[static_cast<std::size_t>(it.typed)];
        if (slot != Fate::Unaccounted)
            error("typed byte " + std::to_string(it.typed) + " given a second fate: " + fate_name(f) + " after " +
                  fate_name(slot));
        slot = f;
    }
    void expect_console(const std::string& bytes) {
        expected_console_ += bytes;
        expected_all_ += bytes;
    }
    void expect_program(const std::string& bytes) {
        expected_program_ += bytes;
        expected_all_ += bytes;
    }
    // One "%c" of the console output.
    void echo(std::uint8_t c) { expect_console(c == LF ? std::string("\r\n") : std::string(1, static_cast<char>(c))); }
    // A line held by Exam2_A or Exam1_A sent with sio_tx_line: up to its first CR, then CR LF.
    void send_line() {
        std::string out;
        for (const Item& it : line_) {
            if (it.byte == CR) break;
            out.push_back(static_cast<char>(it.byte));
            if (it.typed >= 0) sent_back_[static_cast<std::size_t>(it.typed)] = true;
        }
        expect_program(out + "\r\n");
    }
    void handled(const Item& it, Fate f) {
        if (it.typed < 0) ++rereads_handled_;
        settle(it, f);
    }

    // ---- The experiments' rules
    void exam_special_key(const Item& it) {
        if (phase_ != Phase::ExamSpecial || quit_) {
            error("a console read outside ExamSpecial's loop");
            return;
        }
        std::uint8_t c = it.byte;
        if (c == QUIT && line_.empty()) {
            handled(it, Fate::QuitKey);
            quit_ = true;
            expect_console(texts().exam2);
            return;
        }
        if (c == LF || line_.size() >= LINE_MAX) {
            // The line is printed with "%s": up to the first NUL; its LF goes out as CR LF.
            std::string out;
            for (const Item& h : line_) {
                if (h.byte == 0) break;
                out.push_back(static_cast<char>(h.byte));
            }
            if (std::none_of(line_.begin(), line_.end(), [](const Item& h) { return h.byte == 0; })) out += "\r\n";
            expect_console(out);
            line_.clear();
            handled(it, c == LF ? Fate::EndedLine : Fate::LineLimit);
            return;
        }
        if (c >= '0' && c <= '9') c = static_cast<std::uint8_t>(c + 5);
        line_.push_back(Item{it.typed, c});
        echo(c);
        handled(it, Fate::Echoed);
    }

    void exam2_batch(const std::vector<Item>& batch) {
        if (quit_) {
            if (!batch.empty()) error("Exam2 took a batch after its quit key");
            for (const Item& it : batch) settle(it, Fate::AfterQuit);
            return;
        }
        if (batch.empty()) return;
        std::size_t i = 0;
        for (; i < batch.size(); ++i) {
            if (batch[i].byte == QUIT) {
                handled(batch[i], Fate::QuitKey);
                quit_ = true;
                ++i;
                break;
            }
            echo(upper(batch[i].byte));
            handled(batch[i], Fate::Echoed);
        }
        for (; i < batch.size(); ++i) handled(batch[i], Fate::AfterQuit);
        ++expected_toggles_;
        if (quit_) expect_console(texts().exam2a);
    }

    void exam2a_batch(const std::vector<Item>& batch) {
        if (quit_) {
            if (!batch.empty()) error("Exam2_A took a batch after its quit key");
            for (const Item& it : batch) settle(it, Fate::AfterQuit);
            return;
        }
        std::size_t i = 0;
        for (; i < batch.size(); ++i) {
            const Item& it = batch[i];
            if (it.byte == QUIT && line_.empty()) {
                handled(it, Fate::QuitKey);
                quit_ = true;
                for (++i; i < batch.size(); ++i) handled(batch[i], Fate::AfterQuit);
                expect_console(texts().farewell);
                return;
            }
            if (it.byte == CR || line_.size() >= LINE_MAX) {
                send_line();
                line_.clear();
                handled(it, it.byte == CR ? Fate::EndedLine : Fate::LineLimit);
                for (++i; i < batch.size(); ++i) handled(batch[i], Fate::AfterEndedLine);
                return;
            }
            line_.push_back(it);
            echo(upper(it.byte));
            handled(it, Fate::Echoed);
        }
    }

    void exam1_key(const Item& it) {
        if (quit_) {
            error("Exam1 read a byte after its quit key");
            return;
        }
        if (it.byte == QUIT) {
            handled(it, Fate::QuitKey);
            quit_ = true;
            return;
        }
        echo(upper(it.byte));
        handled(it, Fate::Echoed);
        ++expected_toggles_;
    }

    void exam1a_key(const Item& it) {
        if (quit_) {
            error("Exam1_A read a byte after its quit key");
            return;
        }
        if (it.byte == QUIT && line_.empty()) {
            handled(it, Fate::QuitKey);
            quit_ = true;
            return;
        }
        if (it.byte == LF || line_.size() >= LINE_MAX) {
            expect_console("\r\n");
            send_line();
            line_.clear();
            handled(it, it.byte == LF ? Fate::EndedLine : Fate::LineLimit);
        } else {
            line_.push_back(it);
            echo(static_cast<std::uint8_t>(it.byte + 1));
            handled(it, Fate::Echoed);
        }
        ++expected_toggles_;
    }

    // ---- The board's events
    void on_event(const ProbeEvent& e) {
        switch (e.kind) {
            case ProbeKind::LineRx: on_frame(static_cast<std::uint8_t>(e.value)); break;
            case ProbeKind::Io:
                if (e.port == LCR_PORT && e.write) dlab_ = (e.value & LCR_DLAB) != 0;
                else if (e.port == RBR_PORT && !e.write) on_rbr_read(static_cast<std::uint8_t>(e.value), e.origin);
                break;
            case ProbeKind::Irq:
                if (e.irq == 0) last_tick_ = e.when;
                if (e.vector == SIO_VECTOR && e.irq == 4) {
                    if (handler_read_pending_) error("IRQ4 taken again before its handler read RBR");
                    handler_read_pending_ = true;
                    handler_is_program_ = vector_0c_ == program_isr_;
                }
                break;
            case ProbeKind::Vector: on_vector(e.vector, FarPtr{static_cast<std::uint16_t>(e.value >> 16),
                                                               static_cast<std::uint16_t>(e.value)});
                break;
            case ProbeKind::Dos:
                if (e.number == 0x07) {
                    if (ring_.empty()) {
                        error("a console read with the console buffer empty");
                    } else {
                        Item it = ring_.front();
                        ring_.pop_front();
                        exam_special_key(it);
                    }
                }
                break;
            case ProbeKind::Led:
                // board_init's set-up may light and darken the LED; the experiments toggle it.
                if (phase_ != Phase::Idle) ++toggles_;
                break;
            default: break;
        }
    }

    void on_frame(std::uint8_t byte) {
        if (arrived_ >= typed_.size()) {
            error("a frame arrived that was never typed");
            return;
        }
        if (typed_[arrived_] != byte) error("frame " + std::to_string(arrived_) + " is not the byte typed");
        if (rbr_full_) {
            settle(Item{rbr_item_, 0}, Fate::Overrun);
            ++overruns_;
        }
        rbr_item_ = static_cast<int>(arrived_++);
        rbr_full_ = true;
        last_rbr_ = byte;
    }

    void on_rbr_read(std::uint8_t value, Origin origin) {
        if (dlab_) return;   // the divisor latch, not the receiver
        if (origin != Origin::Program) {
            error("NUVEK's host side read RBR");
            return;
        }
        Item it{rbr_full_ ? rbr_item_ : -1, last_rbr_};
        if (value != last_rbr_) error("RBR read " + std::to_string(value) + ", the receiver held " + std::to_string(last_rbr_));
        if (!rbr_full_) ++rereads_;
        rbr_full_ = false;
        if (handler_read_pending_) {
            handler_read_pending_ = false;
            if (handler_is_program_) {
                if (rx_buf_.size() >= RX_BUF_SIZE) {
                    settle(it, Fate::BufferFull);
                    ++buffer_full_;
                } else {
                    rx_buf_.push_back(it);
                }
            } else if (ring_.size() >= CONSOLE_RING_CAPACITY) {
                settle(it, Fate::ConsoleRingFull);
            } else {
                ring_.push_back(it);
            }
            return;
        }
        switch (phase_) {
            case Phase::Exam1: exam1_key(it); break;
            case Phase::Exam1A: exam1a_key(it); break;
            default:
                // Outside the polling experiments the main flow reads RBR only in the
                // interrupt set-up, which throws the byte away.
                settle(it, Fate::SetUpDiscard);
                setup_reads_.push_back(b_.now());
                break;
        }
    }

    void on_vector(std::uint8_t number, FarPtr to) {
        if (number == TICK_VECTOR) {
            if (phase_ == Phase::Idle) phase_ = Phase::ExamSpecial;
            return;
        }
        if (number != SIO_VECTOR) return;
        vector_0c_ = to;
        Phase next = phase_;
        if (to == program_isr_) next = phase_ == Phase::ExamSpecial ? Phase::Exam2 : Phase::Exam2A;
        else next = Phase::Ending;
        if (!quit_) error(std::string("vector 0x0C changed before ") + phase_name(phase_) + " had its quit key");
        phase_ = next;
        quit_ = false;
        line_.clear();
    }

    bool within(std::pair<std::uint32_t, std::uint32_t> fn, std::uint16_t ip) const { return ip >= fn.first && ip < fn.second; }

    void on_rx_count_write() {
        const std::uint16_t ip = b_.cpu().executing_ip();
        if (phase_ == Phase::Idle) return;   // the start-up code zeroing .bss
        if (within(isr_fn_, ip)) return;   // the handler's increment: its read of RBR said it all
        if (within(take_fn_, ip)) {
            std::vector<Item> batch;
            batch.swap(rx_buf_);
            const vtime after_tick = b_.now() - last_tick_;
            if (batch.empty() && last_tick_ != VTIME_NEVER && after_tick < take_after_tick_) take_after_tick_ = after_tick;
            ++batches_;
            largest_batch_ = std::max<std::uint64_t>(largest_batch_, batch.size());
            if (phase_ == Phase::Exam2) exam2_batch(batch);
            else if (phase_ == Phase::Exam2A) exam2a_batch(batch);
            else error("sio_take_received outside the interrupt experiments");
            return;
        }
        if (within(exam2_fn_, ip) || within(exam2a_fn_, ip)) {
            for (const Item& it : rx_buf_) settle(it, Fate::ClearedAtStart);
            rx_buf_.clear();
            return;
        }
        error("rx_count written at " + b_.symbols()->describe(ip));
    }

    Board& b_;
    std::pair<std::uint32_t, std::uint32_t> take_fn_, isr_fn_, exam2_fn_, exam2a_fn_;
    FarPtr program_isr_, vector_0c_;

    std::vector<std::uint8_t> typed_;
    std::vector<Fate> fates_;
    std::vector<bool> sent_back_;
    std::size_t arrived_ = 0;

    // The receiver.
    bool rbr_full_ = false, dlab_ = false;
    int rbr_item_ = -1;
    std::uint8_t last_rbr_ = 0;
    // The CPU took IRQ4; the next read of RBR is its handler's.
    bool handler_read_pending_ = false, handler_is_program_ = false;

    std::vector<Item> rx_buf_;
    std::deque<Item> ring_;
    std::vector<vtime> setup_reads_;

    // When the last timer interrupt was taken, and the shortest time seen from one to an empty
    // take's clear: the loop's rhythm, which the driver aims keys at.
    vtime last_tick_ = VTIME_NEVER, take_after_tick_ = VTIME_NEVER;

    Phase phase_ = Phase::Idle;
    bool quit_ = false;
    std::vector<Item> line_;

    std::string expected_all_, expected_console_, expected_program_;
    std::uint64_t overruns_ = 0, overruns_at_start_ = 0, buffer_full_ = 0;
    std::uint32_t rx_dropped_at_start_ = 0;
    std::uint64_t expected_toggles_ = 0, toggles_ = 0;
    std::uint64_t rereads_ = 0, rereads_handled_ = 0, batches_ = 0, largest_batch_ = 0;
    std::vector<std::string> errors_;
};

// ---- The seeds ----------------------------------------------------------------------------------

struct StressCase {
    const char* name;
    std::uint64_t seed;
    std::uint64_t cpu_ips;        // the board's instruction rate (the line and the tick stay)
    vtime max_slice;              // preempt_max_slice
    vtime tick_jitter;
    // Virtual seconds of random typing in each experiment.
    double special, exam2, exam2a, exam1, exam1a;
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

// Chosen so that the whole set runs in well under a minute of host time per core; the slow
// boards put many more interleavings of the line, the timer and the program into each host
// second (a frame is 282 instructions at 250,000 a second, against 5,640 at 5 million).
const StressCase STRESS_CASES[] = {
    {"Seed1_5MIPS", 0x5EED0001, 5'000'000, 200, 0, 25, 60, 60, 30, 30},
    {"Seed2_5MIPS_Jitter", 0x5EED0002, 5'000'000, 60, 20'000, 15, 50, 50, 20, 20},
    {"Seed3_1MIPS", 0x5EED0003, 1'000'000, 200, 3'000, 60, 150, 150, 60, 60},
    {"Seed4_1MIPS_ShortSlices", 0x5EED0004, 1'000'000, 8, 1'000, 20, 45, 45, 20, 20},
    {"Seed5_250kIPS", 0x5EED0005, 250'000, 100, 500, 120, 300, 300, 120, 120},
    {"Seed6_250kIPS_Jitter", 0x5EED0006, 250'000, 30, 2'400, 120, 300, 300, 120, 120},
};

// ---- The driver -----------------------------------------------------------------------------------

class Stress {
public:
    explicit Stress(const StressCase& c) : case_(c), rng_(c.seed * 0x9E3779B97F4A7C15ull + 1), b_(config(c)) {
        b_.load_com(Board::read_com_file(com_under_test()));
        std::string why;
        if (!b_.load_symbols(elf_under_test(), &why)) throw std::runtime_error("symbols: " + why);
        b_.guard_writes(b_.program_data_ranges(), true);
        checks_ = std::make_unique<Checks>(b_);
        model_ = std::make_unique<Model>(b_);
        pause_ = 51 * b_.time().tick_period();
        frame_ = b_.time().frame_time(13);
    }

    static BoardConfig config(const StressCase& c) {
        BoardConfig cfg;
        cfg.time.cpu_ips = c.cpu_ips;
        cfg.preempt_seed = c.seed;
        cfg.preempt_max_slice = c.max_slice;
        cfg.tick_jitter = c.tick_jitter;
        return cfg;
    }

    Board& board() { return b_; }
    Model& model() { return *model_; }
    // What the checks found: EXAM.COM makes none of their mistakes, whatever the timing.
    std::string check_reports() const {
        std::string s;
        for (const CheckReport& r : checks_->reports()) s += "\n" + r.text();
        return s;
    }
    std::uint64_t typed_bytes() const { return typed_total_; }
    std::uint64_t bursts() const { return bursts_; }
    std::uint64_t rhythms() const { return rhythms_; }
    bool running() const { return b_.state() == RunState::Running; }

    void type_at(vtime when, const std::string& bytes) {
        if (bytes.empty()) return;
        model_->typed(bytes);
        b_.type_at(when, bytes);
        typed_total_ += bytes.size();
        // When the line will be free again, as the terminal paces it.
        line_free_ = std::max(line_free_, std::max(when, b_.now())) + bytes.size() * frame_;
    }

    // Random bytes of every kind but the quit key: printable, control (CR and LF often),
    // and 0x80-0xFF.
    std::string random_bytes(std::size_t n) {
        std::string s;
        while (s.size() < n) {
            unsigned kind = pick(100);
            std::uint8_t c;
            if (kind < 45) c = static_cast<std::uint8_t>(0x20 + pick(0x5F));
            else if (kind < 52) c = CR;
            else if (kind < 59) c = LF;
            else if (kind < 70) c = static_cast<std::uint8_t>(pick(0x20) | (pick(8) == 0 ? 0x7F : 0));
            else c = static_cast<std::uint8_t>(0x80 + pick(0x80));
            if (c == QUIT) continue;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

    // Keys in step with the program's own rhythm: a take comes a nearly fixed time after the
    // timer interrupt that ends a pause (the model learns that time from the empty takes),
    // so one key a tick, each arriving around that moment, puts arrivals right at the take,
    // where any race of the take is.
    void rhythm(Phase phase, vtime until) {
        const vtime aim = model_->take_after_tick();
        if (aim == VTIME_NEVER) return;
        ++rhythms_;
        for (unsigned ticks = 51 + pick(102); ticks > 0; --ticks) {
            if (!running() || model_->phase() != phase || model_->quit() || b_.now() >= until) return;
            const vtime edge = b_.tick().next_rise();
            if (edge == VTIME_NEVER) return;
            if (edge <= b_.now()) {
                // The source names its next edge once the present one has fallen.
                b_.run_for(b_.time().tick_period() / 2 + 1);
                continue;
            }
            const vtime arrive = edge + aim + pick64(40);
            if (arrive >= 30 + frame_ && arrive - 30 - frame_ > std::max(b_.now(), line_free_))
                type_at(arrive - 30 - frame_, random_bytes(1));
            b_.run_for(edge - b_.now() + 1);
        }
    }

    // Random typing for `seconds` of virtual time, or until the experiment is left. The console
    // experiment reads one byte a pause, so it gets a gentler hand (with one flood of its buffer).
    void stress(Phase phase, double seconds, bool gentle) {
        const vtime end = b_.now() + b_.time().from_seconds(seconds);
        // One flood of the console's buffer on the slower boards, where draining it (a byte a
        // pause) costs little host time.
        bool flooded = case_.cpu_ips > 1'000'000;
        const vtime flood_at = b_.now() + (end - b_.now()) / 3;
        while (running() && model_->phase() == phase && !model_->quit() && b_.now() < end) {
            vtime gap;
            std::size_t size;
            if (gentle) {
                gap = pause_ + pick64(3 * pause_);
                size = 1 + pick(3);
                if (!flooded && b_.now() >= flood_at) {
                    size = CONSOLE_RING_CAPACITY + 20 + pick(60);
                    flooded = true;
                }
            } else if (pick(4) == 0) {
                rhythm(phase, end);
                continue;
            } else {
                unsigned kind = pick(100);
                if (kind < 60) gap = pick64(pause_);
                else if (kind < 85) gap = pause_ + pick64(2 * pause_);
                else gap = 1 + pick64(20 * frame_);
                unsigned s = pick(100);
                if (s < 70) size = 1 + pick(12);
                else if (s < 88) size = 13 + pick(89);
                else {
                    // More than the receive buffer holds, all within one pause.
                    size = RX_BUF_SIZE + 1 + pick(static_cast<unsigned>(pause_ / frame_ - RX_BUF_SIZE - 1));
                    ++bursts_;
                }
            }
            std::string bytes = random_bytes(size);
            // Now and then a quit key inside a line, where it is an ordinary letter (if the
            // line turns out to be empty after all, the experiment ends early: also fine).
            if ((phase == Phase::ExamSpecial || phase == Phase::Exam2A) && bytes.size() > 2 && pick(15) == 0)
                bytes.insert(1 + pick(static_cast<unsigned>(bytes.size() - 1)), 1, static_cast<char>(QUIT));
            type_at(b_.now() + pick64(gap + 1), bytes);
            b_.run_for(gap + 1);
        }
    }

    bool line_idle() const { return b_.typing_idle(); }

    // Ends the running experiment of the sequence with its quit key at the start of a line.
    void quit_sequence_experiment(Phase phase) {
        for (int attempt = 0; attempt < 6 && running() && model_->phase() == phase && !model_->quit(); ++attempt) {
            // Let everything typed be read first (the console experiment reads a byte a pause).
            b_.run_until([&] {
                return line_idle() && (phase == Phase::ExamSpecial ? model_->console_ring_empty() : model_->rx_buf_empty());
            }, 400 * pause_);
            b_.run_for(2 * pause_);
            if (model_->quit() || model_->phase() != phase) return;
            if (phase == Phase::Exam2) {
                // Any quit key ends Exam2; the bytes after it in its batch are dropped.
                std::string bytes = random_bytes(pick(20)) + "q" + random_bytes(pick(30));
                type_at(b_.now() + pick64(pause_), bytes);
            } else {
                type_at(b_.now() + pick64(pause_), std::string(1, static_cast<char>(phase == Phase::Exam2A ? CR : LF)));
                b_.run_until([&] { return line_idle(); }, 2 * pause_);
                b_.run_for(3 * pause_);
                type_at(b_.now() + pick64(pause_), "q");
            }
            // Keys go on coming while the experiment ends and the next one prints its texts
            // and sets the serial unit up.
            if (pick(2) == 0) {
                // A stream with no gap, through the next set-up.
                type_at(b_.now() + pick64(pause_), random_bytes(static_cast<std::size_t>((pause_ + pick64(2 * pause_)) / frame_)));
            } else {
                for (unsigned n = 4 + pick(20), i = 0; i < n; ++i)
                    type_at(b_.now() + pick64(4 * pause_), random_bytes(1 + pick(3)));
            }
            b_.run_until([&] { return model_->quit() || model_->phase() != phase; }, 6 * pause_);
        }
    }

    void run_sequence() {
        model_->expect_banner_of_sequence();
        b_.run_until([&] { return model_->phase() == Phase::ExamSpecial; }, 10 * pause_);
        stress(Phase::ExamSpecial, case_.special, true);
        quit_sequence_experiment(Phase::ExamSpecial);
        b_.run_until([&] { return model_->phase() == Phase::Exam2; }, 20 * pause_);
        stress(Phase::Exam2, case_.exam2, false);
        quit_sequence_experiment(Phase::Exam2);
        b_.run_until([&] { return model_->phase() == Phase::Exam2A; }, 20 * pause_);
        stress(Phase::Exam2A, case_.exam2a, false);
        quit_sequence_experiment(Phase::Exam2A);
        b_.run_until([&] { return !running(); }, 40 * pause_);
    }

    // A polling experiment, called after board_init with the tick hook on its vector; all the
    // typing is planned before the call, which returns at the quit key.
    void run_polling(Phase phase, double seconds) {
        model_->begin_polling(phase);
        const vtime start = b_.now();
        const vtime end = start + b_.time().from_seconds(seconds);
        line_free_ = start;
        for (vtime t = start + pick64(pause_); t < end;) {
            unsigned kind = pick(100);
            std::size_t size = kind < 75 ? 1 + pick(6) : kind < 93 ? 7 + pick(60) : 102 + pick(200);
            if (size > RX_BUF_SIZE) ++bursts_;
            type_at(t, random_bytes(size));
            t += 1 + pick64(kind < 50 ? pause_ : 3 * pause_);
        }
        vtime t = std::max(end, line_free_) + 3 * pause_;
        if (phase == Phase::Exam1A) {
            type_at(t, "\n");
            t += 3 * pause_;
        }
        type_at(t, "q");
        b_.call(phase == Phase::Exam1 ? "run_exam1" : "run_exam1a", {}, (t - start) + 10 * pause_);
    }

private:
    unsigned pick(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
    vtime pick64(vtime n) { return n == 0 ? 0 : rng_() % n; }

    StressCase case_;
    std::mt19937_64 rng_;
    Board b_;
    std::unique_ptr<Checks> checks_;
    std::unique_ptr<Model> model_;
    vtime pause_ = 0, frame_ = 0, line_free_ = 0;
    std::uint64_t typed_total_ = 0, bursts_ = 0, rhythms_ = 0;
};

// What every run must show, whichever experiments it ran; one message per thing that does not.
std::vector<std::string> accounting_failures(Stress& s, const std::string& what) {
    Board& b = s.board();
    Model& m = s.model();
    m.finish();
    std::vector<std::string> f;
    auto fail = [&](const std::string& msg) { f.push_back(what + ": " + msg); };
    auto count = [](std::uint64_t v) { return std::to_string(v); };
    if (!b.stray_writes().empty()) {
        const StrayWrite& w = b.stray_writes().front();
        char at[64];
        std::snprintf(at, sizeof at, "%04X:%04X", w.cs, w.ip);
        fail("stray write of " + count(w.size) + " bytes at linear " + count(w.linear) + " by " + at + " " + w.symbol);
    }
    if (b.state() == RunState::Faulted) {
        char at[64];
        std::snprintf(at, sizeof at, "%04X:%04X", b.fault().cs, b.fault().ip);
        fail("fault: " + b.fault().what + " at " + at + " " + b.fault().symbol);
    }
    for (const std::string& e : m.errors()) fail(e);
    if (b.state() != RunState::Exited && m.arrived() != m.typed_count())
        fail("only " + count(m.arrived()) + " of " + count(m.typed_count()) + " typed bytes reached the UART");
    if (m.overruns() != b.overrun_count() - m.overruns_at_start())
        fail("the model saw " + count(m.overruns()) + " overruns, the UART counted " +
             count(b.overrun_count() - m.overruns_at_start()));
    const std::uint64_t dropped = b.read_global("rx_dropped", 2) - m.rx_dropped_at_start();
    if (m.buffer_full() != dropped)
        fail("the model dropped " + count(m.buffer_full()) + " bytes on a full rx_buf, the program's rx_dropped says " +
             count(dropped));
    if (m.toggles() != m.expected_toggles())
        fail("the LED toggled " + count(m.toggles()) + " times, the rules say " + count(m.expected_toggles()));
    // A read of RBR with no new byte gets the old one again. The set-ups end with such reads,
    // and the handler may make one too when a request latched before a set-up's discard; on
    // the board that happens straight after the set-up's STI, before the experiment clears
    // rx_count, so no such byte ever reaches an experiment.
    if (m.rereads_handled() != 0)
        fail(count(m.rereads_handled()) + " bytes read twice from RBR reached an experiment");
    const std::string diff = first_difference(m.expected_all(), b.terminal_text());
    if (!diff.empty()) fail("the terminal's bytes are not what the rules give: " + diff);
    else if (m.expected_console() != b.terminal_text(Origin::Console) || m.expected_program() != b.terminal_text(Origin::Program))
        fail("the terminal's bytes came by the wrong paths (console service against the program's own)");
    return f;
}

void check_accounting(Stress& s, const std::string& what) {
    for (const std::string& f : accounting_failures(s, what)) ADD_FAILURE() << f;
}

std::string summary(Stress& s, const char* what) {
    Model& m = s.model();
    Board& b = s.board();
    std::ostringstream o;
    o << what << ": " << b.time().to_seconds(b.now()) / 60.0 << " virtual minutes at " << b.time().cpu_ips
      << " instructions/s (" << b.now() << " instructions), " << b.interrupts_delivered() << " interrupts delivered, "
      << s.typed_bytes() << " bytes typed (" << s.bursts() << " bursts over " << RX_BUF_SIZE << " bytes, "
      << s.rhythms() << " runs in step with the takes), "
      << m.batches() << " batches (largest " << m.largest_batch() << "), " << m.rereads() << " re-reads of RBR ("
      << m.rereads_handled() << " reached an experiment), " << m.sent_back() << " bytes sent back\n   ";
    auto n = m.fate_counts();
    for (std::size_t i = 1; i < n.size(); ++i)
        if (n[i]) o << " " << fate_name(static_cast<Fate>(i)) << " " << n[i] << ";";
    if (n[0]) o << " UNACCOUNTED " << n[0];
    return o.str();
}

class StressSequence : public ::testing::TestWithParam<StressCase> {};

TEST_P(StressSequence, WholeRunAccountsForEveryTypedByte) {
    Stress s(GetParam());
    s.run_sequence();
    const std::string what = std::string(GetParam().name) + " sequence";
    ASSERT_EQ(s.board().state(), RunState::Exited)
        << what << ": the run did not end (" << phase_name(s.model().phase()) << ")"
        << (s.board().state() == RunState::Faulted ? ": " + s.board().fault().what + " at " + s.board().fault().symbol : "");
    EXPECT_EQ(s.board().exit_status(), 0);
    check_accounting(s, what);
    EXPECT_EQ(s.check_reports(), "") << what << ": the checks found mistakes";
    EXPECT_EQ(s.board().vector(SIO_VECTOR), s.board().nuvek_vector(SIO_VECTOR)) << what << ": vector 0x0C not back";
    EXPECT_EQ(s.board().vector(TICK_VECTOR), s.board().nuvek_vector(TICK_VECTOR)) << what << ": vector 0x1C not back";
    std::printf("%s\n", summary(s, what.c_str()).c_str());
}

TEST_P(StressSequence, PollingExperimentsAccountForEveryTypedByte) {
    Stress s(GetParam());
    Board& b = s.board();
    b.call("board_init", {});
    const FarPtr hook{b.psp_segment(), b.global_offset("tick_hook")};
    b.write_memory(TICK_VECTOR * 4u, {static_cast<std::uint8_t>(hook.offset), static_cast<std::uint8_t>(hook.offset >> 8),
                                      static_cast<std::uint8_t>(hook.segment), static_cast<std::uint8_t>(hook.segment >> 8)});
    const std::string what = std::string(GetParam().name) + " polling";
    try {
        s.run_polling(Phase::Exam1, GetParam().exam1);
        s.run_polling(Phase::Exam1A, GetParam().exam1a);
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << e.what();
    }
    const FarPtr tick = b.nuvek_vector(TICK_VECTOR);
    b.write_memory(TICK_VECTOR * 4u, {static_cast<std::uint8_t>(tick.offset), static_cast<std::uint8_t>(tick.offset >> 8),
                                      static_cast<std::uint8_t>(tick.segment), static_cast<std::uint8_t>(tick.segment >> 8)});
    check_accounting(s, what);
    EXPECT_EQ(s.check_reports(), "") << what << ": the checks found mistakes";
    EXPECT_EQ(b.vector(SIO_VECTOR), b.nuvek_vector(SIO_VECTOR)) << what << ": vector 0x0C changed";
    std::printf("%s\n", summary(s, what.c_str()).c_str());
}

// A seed is a run: the same seed gives the same slices, ticks, keys and bytes, so a failure
// seen once can be had again.
TEST(StressSeeds, SameSeedSameRun) {
    const StressCase c{"Repeat", 0x5EED0007, 250'000, 40, 900, 10, 25, 25, 0, 0};
    std::vector<std::string> terminal;
    std::vector<std::vector<std::uint64_t>> fates;
    std::vector<vtime> ends;
    for (int run = 0; run < 2; ++run) {
        Stress s(c);
        s.run_sequence();
        check_accounting(s, "run " + std::to_string(run));
        terminal.push_back(s.board().terminal_text());
        fates.push_back(s.model().fate_counts());
        ends.push_back(s.board().now());
    }
    EXPECT_EQ(terminal[0], terminal[1]);
    EXPECT_EQ(fates[0], fates[1]);
    EXPECT_EQ(ends[0], ends[1]);
    EXPECT_GT(terminal[0].size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressSequence, ::testing::ValuesIn(STRESS_CASES),
                         [](const ::testing::TestParamInfo<StressCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace exboard

namespace exboard {
namespace {

// A key that arrives while an interrupt experiment sets the serial unit up may be thrown away
// by the set-up's reads of RBR, and a request it latched may make the handler read RBR once
// more and store the old byte again. The experiment clears rx_count straight after the set-up,
// and on the board the handler runs before that clear (a request waiting for STI is taken
// after the next instruction), so such a byte is never handled. Swept across both set-ups,
// one instruction at a time, without preemption so that each run differs only in the key.
struct SetUpRun {
    std::vector<vtime> setup_reads;
    std::uint64_t rereads_handled = 0;
    bool exited = false;
    std::string failure;
};

SetUpRun run_with_key(vtime key_at, vtime q1, vtime q2, vtime q3) {
    StressCase c{"SetUp", 0, 250'000, 0, 0, 0, 0, 0, 0, 0};
    Stress s(c);
    s.model().expect_banner_of_sequence();
    std::vector<std::pair<vtime, std::string>> keys{{q1, "q"}, {q2, "q"}, {q3, "q"}};
    // CR: echoed by Exam2, and in Exam2_A it ends a line, which keeps the next quit key valid.
    if (key_at != VTIME_NEVER) keys.push_back({key_at, "\r"});
    std::sort(keys.begin(), keys.end());
    for (auto& k : keys) s.type_at(k.first, k.second);
    s.board().run_until([&] { return !s.running(); }, s.board().time().from_seconds(10));
    SetUpRun r;
    r.setup_reads = s.model().setup_reads();
    r.rereads_handled = s.model().rereads_handled();
    r.exited = s.board().state() == RunState::Exited;
    std::vector<std::string> failures = accounting_failures(s, "key at " + std::to_string(key_at));
    // A byte read twice is what this test counts itself.
    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [](const std::string& f) { return f.find("read twice") != std::string::npos; }),
                   failures.end());
    if (!failures.empty()) r.failure = failures.front();
    return r;
}

TEST(StressSerialSetUp, KeyDuringASetUpIsNeverHandledTwice) {
    const vtime second = 250'000;
    // The quit keys at fixed times: ExamSpecial, then Exam2, then Exam2_A.
    const vtime q1 = second * 4 / 10, q2 = second * 17 / 10, q3 = second * 35 / 10;
    const SetUpRun calibration = run_with_key(VTIME_NEVER, q1, q2, q3);
    ASSERT_TRUE(calibration.exited);
    ASSERT_EQ(calibration.setup_reads.size(), 4u) << "two reads of RBR in each of the two set-ups";
    unsigned runs = 0, handled_twice = 0;
    std::string offsets;
    for (int setup = 0; setup < 2; ++setup) {
        const vtime from = calibration.setup_reads[2 * setup] - 40, to = calibration.setup_reads[2 * setup + 1] + 12;
        for (vtime t = from; t <= to; ++t) {
            // The key's frame ends at t.
            const SetUpRun r = run_with_key(t - 282, q1, q2, q3);
            ++runs;
            EXPECT_TRUE(r.exited) << "key arriving at " << t;
            EXPECT_TRUE(r.failure.empty()) << r.failure;
            if (r.rereads_handled) {
                ++handled_twice;
                offsets += " " + std::to_string(setup + 1) + ":" +
                           std::to_string(static_cast<long long>(t) - static_cast<long long>(calibration.setup_reads[2 * setup + 1]));
            }
        }
    }
    EXPECT_EQ(handled_twice, 0u) << handled_twice << " of " << runs
                                 << " runs handled a byte the handler read twice; set-up:arrival relative to its second discard:"
                                 << offsets;
    std::printf("set-up sweep: %u runs, set-up reads at %llu %llu %llu %llu\n", runs,
                (unsigned long long)calibration.setup_reads[0], (unsigned long long)calibration.setup_reads[1],
                (unsigned long long)calibration.setup_reads[2], (unsigned long long)calibration.setup_reads[3]);
}

}  // namespace
}  // namespace exboard

namespace exboard {
namespace {

// Where a request that waited for IF is taken, whatever the slices: one instruction after STI
// (the 386 holds interrupts off for the instruction that follows STI), but straight after a
// POPF that sets IF. The program keeps IF clear past a tick, enables interrupts, then counts
// two instructions; its 0x1C handler notes both counts the first time it runs.
std::vector<std::uint8_t> boundary_program(bool by_sti) {
    std::vector<std::uint8_t> p = {
        0xB8, 0x1C, 0x25,              // 0100 mov ax, 251Ch
        0xBA, 0x40, 0x01,              // 0103 mov dx, 0140h     ; the handler
        0xCD, 0x21,                    // 0106 int 21h           ; set vector 1Ch
        0xFA,                          // 0108 cli
        0xB9, 0xFF, 0xFF,              // 0109 mov cx, 0FFFFh    ; 65535 instructions: more than a tick
        0xE2, 0xFE,                    // 010C loop 010C
    };
    if (by_sti) p.insert(p.end(), {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xFB});   // 010E nop x6; sti
    else p.insert(p.end(), {0x9C, 0x58, 0x0D, 0x00, 0x02, 0x50, 0x9D});          // 010E pushf; pop ax; or ax, 200h; push ax; popf
    p.insert(p.end(), {
        0xFE, 0x06, 0x80, 0x01,        // 0115 inc byte [0180h]  ; first count
        0xFE, 0x06, 0x81, 0x01,        // 0119 inc byte [0181h]  ; second count
        0x80, 0x3E, 0x84, 0x01, 0x00,  // 011D cmp byte [0184h], 0
        0x74, 0xF9,                    // 0122 je 011D           ; until the handler has run
        0xCD, 0x20,                    // 0124 int 20h
    });
    p.resize(0x40, 0x90);
    p.insert(p.end(), {
        0x80, 0x3E, 0x84, 0x01, 0x00,  // 0140 cmp byte [0184h], 0
        0x75, 0x11,                    // 0145 jne 0158
        0xA0, 0x80, 0x01,              // 0147 mov al, [0180h]
        0xA2, 0x82, 0x01,              // 014A mov [0182h], al
        0xA0, 0x81, 0x01,              // 014D mov al, [0181h]
        0xA2, 0x83, 0x01,              // 0150 mov [0183h], al
        0xC6, 0x06, 0x84, 0x01, 0x01,  // 0153 mov byte [0184h], 1
        0xCF,                          // 0158 iret
    });
    return p;
}

TEST(StressInterruptBoundary, RequestWaitingForIfIsTakenWhereThe386TakesIt) {
    struct Slices { std::uint64_t seed; vtime max_slice; };
    const Slices slices[] = {{0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, 16}, {5, 200}, {6, 2}, {7, 5}};
    for (bool by_sti : {true, false}) {
        for (const Slices& sl : slices) {
            BoardConfig cfg;
            cfg.preempt_seed = sl.seed;
            if (sl.max_slice) cfg.preempt_max_slice = sl.max_slice;
            Board b(cfg);
            b.load_com(boundary_program(by_sti));
            b.run_for(b.time().from_seconds(1));
            const std::string what = std::string(by_sti ? "STI" : "POPF") + ", seed " + std::to_string(sl.seed);
            ASSERT_EQ(b.state(), RunState::Exited) << what;
            const std::uint32_t data = real_linear(b.psp_segment(), 0x182);
            const std::vector<std::uint8_t> seen = b.read_memory(data, 2);
            EXPECT_EQ(seen[0], by_sti ? 1 : 0) << what << ": the first count when the tick was taken";
            EXPECT_EQ(seen[1], 0) << what << ": the second count when the tick was taken";
        }
    }
}

}  // namespace
}  // namespace exboard
