// The board's past: snapshots of the whole board (board_state.h) at intervals of virtual time,
// and a log of every input with the instruction it came at, so that any instant since the
// oldest snapshot kept can be had again exactly. Going back to instruction N puts back the
// last snapshot before N and runs the board forward to N, giving the logged inputs where they
// were given, cutting the run where the run was cut, with every view quiet: what the views
// see after going back and forward again is what they would have seen had the board never
// gone back.
//
// While the board is in the past, letting it run (a debugger's continue) first retraces the
// recorded run up to the present, stopping at a breakpoint or watchpoint on the way; an input
// given in the past (a key, a debugger's write) starts a new future from there, and the old
// one is dropped.
//
// What is kept is bounded: snapshots older than the span go, and older ones are thinned so
// that their spacing grows with their age. Pages of memory equal to the previous snapshot's
// are shared between snapshots, and what the ports sent is kept once, each snapshot holding
// only how far it had got.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "machine/vtime.h"

namespace exboard {

struct HistoryConfig {
    vtime span = 0;                     // how far back the board can go, in instructions
    vtime interval = 0;                 // between two snapshots (0: a tenth of a second)
    std::size_t max_snapshots = 96;     // thinned beyond this
    // What the ports sent is kept once for every snapshot: no snapshot is kept after which a
    // port sent more than this many bytes (a program that floods its line has a shorter
    // history; the record each snapshot had, Board::TERMINAL_HISTORY bytes at most, comes on top).
    std::size_t max_output_since = std::size_t{1} << 20;
    // Snapshots no closer than twenty times what the last one took on the host's clock, so
    // that they cost a twentieth of a run that goes faster than real time at most. Off, they follow
    // virtual time alone (where each falls changes nothing of what the board does).
    bool paced_by_host = true;
};

// An instant of the past as the history reaches it: instruction `at`, and whether the
// interrupt taken there before the next instruction has been taken (the CPU at the handler).
struct HistoryPoint {
    vtime at = 0;
    bool after_interrupt = false;
};

class BoardHistory {
public:
    // Starts keeping the board's history from now. The board must outlive the history's use;
    // the history must outlive every run of the board it watches.
    BoardHistory(Board& board, HistoryConfig config);
    ~BoardHistory();
    BoardHistory(const BoardHistory&) = delete;
    BoardHistory& operator=(const BoardHistory&) = delete;

    // Another board that runs along with this one, brought up to it between its slices (a
    // lab's second board): its part of the board's past is kept with this board's, both put
    // back together, its inputs logged and given again where they were given, and between the
    // slices of a replay it is brought up to this board where the run brought it. `link` saves
    // what joins the boards and belongs to neither (the cable's frames on their way) with each
    // snapshot and returns what puts it back. The history starts again from here. Throws
    // std::invalid_argument for this board itself or one that follows already.
    void follow(Board& other, std::function<std::function<void()>()> link = {});
    // in_past(), for whoever must leave the followers alone while the board is in the past (the
    // lab, which would bring them up live); false once the history is gone.
    std::function<bool()> past_flag() const;

    // Told one line whenever a future is dropped ("history: ..."), for stderr and gdb.
    void on_notice(std::function<void(const std::string&)> fn);

    const HistoryConfig& config() const;
    // The oldest instant that can be gone back to, and the furthest the run has reached.
    vtime start() const;
    vtime present() const;
    bool in_past() const;

    // Puts the board at instruction `at` of the recorded run (start() <= at <= present()),
    // held there. Throws std::out_of_range naming the span when `at` is outside it.
    void go_to(HistoryPoint to);
    // One instruction back from where the board is held: the instant before the last
    // instruction it ran (at an interrupt's handler, before the interrupt was taken). False,
    // and the board left where it is, at the start of the history.
    bool step_back();
    // Back to the last instant before now at which a breakpoint or watchpoint of the board
    // stops it (a watchpoint before the accessing instruction, so the old value is there).
    // False when there is none in the history: the board is then at its start.
    bool continue_back();
    // Back to the last event before now that `match` picks out (a probe event: an IRQ raised,
    // an EOI, a port written ...); `before_instruction` lands before the instruction that made
    // it. False when there is none in the history (the board is left where it is).
    bool back_to_event(const std::function<bool(const ProbeEvent&)>& match, bool before_instruction);
    // Forward one instruction along the recorded run, or on to the present.
    void step_forward();
    void to_present();
    // From the past, along the run that happened up to the present, stopping at a breakpoint
    // or watchpoint on the way: true when it stopped there (held), false at the present (the
    // board as it was there, held or not as it was before).
    bool catch_up();

    // A debugger set the CPU's registers: kept as an input.
    void registers_written();

    // What the history holds now, in bytes of host memory (snapshots and logs), and how many
    // snapshots.
    std::size_t memory_bytes() const;
    std::size_t snapshots() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "60s", "2.5s", "500ms", "1m": a span of virtual time; throws std::invalid_argument naming
// what is wrong.
double parse_history_seconds(const std::string& text);

}  // namespace exboard
