#include "board/disassembly.h"
#include "machine/hex.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>

namespace exboard {

namespace {

// One handle for the process, opened on first use; 0 when capstone cannot give one.
csh disassembler() {
    static const csh handle = [] {
        csh h = 0;
        if (cs_open(CS_ARCH_X86, CS_MODE_16, &h) != CS_ERR_OK) return csh{0};
        return h;
    }();
    return handle;
}

}  // namespace

std::string describe_instruction(const std::uint8_t* code, std::size_t size, std::uint16_t ip) {
    if (size == 0) return {};
    constexpr std::size_t SHOWN_IF_NONE = 4;   // bytes shown when they start no instruction
    const csh h = disassembler();
    cs_insn* insn = nullptr;
    if (h && cs_disasm(h, code, size, ip, 1, &insn) == 1) {
        std::string text = insn->mnemonic;
        if (insn->op_str[0]) text += std::string(" ") + insn->op_str;
        text += " (" + hex_bytes(code, insn->size) + ")";
        cs_free(insn, 1);
        return text;
    }
    return hex_bytes(code, std::min(size, SHOWN_IF_NONE)) + " (no instruction)";
}

}  // namespace exboard
