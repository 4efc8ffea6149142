// NUVEK's own symbols for gdb: a small ELF file, written here from NUVEK's resident image,
// that the stub offers gdb as a library (qXfer:libraries, read through vFile). It names
// NUVEK's entry points and data at their offsets in NUVEK's segment (.text from 0, .bss, the
// ring, from 0x100); the library list tells gdb where the view shows each section (gdb adds
// that address to the file's). Its call frame information tells gdb how to unwind an interrupt entry: the CPU pushed
// FLAGS, CS and IP (16 bits each), so the caller's PC is CS*16+IP in the same view, its SP
// is 6 bytes up, plus what the handler pushed since.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debug/address_view.h"

namespace exboard {

struct NuvekElf {
    std::string name;              // the file's name as gdb asks for it, e.g. "/exboard/nuvek-00100700.elf"
    std::uint32_t code_address;    // where its .text (NUVEK's first byte) lies in the view
    std::uint32_t data_address;    // where its .bss (NUVEK's ring) lies
    std::string bytes;             // the file
};

// The file for `view`, and its name alone.
NuvekElf nuvek_elf(const AddressView& view);
std::string nuvek_elf_name(const AddressView& view);

// How far the stack of NUVEK's code at `offset` (in its segment) lies below the interrupt
// frame's IP, in bytes, for each instruction from an entry point at `entry` on until its IRET
// or RETF: (offset, depth) pairs, one where the depth changes. Empty when an instruction is
// one the walk does not know (the frame information then stops before it).
std::vector<std::pair<std::uint16_t, unsigned>> nuvek_stack_depths(const std::vector<std::uint8_t>& image, std::uint16_t entry,
                                                                   std::uint16_t size, bool* whole);

}  // namespace exboard
