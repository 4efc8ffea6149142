#include "nuvek/mz.h"
#include "machine/hex.h"

#include <algorithm>
#include <cstdio>

namespace exboard {

namespace {

std::uint16_t word(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

std::string bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

std::string check_mz(const std::vector<std::uint8_t>& file, std::uint16_t psp_segment, std::uint16_t memory_top,
                     ExeImage* out) {
    if (file.size() < MZ_HEADER_SIZE)
        return "its MZ header is truncated: the file has " + bytes(file.size()) + " of the " +
               std::to_string(MZ_HEADER_SIZE) + " a header needs";
    MzHeader h;
    h.last_page_bytes = word(file, 0x02);
    h.pages = word(file, 0x04);
    h.relocations = word(file, 0x06);
    h.header_paragraphs = word(file, 0x08);
    h.min_alloc = word(file, 0x0A);
    h.max_alloc = word(file, 0x0C);
    h.ss = word(file, 0x0E);
    h.sp = word(file, 0x10);
    h.ip = word(file, 0x14);
    h.cs = word(file, 0x16);
    h.relocation_offset = word(file, 0x18);

    if (h.pages == 0) return "its MZ header gives a size of 0 pages";
    if (h.last_page_bytes >= 512)
        return "its MZ header gives " + std::to_string(h.last_page_bytes) +
               " bytes in the last page, but a page has 512";
    const std::uint32_t total = h.pages * 512u - (h.last_page_bytes ? 512u - h.last_page_bytes : 0u);
    const std::uint32_t header_bytes = h.header_paragraphs * 16u;
    if (header_bytes < MZ_HEADER_SIZE)
        return "its MZ header gives a header size of " + std::to_string(h.header_paragraphs) +
               " paragraphs, smaller than the 28-byte header itself";
    if (header_bytes >= total)
        return "its MZ header gives a header of " + bytes(header_bytes) + " and a file of " + bytes(total) +
               ": no room for a program image";
    if (file.size() < total)
        return "it is truncated: its MZ header gives " + bytes(total) + " and the file has " + bytes(file.size());
    const std::uint32_t table_end = h.relocation_offset + 4u * h.relocations;
    if (h.relocations > 0 && (h.relocation_offset < MZ_HEADER_SIZE || table_end > header_bytes))
        return "its relocation table (" + std::to_string(h.relocations) + " entries at offset " +
               hex(h.relocation_offset, 4) + "h) lies outside the " + bytes(header_bytes) + " of its header";

    const std::uint32_t module_size = total - header_bytes;
    std::vector<FarPtr> relocs;
    relocs.reserve(h.relocations);
    for (std::uint32_t i = 0; i < h.relocations; ++i) {
        FarPtr r{word(file, h.relocation_offset + 4 * i + 2), word(file, h.relocation_offset + 4 * i)};
        if (r.linear() + 2 > module_size)
            return "its relocation " + std::to_string(i + 1) + " of " + std::to_string(h.relocations) + ", at " +
                   hex_far(r.segment, r.offset) + ", lies outside the " + bytes(module_size) +
                   " of its program image";
        relocs.push_back(r);
    }
    const FarPtr entry{h.cs, h.ip};
    if (entry.linear() >= module_size)
        return "its entry point CS:IP = " + hex_far(h.cs, h.ip) + " lies outside the " +
               bytes(module_size) + " of its program image";

    // Memory as DOS gives it: the PSP, the image and at least min_alloc more; as much of
    // max_alloc as there is.
    const std::uint32_t free_paragraphs = memory_top > psp_segment ? memory_top - psp_segment : 0;
    const std::uint32_t image_paragraphs = (module_size + 15) / 16;
    const std::uint32_t least = 0x10 + image_paragraphs + h.min_alloc;
    if (least > free_paragraphs)
        return "it needs " + bytes(least * 16ull) + " of memory (its image and " + bytes(h.min_alloc * 16ull) +
               " more), and NUVEK has " + bytes(free_paragraphs * 16ull) + " free";
    std::uint32_t wanted = 0x10 + image_paragraphs + h.max_alloc;
    if (wanted > 0xFFFF) wanted = 0xFFFF;
    // Minimum and maximum both 0: the program asks for all memory and its image at the top.
    const bool high = h.min_alloc == 0 && h.max_alloc == 0;
    std::uint32_t block = high ? free_paragraphs : std::min(std::max(wanted, least), free_paragraphs);
    if (block > 0xFFFF) block = 0xFFFF;
    const std::uint32_t load = high ? psp_segment + block - image_paragraphs : psp_segment + 0x10u;
    const std::uint32_t load_offset = (load - psp_segment) * 16u;

    // The first push goes below SS:SP; SP = 0 is the top of a whole 64 KiB segment.
    const std::uint32_t stack_top = segment_base(h.ss) + (h.sp ? h.sp : 0x10000u);
    if (load_offset + stack_top > block * 16u || stack_top < 2)
        return "its stack SS:SP = " + hex_far(h.ss, h.sp) + " lies outside the " +
               bytes(block * 16ull - load_offset) + " of memory the program gets";

    if (out) {
        out->header = h;
        out->module.assign(file.begin() + header_bytes, file.begin() + total);
        out->relocations = std::move(relocs);
        out->block_paragraphs = static_cast<std::uint16_t>(block);
        out->load_segment = static_cast<std::uint16_t>(load);
    }
    return "";
}

}  // namespace exboard
