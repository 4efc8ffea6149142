// The checks: the board watches the program's interrupt and serial code as it runs and names
// the classic mistakes, each once per place, in one plain sentence, with CS:IP, the symbol
// there and the virtual time. They read the board's chips and CPU through its watcher
// interface (board/watch.h) and cost nothing between the events they look at.
//
// The same layer answers "why didn't my interrupt fire?": why_irq(N) walks the chain from
// the device to the handler at this instant, why_irq_last(N) follows the last request raised.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"

namespace exboard {

// One mistake found at one place.
struct CheckReport {
    std::string name;       // the check's name, as --checks-off takes it ("eoi-missing")
    std::string sentence;   // what it means and what follows from it
    Place place;            // the instruction it is about
    std::string symbol;     // "sio_rx_isr+0x12" where the program's symbols say, else ""
    std::string source;     // "sio.cpp:42" where the program's line table says, else ""
    vtime when = 0;         // virtual time, in instructions
    double seconds = 0;     // the same in seconds
    // "check eoi-missing at 0800:0123 (sio_rx_isr+0x12, sio.cpp:42), 0.012345 s: the handler ..."
    std::string text() const;
};

enum class ChecksMode { Off, Warn, Error };

class Checks : public BoardWatcher {
public:
    struct Info { const char* name; const char* what; };
    // Every check, with a line on what it looks for.
    static const std::vector<Info>& catalogue();
    static bool known(const std::string& name);
    // "off", "warn" or "error"; throws std::invalid_argument naming the bad value.
    static ChecksMode parse_mode(const std::string& text);

    // Watches `board` from now on (its program loaded or not), until destroyed.
    explicit Checks(Board& board);
    ~Checks() override;
    Checks(const Checks&) = delete;
    Checks& operator=(const Checks&) = delete;

    // Switches one check off by name; throws std::invalid_argument for a name no check has.
    void disable(const std::string& name);
    bool enabled(const std::string& name) const { return !disabled_.count(name); }

    // How long interrupts may stay off while a request waits before interrupts-off reports it.
    void set_interrupts_off_limit(vtime limit) { off_limit_ = limit; }
    vtime interrupts_off_limit() const { return off_limit_; }

    // The reports so far, in the order they were made (the first MAX_KEPT of them; count()
    // counts all).
    static constexpr std::size_t MAX_KEPT = 256;
    const std::vector<CheckReport>& reports() const { return reports_; }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    // How many reports the check `name` has made, all of them counted (on the board's thread).
    std::uint64_t count(const std::string& name) const {
        auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }
    // The reports kept that were made at or after `from` (virtual time), in order: what a
    // step of a scenario asks about what happened since the step before.
    std::vector<CheckReport> reports_since(vtime from) const;
    // `fn` is told each new report as it is made, on the board's thread (inside the run:
    // it may hold the board with Board::hold_soon, not run it).
    void on_report(std::function<void(const CheckReport&)> fn) { listeners_.push_back(std::move(fn)); }

    // The chain of IRQ `irq` (0-7) at this instant, in words, ending with where it stops.
    std::string why_irq(int irq) const;
    // What became of the last request raised on IRQ `irq`.
    std::string why_irq_last(int irq) const;

    // BoardWatcher
    void interrupt_entered(const InterruptEntry& e) override;
    void interrupt_returning(Place at) override;
    void eoi_written(Place at, bool specific, int level, std::uint8_t isr, bool slave) override;
    void uart_slip(Place at, UartSlip slip, std::uint16_t base) override;
    void port_written(Place at, std::uint16_t port, std::uint8_t value) override;
    void dos_called(Place at, std::uint8_t function) override;
    void vector_set(Place at, std::uint8_t vector, FarPtr to) override;
    void irq_level(int irq, bool level) override;
    void between_slices() override;
    void program_ended(Place at) override;
    void restarted() override;

private:
    static constexpr unsigned SAVED = 11;   // EAX EBX ECX EDX ESI EDI EBP DS ES FS GS
    struct Frame {
        InterruptEntry entry;
        std::uint32_t regs[SAVED] = {};
        bool eoi = false;         // an EOI for its level was written to the master since it began
        bool slave_eoi = false;   // and, for a slave's interrupt (IRQ 8-15), to the slave
    };
    static constexpr std::size_t MAX_FRAMES = 64;

    void report(const char* name, Place at, const std::string& sentence, const std::string& key = "");
    bool program_code(Place at) const;
    bool program_handler(const Frame& f) const;
    bool in_hardware_handler() const;
    const Frame* hardware_frame() const;
    void read_registers(std::uint32_t* out) const;
    void frame_ended(const Frame& f, Place at);
    void frames_left(std::uint16_t ss, std::uint16_t sp);
    std::string where(Place at) const;
    std::string source_of(Place at) const;
    std::string handler_name(const Frame& f) const;
    std::string vector_owner(std::uint8_t vector) const;

    Board& board_;
    std::vector<std::function<void(const CheckReport&)>> listeners_;
    std::set<std::string> disabled_;
    vtime off_limit_;
    std::vector<CheckReport> reports_;
    // Read by a status line on another thread than the board's.
    std::atomic<std::uint64_t> count_{0};
    std::map<std::string, std::uint64_t> counts_;   // by check: one entry per name at most
    std::set<std::string> seen_;   // name and place of each report made
    std::vector<Frame> frames_;

    // Who put each vector where it points: set through DOS by the program, and where.
    bool program_set_[256] = {};
    Place set_at_[256];
    // The program's last enabling of each IRQ's source (IMR bit cleared, IER bit set).
    bool enabled_by_program_[8] = {};
    Place enabled_at_[8];
    std::uint8_t imr_seen_ = 0xFF, ier_seen_ = 0;
    // The controller's initialisation by the program (ICW1), if it made one.
    bool pic_initialised_by_program_ = false;
    Place pic_initialised_at_;
    // Interrupts off while a request waits: since when, and where the CPU was first seen so.
    bool off_waiting_ = false, off_reported_ = false;
    // IF was left clear by a handler already reported for it, until IF is set again.
    bool off_excused_ = false;
    vtime off_since_ = 0;
    Place off_at_;
    // Where IF was last seen to go from set to clear, between slices.
    bool if_seen_ = false, if_clear_known_ = false;
    vtime if_cleared_when_ = 0;
    Place if_cleared_at_;
    // The last request raised on each IRQ and what became of it.
    struct Raise {
        bool raised = false, delivered = false, lowered = false;
        vtime when = 0, delivered_when = 0, lowered_when = 0;
        Place interrupted;
        FarPtr handler;
        std::uint8_t vector = 0;
    };
    Raise last_raise_[16];   // IRQ8-15 are the slave's inputs
    Place last_dos_;
};

}  // namespace exboard
