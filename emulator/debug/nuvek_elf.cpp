#include "debug/nuvek_elf.h"

#include <cstdio>
#include <cstring>

#include "machine/far_ptr.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"

namespace exboard {

namespace {

// ELF and DWARF numbers used below.
constexpr std::uint16_t ET_EXEC = 2, EM_386 = 3;
constexpr std::uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr std::uint32_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr std::uint8_t STB_GLOBAL = 1, STT_OBJECT = 1, STT_FUNC = 2;
constexpr std::uint8_t DW_CFA_advance_loc = 0x40, DW_CFA_def_cfa = 0x0c, DW_CFA_def_cfa_offset = 0x0e,
                       DW_CFA_val_expression = 0x16, DW_CFA_nop = 0x00;
constexpr std::uint8_t DW_OP_const4u = 0x0c, DW_OP_dup = 0x12, DW_OP_swap = 0x16, DW_OP_minus = 0x1c, DW_OP_plus = 0x22,
                       DW_OP_shl = 0x24, DW_OP_bra = 0x28, DW_OP_lt = 0x2d, DW_OP_skip = 0x2f, DW_OP_lit0 = 0x30,
                       DW_OP_deref_size = 0x94;
// i386's DWARF register numbers.
constexpr std::uint8_t DWARF_ESP = 4, DWARF_EIP = 8, DWARF_EFLAGS = 9, DWARF_CS = 41;
// The interrupt frame: IP, CS, FLAGS, each a word.
constexpr unsigned IRET_FRAME = 6;

// Stack effect and length of the instructions NUVEK's resident code is made of.
struct Step { unsigned length; int push; bool ends; };
std::optional<Step> decode(const std::vector<std::uint8_t>& code, std::size_t at) {
    if (at >= code.size()) return std::nullopt;
    const std::uint8_t op = code[at];
    auto modrm_length = [&](unsigned immediate) -> std::optional<Step> {
        if (at + 1 >= code.size()) return std::nullopt;
        const std::uint8_t m = code[at + 1];
        const unsigned mod = m >> 6, rm = m & 7;
        const unsigned disp = mod == 1 ? 1 : mod == 2 ? 2 : (mod == 0 && rm == 6) ? 2 : 0;
        return Step{2 + disp + immediate, 0, false};
    };
    if (op >= 0x50 && op <= 0x57) return Step{1, 2, false};    // push r16
    if (op >= 0x58 && op <= 0x5F) return Step{1, -2, false};   // pop r16
    if (op == 0x06 || op == 0x0E || op == 0x16 || op == 0x1E) return Step{1, 2, false};   // push sreg
    if (op == 0x07 || op == 0x17 || op == 0x1F) return Step{1, -2, false};                 // pop sreg
    if (op == 0xCD || op == 0xE4 || op == 0xE6 || (op >= 0x70 && op <= 0x7F) || (op >= 0xB0 && op <= 0xB7))
        return Step{2, 0, false};   // int n (its handler returns), in/out imm8, jcc rel8, mov r8, imm8
    if (op >= 0xB8 && op <= 0xBF) return Step{3, 0, false};   // mov r16, imm16
    if ((op >= 0xEC && op <= 0xEF) || (op >= 0x40 && op <= 0x4F) || op == 0x90 || (op >= 0xF8 && op <= 0xFB))
        return Step{1, 0, false};   // in/out dx, inc/dec r16, nop, clc/stc/cli/sti
    if (op == 0x88 || op == 0x89 || op == 0x8A || op == 0x8B || op == 0x8C || op == 0x8E || op == 0x38 || op == 0x39 ||
        op == 0x3A || op == 0x3B)
        return modrm_length(0);
    if (op == 0x81) return modrm_length(2);
    if (op == 0x83) return modrm_length(1);
    if (op == 0xCF || op == 0xCB) return Step{1, 0, true};   // iret, retf
    return std::nullopt;
}

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
void uleb(std::string& s, unsigned v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        s.push_back(static_cast<char>(b));
    } while (v);
}
void align4(std::string& s, char fill) {
    while (s.size() % 4) s.push_back(fill);
}

// The caller's PC from the interrupt frame below the CFA: CS*16+IP, as the view shows it.
std::string caller_pc_expression(const AddressView& view) {
    std::string e;
    auto op = [&](std::uint8_t b) { e.push_back(static_cast<char>(b)); };
    auto const4 = [&](std::uint32_t v) {
        op(DW_OP_const4u);
        put32(e, v);
    };
    // The CFA is on the stack: [cfa]
    op(DW_OP_dup);
    op(DW_OP_lit0 + (IRET_FRAME - 2));   // CS lies 4 below the CFA
    op(DW_OP_minus);
    op(DW_OP_deref_size);
    op(2);
    op(DW_OP_lit0 + 4);
    op(DW_OP_shl);                       // [cfa, cs*16]
    op(DW_OP_swap);
    op(DW_OP_lit0 + IRET_FRAME);         // IP lies 6 below
    op(DW_OP_minus);
    op(DW_OP_deref_size);
    op(2);
    op(DW_OP_plus);                      // [linear]
    if (!view.linear) {
        // linear < BASE ? LOW_WINDOW + linear : linear - BASE
        op(DW_OP_dup);
        const4(view.segment_base);
        op(DW_OP_lt);
        op(DW_OP_bra);
        put16(e, 5 + 1 + 3);             // over the three below
        const4(view.segment_base);
        op(DW_OP_minus);
        op(DW_OP_skip);
        put16(e, 5 + 1);
        const4(AddressView::LOW_WINDOW);
        op(DW_OP_plus);
    }
    return e;
}

// A word of the interrupt frame as a register's value: `below` bytes below the CFA.
std::string frame_word_expression(unsigned below) {
    std::string e;
    e.push_back(static_cast<char>(DW_OP_lit0 + below));
    e.push_back(static_cast<char>(DW_OP_minus));
    e.push_back(static_cast<char>(DW_OP_deref_size));
    e.push_back(2);
    return e;
}

std::string debug_frame(const AddressView& view, const std::vector<std::uint8_t>& image) {
    std::string cie;
    put32(cie, 0xFFFFFFFFu);   // CIE id
    cie.push_back(3);          // version
    cie.push_back(0);          // no augmentation
    uleb(cie, 1);              // code alignment
    cie.push_back(0x7F);       // data alignment -1 (sleb)
    uleb(cie, DWARF_EIP);      // return address column
    // At an entry point: CFA = SP + 6, above the interrupt frame.
    cie.push_back(static_cast<char>(DW_CFA_def_cfa));
    uleb(cie, DWARF_ESP);
    uleb(cie, IRET_FRAME);
    auto val_expression = [](std::string& s, unsigned reg, const std::string& expr) {
        s.push_back(static_cast<char>(DW_CFA_val_expression));
        uleb(s, reg);
        uleb(s, static_cast<unsigned>(expr.size()));
        s += expr;
    };
    val_expression(cie, DWARF_EIP, caller_pc_expression(view));
    val_expression(cie, DWARF_CS, frame_word_expression(IRET_FRAME - 2));
    val_expression(cie, DWARF_EFLAGS, frame_word_expression(IRET_FRAME - 4));
    std::string out;
    {
        std::string padded = cie;
        while ((padded.size() + 4) % 4) padded.push_back(static_cast<char>(DW_CFA_nop));
        put32(out, static_cast<std::uint32_t>(padded.size()));
        out += padded;
    }
    for (const resident::Name& n : resident::names()) {
        if (n.kind != resident::Name::Kind::InterruptEntry) continue;
        bool whole = false;
        const auto depths = nuvek_stack_depths(image, n.offset, n.size, &whole);
        if (depths.empty()) continue;
        std::string fde;
        put32(fde, 0);   // the CIE, at the start of the section
        put32(fde, n.offset);
        // Up to the instruction the walk stopped at (the whole entry when it ended it).
        const std::uint16_t covered = whole ? n.size : static_cast<std::uint16_t>(depths.back().first - n.offset);
        put32(fde, covered);
        std::uint16_t at = n.offset;
        for (const auto& [offset, depth] : depths) {
            if (offset == n.offset) continue;   // the CIE's rule
            unsigned delta = offset - at;
            while (delta > 0x3F) {
                fde.push_back(static_cast<char>(DW_CFA_advance_loc | 0x3F));
                delta -= 0x3F;
            }
            fde.push_back(static_cast<char>(DW_CFA_advance_loc | delta));
            fde.push_back(static_cast<char>(DW_CFA_def_cfa_offset));
            uleb(fde, IRET_FRAME + depth);
            at = offset;
        }
        while ((fde.size() + 4) % 4) fde.push_back(static_cast<char>(DW_CFA_nop));
        put32(out, static_cast<std::uint32_t>(fde.size()));
        out += fde;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::uint16_t, unsigned>> nuvek_stack_depths(const std::vector<std::uint8_t>& image, std::uint16_t entry,
                                                                   std::uint16_t size, bool* whole) {
    std::vector<std::pair<std::uint16_t, unsigned>> out;
    if (whole) *whole = false;
    int depth = 0;
    out.emplace_back(entry, 0);
    std::size_t at = entry;
    while (at < static_cast<std::size_t>(entry) + size) {
        const std::optional<Step> s = decode(image, at);
        if (!s) {
            // The frame information stops before an instruction the walk does not know: the
            // last pair says where.
            if (at != entry && out.back().first != at) out.emplace_back(static_cast<std::uint16_t>(at), static_cast<unsigned>(depth));
            return at == entry ? decltype(out){} : out;
        }
        if (s->ends) {
            if (whole) *whole = true;
            return out;
        }
        at += s->length;
        if (s->push != 0) {
            depth += s->push;
            if (depth < 0) return {};   // pops what it never pushed: not a frame this knows
            out.emplace_back(static_cast<std::uint16_t>(at), static_cast<unsigned>(depth));
        }
    }
    return out;
}

std::string nuvek_elf_name(const AddressView& view) {
    // Named for the view it was made for: the frame information differs from one to another.
    char name[64];
    std::snprintf(name, sizeof name, "/exboard/nuvek-%08x.elf", view.from_linear(segment_base(Nuvek::SEGMENT)));
    return name;
}

NuvekElf nuvek_elf(const AddressView& view) {
    const std::vector<std::uint8_t> image = resident::image();
    const std::uint32_t linear = segment_base(Nuvek::SEGMENT);
    NuvekElf f;
    f.code_address = view.from_linear(linear);
    f.data_address = view.from_linear(linear + resident::RING_HEAD);
    f.name = nuvek_elf_name(view);
    const std::uint32_t code_size = resident::RING_HEAD;
    const std::uint32_t data_size = resident::SIZE - resident::RING_HEAD;

    // Sections: null, .text, .bss, .debug_frame, .symtab, .strtab, .shstrtab.
    const std::string shstrtab = std::string("\0.text\0.bss\0.debug_frame\0.symtab\0.strtab\0.shstrtab\0", 51);
    auto sh_name = [&](const char* s) { return static_cast<std::uint32_t>(shstrtab.find(std::string(s) + '\0')); };
    std::string strtab(1, '\0');
    std::string symtab(16, '\0');   // the null symbol
    for (const resident::Name& n : resident::names()) {
        const bool data = n.kind == resident::Name::Kind::Data;
        put32(symtab, static_cast<std::uint32_t>(strtab.size()));
        strtab += n.name;
        strtab.push_back('\0');
        put32(symtab, n.offset);
        put32(symtab, n.size);
        symtab.push_back(static_cast<char>(STB_GLOBAL << 4 | (data ? STT_OBJECT : STT_FUNC)));
        symtab.push_back(0);
        put16(symtab, data ? 2 : 1);
    }
    const std::string frames = debug_frame(view, image);

    std::string& b = f.bytes;
    b.assign(52, '\0');
    struct Placed { std::uint32_t offset, size; };
    auto place = [&](const std::string& contents) {
        align4(b, '\0');
        Placed p{static_cast<std::uint32_t>(b.size()), static_cast<std::uint32_t>(contents.size())};
        b += contents;
        return p;
    };
    const Placed text = place(std::string(image.begin(), image.begin() + code_size));
    const Placed frame = place(frames);
    const Placed sym = place(symtab);
    const Placed str = place(strtab);
    const Placed shstr = place(shstrtab);
    align4(b, '\0');
    const std::uint32_t shoff = static_cast<std::uint32_t>(b.size());
    auto section = [&](std::uint32_t name_at, std::uint32_t type, std::uint32_t flags, std::uint32_t addr, std::uint32_t offset,
                       std::uint32_t size, std::uint32_t link, std::uint32_t info, std::uint32_t align, std::uint32_t entsize) {
        for (std::uint32_t v : {name_at, type, flags, addr, offset, size, link, info, align, entsize}) put32(b, v);
    };
    section(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    section(sh_name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, text.offset, text.size, 0, 0, 16, 0);
    section(sh_name(".bss"), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, code_size, shoff, data_size, 0, 0, 16, 0);
    section(sh_name(".debug_frame"), SHT_PROGBITS, 0, 0, frame.offset, frame.size, 0, 0, 4, 0);
    section(sh_name(".symtab"), SHT_SYMTAB, 0, 0, sym.offset, sym.size, 5, 1, 4, 16);
    section(sh_name(".strtab"), SHT_STRTAB, 0, 0, str.offset, str.size, 0, 0, 1, 0);
    section(sh_name(".shstrtab"), SHT_STRTAB, 0, 0, shstr.offset, shstr.size, 0, 0, 1, 0);

    std::string h;
    h += "\x7f" "ELF";
    h.push_back(1);   // 32-bit
    h.push_back(1);   // little-endian
    h.push_back(1);   // version
    h.append(9, '\0');
    put16(h, ET_EXEC);
    put16(h, EM_386);
    put32(h, 1);
    put32(h, 0);       // no entry
    put32(h, 0);       // no program headers
    put32(h, shoff);
    put32(h, 0);
    put16(h, 52);
    put16(h, 0);
    put16(h, 0);
    put16(h, 40);
    put16(h, 7);
    put16(h, 6);       // .shstrtab
    std::memcpy(&b[0], h.data(), 52);
    return f;
}

}  // namespace exboard
