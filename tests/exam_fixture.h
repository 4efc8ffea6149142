// The real EXAM.COM on the emulated board, driven the way a user drives it: keys typed on the
// serial line at a human pace, the program's answers read back from the terminal. Shared by
// the tests of the experiments, the board set-up and the command line.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/i386ex_ports.h"
#include "board/board.h"
#include "board/symbols.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"
#include "text/charset.h"

namespace examtest {

using exboard::Board;
using exboard::FarPtr;
using exboard::Origin;
using exboard::ProbeEvent;
using exboard::ProbeKind;
using exboard::vtime;

// ---- Texts ------------------------------------------------------------------------------------

// UTF-8 source text as the EUC-KR bytes the program stores. Throws when a character has no
// EUC-KR code, so a mistyped literal fails loudly instead of comparing against garbage.
inline std::string euc_kr(const std::string& utf8) {
    const exboard::EncodedText e = exboard::encode_euckr(utf8);
    if (e.rejected) throw std::runtime_error("cannot convert to EUC-KR: " + exboard::describe(*e.rejected) + ": " + utf8);
    return e.bytes;
}

// Text-mode console output: every LF goes out as CR LF.
inline std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// What the terminal shows for one of the program's texts.
inline std::string shown(const std::string& utf8) { return crlf(euc_kr(utf8)); }

// The program's texts, written readably, each with the byte count it has in EUC-KR.
struct Text {
    const char* utf8;
    std::size_t euc_kr_bytes;
};

namespace texts {
inline const Text QUIT{"\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\n", 50};
inline const Text FAREWELL{"\n감사합니다.", 12};

inline const Text SPECIAL_BANNER{"\n\nExamSpecial ----- NUVEK를 사용, 볼랜드-C의 kbhit() 함수 사용.", 63};
inline const Text SPECIAL_DIGITS{"\n문자는 그대로 표시하며 숫자를 치면 5를 더한 숫자가 표시됩니다.", 63};

inline const Text EXAM2_BANNER{"\n\nExam2 ----- Interrupt 를 사용합니다.", 38};
inline const Text SHOWN_AS_CAPITAL{"\n키보드를 누르면 누른 문자가 대문자로 표시됩니다.", 49};
inline const Text LED_PER_KEY{"\n키보드를 누를때마다 보드의 LED가 켜지고 꺼집니다.", 50};

inline const Text EXAM2A_BANNER{"\n\nExam2_A ----- Interrupt 를 사용합니다.", 40};
inline const Text ALL_CAPITALS{"\n키보드를 누르면 누른 문자가 모두 대문자로 표시되며 ", 52};
inline const Text ENTER_SENDS_LINE{"\n엔터를 누르면 엔터를 누르기 이전까지의 문자열이 표시됩니다.\n", 61};

inline const Text EXAM1_BANNER{"\n\nExam1 ----- Polling 을 사용합니다.", 36};
inline const Text EXAM1A_BANNER{"\n\nExam1_A ----- Polling 을 사용합니다.", 38};
inline const Text SHOWN_AS_NEXT{"\n키보드를 누르면 누른 문자의 다음 문자가 표시됩니다.", 52};
inline const Text ENTER_PRINTS_ALL{"\n엔터키를 누르면 여태까지 입력한 문자열을 모두 출력합니다..", 59};
}  // namespace texts

inline std::string shown(const Text& t) { return shown(t.utf8); }
inline std::string shown(std::initializer_list<Text> list) {
    std::string s;
    for (const Text& t : list) s += shown(t);
    return s;
}

// Each experiment's opening, as the terminal shows it.
inline std::string special_opening() { return shown({texts::SPECIAL_BANNER, texts::SPECIAL_DIGITS, texts::QUIT}); }
inline std::string exam2_opening() {
    return shown({texts::EXAM2_BANNER, texts::SHOWN_AS_CAPITAL, texts::LED_PER_KEY, texts::QUIT});
}
inline std::string exam2a_opening() {
    return shown({texts::EXAM2A_BANNER, texts::ALL_CAPITALS, texts::ENTER_SENDS_LINE, texts::QUIT});
}
inline std::string exam1_opening() {
    return shown({texts::EXAM1_BANNER, texts::SHOWN_AS_CAPITAL, texts::LED_PER_KEY, texts::QUIT});
}
inline std::string exam1a_opening() {
    return shown({texts::EXAM1A_BANNER, texts::SHOWN_AS_NEXT, texts::LED_PER_KEY, texts::ENTER_PRINTS_ALL,
                  texts::QUIT});
}
inline std::string farewell() { return shown(texts::FAREWELL); }

// Bytes as a readable string for failure messages: printable ASCII as is, the rest as \xNN.
inline std::string visible(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s.push_back(static_cast<char>(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ---- The board with the program on it ---------------------------------------------------------

// Keys typed by hand come well over one poll pause (51 ticks) apart.
constexpr std::uint64_t HUMAN_KEY_TICKS = 60;
constexpr std::uint64_t POLL_TICKS = 51;
constexpr std::uint16_t LINE_STATUS_PORT = 0x3FD;

class ExamBoard {
public:
    explicit ExamBoard(exboard::BoardConfig config = {}) : board_(config) {
        board_.load_com(Board::read_com_file(EXAM_COM_PATH));
        std::string error;
        if (!board_.load_symbols(EXAM_ELF_PATH, &error))
            throw std::runtime_error("cannot load the program's symbols: " + error);
        board_.add_probe([this](const ProbeEvent& e) {
            if (e.kind == ProbeKind::Io && e.port == LINE_STATUS_PORT && !e.write) return;
            events_.push_back(e);
        });
    }

    Board& board() { return board_; }
    Board* operator->() { return &board_; }

    vtime tick_period() const { return board_.time().tick_period(); }
    void run_ticks(std::uint64_t n) { board_.run_ticks(n); }

    // Runs until `done` holds; fails the test (and returns false) when `limit_ticks` pass first.
    bool run_until(const std::function<bool()>& done, std::uint64_t limit_ticks, const char* what) {
        bool ok = board_.run_until(done, limit_ticks * tick_period());
        if (!ok) ADD_FAILURE() << "gave up waiting for " << what << " after " << limit_ticks << " ticks";
        return ok;
    }

    // Position in the terminal's record, to look at what came after it.
    std::size_t mark() const { return board_.terminal().size(); }
    std::string text_since(std::size_t from) const { return text_since(from, nullptr); }
    std::string console_since(std::size_t from) const {
        Origin o = Origin::Console;
        return text_since(from, &o);
    }
    std::string program_since(std::size_t from) const {
        Origin o = Origin::Program;
        return text_since(from, &o);
    }
    std::string text_since(std::size_t from, const Origin* origin) const {
        std::string s;
        const auto& t = board_.terminal();
        for (std::size_t i = from; i < t.size(); ++i)
            if (!origin || t[i].origin == *origin) s.push_back(static_cast<char>(t[i].byte));
        return s;
    }

    // Runs until `needle` has reached the terminal after `from`.
    bool run_until_text(const std::string& needle, std::size_t from = 0, std::uint64_t limit_ticks = 400) {
        bool ok = board_.run_until([&] { return contains(text_since(from), needle); }, limit_ticks * tick_period());
        if (!ok)
            ADD_FAILURE() << "gave up waiting for \"" << visible(needle) << "\"; the terminal shows \""
                          << visible(text_since(from)) << "\"";
        return ok;
    }

    // Types each byte on its own, a human key-press apart, running the board meanwhile.
    void type_slowly(const std::string& keys, std::uint64_t ticks_apart = HUMAN_KEY_TICKS) {
        for (char c : keys) {
            board_.type(std::string(1, c));
            board_.run_ticks(ticks_apart);
        }
    }

    std::uint32_t global(const char* name, unsigned size) const { return board_.read_global(name, size); }
    std::uint16_t delay_counter() const { return static_cast<std::uint16_t>(global("delay_counter", 2)); }

    // Runs until the experiment's loop is early in a pause (its poll has just been made), so
    // that a batch typed now arrives whole before the next poll.
    bool wait_early_in_pause() {
        return run_until([this] { return delay_counter() == 2; }, 2 * POLL_TICKS, "a pause to begin");
    }

    // The far address of one of the program's routines.
    FarPtr program_entry(const char* name) const { return {board_.psp_segment(), board_.global_offset(name)}; }
    std::uint32_t linear(const char* name) const {
        return exboard::real_linear(board_.psp_segment(), board_.global_offset(name));
    }
    std::uint32_t symbol_size(const char* name) const {
        auto s = board_.symbols()->find(name);
        if (!s) throw std::out_of_range(std::string("no symbol ") + name);
        return s->size;
    }

    // NUVEK's console ring: how many received bytes wait there, and the last one stored.
    std::size_t console_ring_pending() const {
        std::uint16_t head = ring_word(exboard::resident::RING_HEAD), tail = ring_word(exboard::resident::RING_TAIL);
        return static_cast<std::size_t>((tail - head) & (exboard::Nuvek::CONSOLE_RING_SIZE - 1));
    }
    std::uint16_t console_ring_tail() const { return ring_word(exboard::resident::RING_TAIL); }
    std::uint8_t console_ring_byte(std::uint16_t index) const {
        return board_.read_memory(nuvek_linear(static_cast<std::uint16_t>(exboard::resident::RING_BUFFER + index)), 1)[0];
    }

    // Every event the board reported, but for reads of the serial unit's line status: the
    // transmit loops poll it thousands of times.
    const std::vector<ProbeEvent>& events() const { return events_; }
    std::vector<ProbeEvent> events_of(ProbeKind kind) const {
        std::vector<ProbeEvent> v;
        for (const auto& e : events_)
            if (e.kind == kind) v.push_back(e);
        return v;
    }
    std::vector<ProbeEvent> dos_calls(std::uint8_t function) const {
        std::vector<ProbeEvent> v;
        for (const auto& e : events_)
            if (e.kind == ProbeKind::Dos && e.number == function) v.push_back(e);
        return v;
    }
    std::vector<ProbeEvent> vector_changes(std::uint8_t vector) const {
        std::vector<ProbeEvent> v;
        for (const auto& e : events_)
            if (e.kind == ProbeKind::Vector && e.vector == vector) v.push_back(e);
        return v;
    }
    std::vector<ProbeEvent> port_unit_writes() const {
        std::vector<ProbeEvent> v;
        for (const auto& e : events_)
            if (e.kind == ProbeKind::Io && e.write && e.port >= 0xF800 && e.port <= 0xF8FF) v.push_back(e);
        return v;
    }
    std::size_t led_changes() const { return board_.led_history().size(); }

    // ---- The whole sequence -------------------------------------------------------------------

    // From power-on to ExamSpecial's loop: its opening shown, its first poll made.
    void start_exam_special() {
        ASSERT_TRUE(run_until_text(special_opening()));
        wait_early_in_pause();
    }
    // On to Exam2, which owns vector 0x0C and waits in its pause.
    void start_exam2() {
        start_exam_special();
        if (::testing::Test::HasFatalFailure()) return;
        std::size_t m = mark();
        board_.type("q");
        ASSERT_TRUE(run_until_text(exam2_opening(), m));
        wait_early_in_pause();
        ASSERT_EQ(board_.vector(0x0C), program_entry("sio_rx_isr"));
    }
    // On to Exam2_A.
    void start_exam2a() {
        start_exam2();
        if (::testing::Test::HasFatalFailure()) return;
        std::size_t m = mark();
        board_.type("q");
        ASSERT_TRUE(run_until_text(exam2a_opening(), m));
        wait_early_in_pause();
    }
    // Ends Exam2_A with 'q' at the start of a line and lets the program finish.
    void finish_from_exam2a() {
        wait_early_in_pause();
        board_.type("q");
        run_until([this] { return board_.state() != exboard::RunState::Running; }, 3 * POLL_TICKS,
                  "the program to end");
    }

private:
    std::uint16_t ring_word(std::uint16_t off) const {
        auto b = board_.read_memory(nuvek_linear(off), 2);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    static std::uint32_t nuvek_linear(std::uint16_t off) {
        return exboard::real_linear(exboard::Nuvek::SEGMENT, off);
    }

    Board board_;
    std::vector<ProbeEvent> events_;
};

// A far address as a 32-bit cdecl argument (offset in the low word), as the program's
// far_ptr is passed.
inline std::uint32_t far_arg(FarPtr p) { return (static_cast<std::uint32_t>(p.segment) << 16) | p.offset; }

// The state the entry routine leaves before the first experiment, made by calling the
// program's own routines on a board that has not run it: the ports set up and the tick hook
// on vector 0x1C through the operating system's set-vector service.
inline void set_up_like_entry(ExamBoard& eb) {
    eb->call("board_init", {});
    eb->call("dos_set_vector", {0x1C, far_arg(eb.program_entry("tick_hook"))});
    ASSERT_EQ(eb->vector(0x1C), eb.program_entry("tick_hook"));
}

}  // namespace examtest
