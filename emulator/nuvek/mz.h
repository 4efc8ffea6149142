// The MZ (.EXE) format: the header read and checked before anything is loaded, so that a bad
// file is refused with one line that names what is wrong with it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "machine/far_ptr.h"

namespace exboard {

struct MzHeader {
    std::uint16_t last_page_bytes = 0;   // e_cblp: bytes used in the last 512-byte page (0: all)
    std::uint16_t pages = 0;             // e_cp: 512-byte pages of the file, header included
    std::uint16_t relocations = 0;       // e_crlc
    std::uint16_t header_paragraphs = 0; // e_cparhdr
    std::uint16_t min_alloc = 0;         // e_minalloc: paragraphs the program needs beyond its image
    std::uint16_t max_alloc = 0;         // e_maxalloc: paragraphs it would like
    std::uint16_t ss = 0, sp = 0;        // relative to the load segment
    std::uint16_t ip = 0, cs = 0;
    std::uint16_t relocation_offset = 0; // e_lfarlc
};

// A checked executable: where it goes and what it starts with.
struct ExeImage {
    MzHeader header;
    std::vector<std::uint8_t> module;    // the load module: the file after the header
    std::vector<FarPtr> relocations;     // words to add the load segment to, relative to it
    // The plan for NUVEK's memory: the program's block and where the image goes in it.
    std::uint16_t block_paragraphs = 0;  // PSP included
    std::uint16_t load_segment = 0;      // absolute
};

constexpr std::size_t MZ_HEADER_SIZE = 0x1C;

inline bool is_mz(const std::vector<std::uint8_t>& file) {
    return file.size() >= 2 && ((file[0] == 'M' && file[1] == 'Z') || (file[0] == 'Z' && file[1] == 'M'));
}

// Checks an MZ file for a program block that starts at `psp_segment` and may reach up to
// `memory_top` (a segment), and plans its load. Returns "" and fills *out, or one sentence
// saying what is wrong ("its MZ header is truncated: ...").
std::string check_mz(const std::vector<std::uint8_t>& file, std::uint16_t psp_segment,
                     std::uint16_t memory_top, ExeImage* out);

}  // namespace exboard
