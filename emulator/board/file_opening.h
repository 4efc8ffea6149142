// How every file of the board's opens, after its seal: the program it belongs to and the
// settings its run had (the settings read are held to the command line's bounds).
#pragma once
#include <cstring>
#include <string>

#include "board/byte_codec.h"
#include "board/state_file.h"

namespace exboard {

inline void put_program_and_settings(codec::Writer& w, const ProgramIdentity& program, const StateSettings& settings) {
    w.str(program.name);
    w.u64(program.size);
    w.bytes(program.digest.data(), program.digest.size());
    w.u64(settings.time.cpu_ips);
    w.u32(settings.time.tick_hz);
    w.u32(settings.time.uart_clock_hz);
    w.u64(settings.max_quantum);
    w.u64(settings.preempt_seed);
    w.u64(settings.preempt_max_slice);
    w.u64(settings.tick_jitter);
}

template <class Error>
void get_program_and_settings(codec::Reader<Error>& r, ProgramIdentity& program, StateSettings& s) {
    r.part("the program");
    program.name = r.str(4096);
    program.size = r.u64();
    std::memcpy(program.digest.data(), r.take(32), 32);
    r.part("the settings");
    s.time.cpu_ips = r.u64();
    s.time.tick_hz = r.u32();
    s.time.uart_clock_hz = r.u32();
    s.max_quantum = r.u64();
    s.preempt_seed = r.u64();
    s.preempt_max_slice = r.u64();
    s.tick_jitter = r.u64();
    if (const std::string why = s.out_of_bounds(); !why.empty()) r.bad("settings no board runs with: " + why);
}

}  // namespace exboard
